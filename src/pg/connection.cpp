// g++ 12 with optimization and the sanitizers reports the move of a result<void> holding
// an Error, inlined into these coroutine frames, as reading an uninitialised member
// (-Wmaybe-uninitialized); it does not. Set before the includes: the report points into
// core/result.hpp.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pg/connection.hpp"

#include "pg/connection_impl.hpp"
#include "pg/error.hpp"
#include "pg/internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;
using wait_type = asio::posix::descriptor_base::wait_type;

namespace {

const Params no_params;

}  // namespace

// ---------------------------------------------------------------------------
// Impl

Connection::Impl::Impl(const asio::any_io_executor& ex, ConnectionOptions opts)
    : socket(ex), watchdog(ex), options(opts) {
  formats.reserve(16);
  values.reserve(16);
}

Connection::Impl::~Impl() {
  // Our descriptor is a duplicate: close it (and leave the reactor) before libpq
  // closes the socket it owns.
  error_code ignored;
  socket.close(ignored);
  if (conn != nullptr) PQfinish(conn);
}

result<void> Connection::Impl::sync_socket() {
  int fd = PQsocket(conn);
  if (fd < 0) return detail::connect_error(PQerrorMessage(conn));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(ErrorKind::db_connection, "cannot inspect the database socket",
                                          std::string(sqlstate_connection_failure));
  if (socket.is_open() && st.st_dev == socket_dev && st.st_ino == socket_ino) return {};
  std::lock_guard lock(watch_mutex);
  error_code ec;
  socket.close(ec);
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return Error(ErrorKind::db_connection, fmt::format("cannot duplicate the database socket: {}", std::strerror(errno)),
                 std::string(sqlstate_connection_failure));
  }
  socket.assign(dup, ec);
  if (ec) {
    ::close(dup);
    return Error(ErrorKind::db_connection, "cannot watch the database socket: " + ec.message(),
                 std::string(sqlstate_connection_failure));
  }
  socket_dev = st.st_dev;
  socket_ino = st.st_ino;
  return {};
}

void Connection::Impl::watch(Clock::time_point deadline) {
  std::lock_guard lock(watch_mutex);
  expired = false;
  watch_deadline = deadline;
  if (deadline == Clock::time_point::max()) return;
  // Armed for later than this deadline (a shorter timeout than before): arm again; the
  // wait it replaces completes as cancelled and does nothing.
  if (watch_armed && watchdog.expiry() <= deadline) return;
  watch_armed = true;
  watchdog.expires_at(deadline);
  watchdog.async_wait([self = weak_from_this()](const error_code& ec) { on_watchdog(self, ec); });
}

void Connection::Impl::unwatch() {
  std::lock_guard lock(watch_mutex);
  watch_deadline = Clock::time_point::max();
}

void Connection::Impl::on_watchdog(const std::weak_ptr<Impl>& weak, const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // replaced by a new wait, or the connection is going away
  auto self = weak.lock();
  if (!self) return;
  std::lock_guard lock(self->watch_mutex);
  if (self->watch_deadline == Clock::time_point::max()) {
    self->watch_armed = false;  // no call in flight: lapse until the next one
    return;
  }
  if (Clock::now() < self->watch_deadline) {
    self->watchdog.expires_at(self->watch_deadline);
    self->watchdog.async_wait([weak](const error_code& e) { on_watchdog(weak, e); });
    return;
  }
  self->watch_armed = false;
  self->expired = true;
  error_code ignored;
  self->socket.cancel(ignored);
}

error_code Connection::Impl::waited(const error_code& ec) const {
  if (expired) return asio::error::timed_out;
  return ec;
}

Error Connection::Impl::fail(Error e) {
  broken = true;
  broken_reason = e.text();
  return e;
}

Error Connection::Impl::fail_wait(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return fail(Error(ErrorKind::db_timeout,
                      fmt::format("database operation timed out after {} ms", options.query_timeout.count())));
  }
  if (ec == asio::error::operation_aborted) {
    return fail(Error(ErrorKind::db_connection, "database operation was cancelled",
                      std::string(sqlstate_connection_failure)));
  }
  return fail(detail::lost_error(ec.message(), {}));
}

Error Connection::Impl::closed_error() const {
  return Error(ErrorKind::db_connection,
               broken_reason.empty() ? std::string("database connection is closed")
                                     : "database connection is closed after an earlier failure: " + broken_reason,
               std::string(sqlstate_connection_failure));
}

asio::awaitable<result<void>> Connection::Impl::exchange(std::span<Step> steps, Clock::time_point deadline,
                                                         bool unnamed) {
  if (broken || PQstatus(conn) != CONNECTION_OK) co_return closed_error();
  if (busy) co_return Error(ErrorKind::generic, "database connection is already in use by another call");
  // Stays set if this exchange never completes (the task was torn down while suspended):
  // such a connection has results in flight and is never reused.
  busy = true;
  Watch watching(*this, deadline);

  // Send every statement, then one Sync.
  sent.clear();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    const Params& p = st.params ? *st.params : no_params;
    int n = int(p.size());
    values.resize(p.size());
    formats.assign(p.size(), 1);
    for (std::size_t k = 0; k < p.size(); ++k) values[k] = p.value(k);
    int ok;
    if (unnamed) {
      std::string stmt(st.sql);
      ok = PQsendQueryParams(conn, stmt.c_str(), n, p.types().data(), values.data(), p.lengths(),
                             formats.data(), 1);
    } else {
      key.assign(st.sql);
      key.push_back('\0');
      key.append(reinterpret_cast<const char*>(p.types().data()), p.types().size() * sizeof(Oid));
      auto it = prepared.find(key);
      if (it == prepared.end()) {
        it = prepared.emplace(key, fmt::format("qv{}", next_statement++)).first;
        std::string stmt(st.sql);
        if (!PQsendPrepare(conn, it->second.c_str(), stmt.c_str(), n, p.types().data())) {
          prepared.erase(it);
          co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
        }
        ++stats.prepares;
        sent.push_back({i, true, &it->first});
      }
      ok = PQsendQueryPrepared(conn, it->second.c_str(), n, values.data(), p.lengths(), formats.data(), 1);
    }
    if (!ok) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
    sent.push_back({i, false, nullptr});
  }
  if (!PQpipelineSync(conn)) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
  ++stats.round_trips;
  // Send what libpq holds. Batches here are small, so the server never waits for us to
  // read while we wait to write: waiting for writability alone is enough.
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
    auto [ec] = co_await wait(asio::posix::descriptor_base::wait_write);
    if (auto e = waited(ec)) co_return fail_wait(e);
  }

  // Read each statement's results in order, then the Sync's.
  ResultPtr first_error;
  auto forget = [&](const Sent& s) {
    if (s.key != nullptr) prepared.erase(*s.key);
  };
  auto lost = [&]() -> Error {
    if (first_error) {
      const char* state = PQresultErrorField(first_error.get(), PG_DIAG_SQLSTATE);
      const char* primary = PQresultErrorField(first_error.get(), PG_DIAG_MESSAGE_PRIMARY);
      if (primary != nullptr) return fail(detail::lost_error(primary, state ? state : ""));
    }
    return fail(detail::lost_error(PQerrorMessage(conn), {}));
  };
  // Results arrive in order: each statement's, each ended by a null result, then the
  // Sync's. PQisBusy parses what has arrived; it is false once a result (or a failure)
  // is ready. On a read failure the connection turns bad, PQisBusy turns false and
  // PQgetResult reports what was still buffered (a server's FATAL message) or the failure.
  std::size_t index = 0;
  bool started = false;
  ResultPtr kept;
  while (true) {
    if (index < sent.size() && !started) {
      started = true;
      const Sent& s = sent[index];
      if (!s.prepare && steps[s.step].mode == RowMode::first) PQsetSingleRowMode(conn);
    }
    while (PQisBusy(conn)) {
      auto [ec] = co_await wait(asio::posix::descriptor_base::wait_read);
      if (auto e = waited(ec)) co_return fail_wait(e);
      PQconsumeInput(conn);
    }
    ResultPtr res(PQgetResult(conn));
    if (PQstatus(conn) == CONNECTION_BAD) {
      if (res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR && !first_error) first_error = std::move(res);
      co_return lost();
    }
    if (index == sent.size()) {
      if (!res || PQresultStatus(res.get()) != PGRES_PIPELINE_SYNC) {
        co_return fail(Error(ErrorKind::db_connection, "database pipeline out of step",
                             std::string(sqlstate_connection_failure)));
      }
      break;
    }
    const Sent& s = sent[index];
    const Step& st = steps[s.step];
    if (!res) {  // the statement's results are complete
      if (!s.prepare && st.out != nullptr && !first_error) *st.out = Rows(std::move(kept), citext);
      kept.reset();
      ++index;
      started = false;
      continue;
    }
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        // Keep the first result of the statement: in single-row mode that is the first
        // row (or, with no rows, the empty final result); later rows are dropped here.
        if (!s.prepare && !kept) kept = std::move(res);
        break;
      case PGRES_FATAL_ERROR:
        if (s.prepare) forget(s);
        if (!first_error) first_error = std::move(res);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (s.prepare) forget(s);
        break;
      default:
        // COPY or anything else this client never asks for: the protocol state is unknown.
        co_return fail(Error(ErrorKind::db_connection,
                             fmt::format("unexpected result from database: {}", PQresStatus(PQresultStatus(res.get()))),
                             std::string(sqlstate_connection_failure)));
    }
  }
  busy = false;
  if (first_error) {
    Error e = detail::server_error(first_error.get());
    // A prepared statement whose result type changed under it (e.g. a replaced
    // function) fails until prepared again; drop it so the next call re-prepares.
    if (e.sqlstate() == "0A000") {
      for (const Sent& s : sent) {
        if (s.prepare) continue;
        key.assign(steps[s.step].sql);
        const Params& p = steps[s.step].params ? *steps[s.step].params : no_params;
        key.push_back('\0');
        key.append(reinterpret_cast<const char*>(p.types().data()), p.types().size() * sizeof(Oid));
        prepared.erase(key);
      }
    }
    co_return e;
  }
  co_return result<void>();
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

result<Transaction> Connection::begin() {
  if (impl_->broken || PQstatus(impl_->conn) != CONNECTION_OK) return impl_->closed_error();
  if (impl_->in_transaction) {
    return Error(ErrorKind::generic, "a transaction is already open on this database connection");
  }
  impl_->in_transaction = true;
  return Transaction(*this);
}

asio::awaitable<result<Rows>> Connection::query(std::string_view sql, const Params& params) {
  if (impl_->in_transaction) {
    co_return Error(ErrorKind::generic, "a transaction is open on this database connection");
  }
  Rows rows;
  Step steps[2];
  std::size_t n = 0;
  if (PQtransactionStatus(impl_->conn) != PQTRANS_IDLE) steps[n++] = Step{"ROLLBACK"};
  steps[n++] = Step{sql, &params, RowMode::all, &rows};
  auto r = co_await run(std::span(steps, n));
  if (!r) co_return r.error();
  co_return rows;
}

asio::awaitable<result<void>> Connection::run(std::span<Step> steps) {
  return impl_->exchange(steps, Clock::now() + impl_->options.query_timeout, false);
}

asio::awaitable<bool> Connection::reset(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.broken || s.busy || s.in_transaction || PQstatus(s.conn) != CONNECTION_OK) co_return false;
  if (PQtransactionStatus(s.conn) == PQTRANS_IDLE) co_return true;
  Step rollback{"ROLLBACK"};
  auto r = co_await s.exchange(std::span(&rollback, 1), Clock::now() + timeout, false);
  co_return r && is_clean();
}

bool Connection::is_open() const noexcept {
  return !impl_->broken && PQstatus(impl_->conn) == CONNECTION_OK;
}

bool Connection::is_clean() const noexcept {
  return is_open() && !impl_->busy && !impl_->in_transaction &&
         PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

bool Connection::check_alive() noexcept {
  if (!is_open() || impl_->busy) return false;
  // Nothing is expected from the server while idle but the odd notice; a terminated or
  // restarted server leaves an error message and then end of file. A peek costs one
  // system call when nothing is there (the usual case).
  int fd = PQsocket(impl_->conn);
  for (int round = 0; round < 8; ++round) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a socket error
    // Something arrived: let libpq read and digest it, then look again.
    if (!PQconsumeInput(impl_->conn)) break;
    while (!PQisBusy(impl_->conn)) {
      PGresult* r = PQgetResult(impl_->conn);
      if (r == nullptr) break;
      PQclear(r);
    }
    if (PQstatus(impl_->conn) != CONNECTION_OK) break;
  }
  impl_->fail(Error(ErrorKind::db_connection, "the server closed the idle database connection",
                    std::string(sqlstate_connection_failure)));
  return false;
}

int Connection::backend_pid() const noexcept { return PQbackendPID(impl_->conn); }
std::chrono::milliseconds Connection::query_timeout() const noexcept { return impl_->options.query_timeout; }
void Connection::set_query_timeout(std::chrono::milliseconds timeout) noexcept {
  impl_->options.query_timeout = timeout;
}
const Connection::Stats& Connection::stats() const noexcept { return impl_->stats; }

// ---------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      begun_(other.begun_),
      finished_(other.finished_),
      failed_(std::move(other.failed_)) {}

Transaction::~Transaction() {
  // An unfinished transaction stays open on the server (PQTRANS_INTRANS or INERROR):
  // the pool rolls it back before reuse, and so does the next use of a lone connection.
  if (conn_ != nullptr && !finished_) conn_->impl_->in_transaction = false;
}

void Transaction::finish() {
  finished_ = true;
  conn_->impl_->in_transaction = false;
}

asio::awaitable<result<void>> Transaction::statement(std::string_view sql, const Params* params,
                                                     Connection::RowMode mode, Rows* out) {
  using Step = Connection::Step;
  if (conn_ == nullptr || finished_) co_return Error(ErrorKind::generic, "the transaction is already finished");
  if (failed_) co_return *failed_;
  Step steps[3];
  std::size_t n = 0;
  if (!begun_) {
    if (PQtransactionStatus(conn_->impl_->conn) != PQTRANS_IDLE) steps[n++] = Step{"ROLLBACK"};
    steps[n++] = Step{"BEGIN"};
  }
  steps[n++] = Step{sql, params, mode, out};
  begun_ = true;
  auto r = co_await conn_->run(std::span(steps, n));
  if (!r) failed_ = r.error();
  co_return r;
}

asio::awaitable<result<Rows>> Transaction::query(std::string_view sql, const Params& params) {
  Rows rows;
  auto r = co_await statement(sql, &params, Connection::RowMode::all, &rows);
  if (!r) co_return r.error();
  co_return rows;
}

asio::awaitable<result<Rows>> Transaction::query_first(std::string_view sql, const Params& params) {
  Rows rows;
  auto r = co_await statement(sql, &params, Connection::RowMode::first, &rows);
  if (!r) co_return r.error();
  co_return rows;
}

asio::awaitable<result<void>> Transaction::execute(std::string_view sql, const Params& params) {
  return statement(sql, &params, Connection::RowMode::none, nullptr);
}

asio::awaitable<result<void>> Transaction::commit() {
  if (conn_ == nullptr || finished_) co_return Error(ErrorKind::generic, "the transaction is already finished");
  if (failed_) co_return *failed_;
  finish();
  if (!begun_) co_return result<void>();  // nothing was sent, nothing to commit
  Rows tag;
  Connection::Step step{"COMMIT", nullptr, Connection::RowMode::all, &tag};
  auto r = co_await conn_->run(std::span(&step, 1));
  if (!r) co_return r.error();
  // The server answers COMMIT of a failed transaction with ROLLBACK, not an error.
  if (tag.command_tag() != "COMMIT") {
    co_return Error(ErrorKind::db_server, "error returned from database: the transaction was rolled back",
                    "40000");
  }
  co_return result<void>();
}

asio::awaitable<result<void>> Transaction::rollback() {
  if (conn_ == nullptr || finished_) co_return Error(ErrorKind::generic, "the transaction is already finished");
  finish();
  if (!begun_) co_return result<void>();
  Connection::Step step{"ROLLBACK"};
  co_return co_await conn_->run(std::span(&step, 1));
}

}  // namespace qv::pg
