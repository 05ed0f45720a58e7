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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const Params no_params;

// How long a call that ran out of time waits for its cancel request to be sent before
// the connection is closed. The request goes on in the background after that.
constexpr std::chrono::milliseconds cancel_wait{2'000};

// The threads that send cancel requests. Never joined (deliberately not destroyed): a
// request stuck connecting to an unreachable server must not hold up the process's exit.
asio::thread_pool& cancel_threads() {
  static auto* threads = new asio::thread_pool(2);
  return *threads;
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl

struct Connection::Impl::ReadWatch {
  explicit ReadWatch(Impl* o) : owner(o) {}
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  // First let go of the connection: dropping an unresumed reader (the loop shutting down)
  // may end the task that owns the connection.
  ~ReadWatch() { detach(); }
  void detach() {
    if (owner != nullptr && owner->watch == this) owner->watch = nullptr;
    owner = nullptr;
  }

  Impl* owner;
  // Set with emplace: this Boost's move assignment of a handler wraps it in itself.
  std::optional<asio::any_completion_handler<void(error_code)>> reader;
};

Connection::Impl::Impl(const asio::any_io_executor& ex, ConnectionOptions opts)
    : socket(ex), watchdog(ex, [this] {
        error_code ignored;
        socket.cancel(ignored);
      }),
      options(opts) {
  formats.reserve(16);
  values.reserve(16);
}

Connection::Impl::~Impl() {
  if (watch != nullptr) watch->owner = nullptr;
  watch = nullptr;
  // Our descriptor is a duplicate: close it (and leave the event loop) before libpq
  // closes the socket it owns.
  error_code ignored;
  socket.close(ignored);
  if (conn != nullptr) PQfinish(conn);
}

result<void> Connection::Impl::sync_socket() {
  int fd = PQsocket(conn);
  if (fd < 0) return detail::connect_error(PQerrorMessage(conn));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error(ErrorKind::connection, "cannot inspect the database socket", std::string(sqlstate_connection_failure));
  }
  if (socket.is_open() && st.st_dev == socket_dev && st.st_ino == socket_ino) return {};
  error_code ec;
  socket.close(ec);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Error(ErrorKind::connection, fmt::format("cannot inspect the database socket: {}", std::strerror(errno)),
                 std::string(sqlstate_connection_failure));
  }
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return Error(ErrorKind::connection, fmt::format("cannot duplicate the database socket: {}", std::strerror(errno)),
                 std::string(sqlstate_connection_failure));
  }
  socket.assign(asio::generic::stream_protocol(local.ss_family, 0), dup, ec);
  if (ec) {
    ::close(dup);
    return Error(ErrorKind::connection, "cannot watch the database socket: " + ec.message(),
                 std::string(sqlstate_connection_failure));
  }
  socket_dev = st.st_dev;
  socket_ino = st.st_ino;
  return {};
}

void Connection::Impl::arm_watch() {
  if (watch != nullptr) return;
  auto w = std::make_unique<ReadWatch>(this);
  watch = w.get();
  socket.async_wait(asio::socket_base::wait_read, [w = std::move(w)](const error_code& ec) {
    Impl* owner = w->owner;
    w->detach();
    if (w->reader) {
      asio::any_completion_handler<void(error_code)> reader(std::move(*w->reader));
      w->reader.reset();
      if (auto slot = reader.get_cancellation_slot(); slot.is_connected()) slot.clear();
      // On the connection's loop: the reader resumes here, and may end the connection.
      std::move(reader)(ec);
    } else if (owner != nullptr && !owner->busy && ec != asio::error::operation_aborted) {
      owner->idle_signalled = true;
    }
  });
}

namespace {
// Cancelling the task that waits for input cancels the socket's wait, as a cancelled
// socket operation would.
struct CancelWait {
  asio::generic::stream_protocol::socket* socket;
  void operator()(asio::cancellation_type type) const {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      error_code ignored;
      socket->cancel(ignored);
    }
  }
};
}  // namespace

asio::awaitable<error_code> Connection::Impl::readable() {
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      [this](auto handler) {
        arm_watch();
        // The stored handler forwards its task's cancellation to a slot of its own.
        auto& reader = watch->reader.emplace(std::move(handler));
        if (auto slot = reader.get_cancellation_slot(); slot.is_connected()) {
          slot.template emplace<CancelWait>(CancelWait{&socket});
        }
      },
      asio::as_tuple(asio::use_awaitable));
  if (watchdog.expired()) co_return asio::error::timed_out;
  co_return ec;
}

result<void> Connection::Impl::register_for_input() {
  // A wait still pending (the idle watch) ends as cancelled and goes with the old
  // registration: let go of it, so that the next wait for input is armed anew rather
  // than joining the cancelled one.
  if (watch != nullptr) watch->detach();
  error_code ignored;
  socket.close(ignored);
  socket_dev = 0;
  socket_ino = 0;
  return sync_socket();
}

asio::awaitable<error_code> Connection::Impl::writable() {
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
  if (watchdog.expired()) co_return asio::error::timed_out;
  co_return ec;
}

void Connection::Impl::key_of(std::string_view sql, const Params& params) {
  key.assign(sql);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(params.types().data()), params.types().size() * sizeof(Oid));
}

Connection::Impl::Prepared* Connection::Impl::prepared_entry(std::string_view sql, const Params& params) {
  key_of(sql, params);
  auto it = prepared.find(key);
  return it == prepared.end() ? nullptr : &it->second;
}

Error Connection::Impl::fail(Error e) {
  broken = true;
  broken_reason = e.text();
  return e;
}

Error Connection::Impl::fail_wait(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return fail(Error(ErrorKind::timeout,
                      fmt::format("database operation timed out after {} ms", options.query_timeout.count())));
  }
  if (ec == asio::error::operation_aborted) {
    return fail(Error(ErrorKind::connection, "database operation was cancelled",
                      std::string(sqlstate_connection_failure)));
  }
  return fail(detail::lost_error(ec.message(), {}));
}

asio::awaitable<void> Connection::Impl::cancel_on_server() {
  // The request carries its own copy of the server's address and the session's key, so
  // it outlives this connection; the sending thread touches nothing else.
  struct Request {
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel{nullptr, PQfreeCancel};
    std::atomic<bool> sent{false};
  };
  auto request = std::make_shared<Request>();
  request->cancel.reset(PQgetCancel(conn));
  if (!request->cancel) co_return;
  asio::post(cancel_threads(), [request] {
    char error[256];
    PQcancel(request->cancel.get(), error, sizeof error);
    request->sent.store(true, std::memory_order_release);
  });
  // Polled, so that the sending thread never has to reach this event loop (which may be
  // gone by the time a slow request ends).
  asio::steady_timer pause(socket.get_executor());
  const auto until = Clock::now() + cancel_wait;
  while (!request->sent.load(std::memory_order_acquire) && Clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(2));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the calling task is being torn down
  }
}

Error Connection::Impl::closed_error() const {
  return Error(ErrorKind::connection,
               broken_reason.empty() ? std::string("database connection is closed")
                                     : "database connection is closed after an earlier failure: " + broken_reason,
               std::string(sqlstate_connection_failure));
}

bool Connection::Impl::digest_idle_input() {
  if (!usable() || busy) return false;
  // Nothing is expected from the server while idle but the odd notice; a terminated or
  // restarted server leaves an error message and then end of file.
  int fd = PQsocket(conn);
  for (int round = 0; round < 8; ++round) {
    if (!PQconsumeInput(conn)) break;
    while (!PQisBusy(conn)) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) break;
      PQclear(r);
    }
    if (PQstatus(conn) != CONNECTION_OK) break;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a socket error
  }
  fail(Error(ErrorKind::connection, "the server closed the idle database connection",
             std::string(sqlstate_connection_failure)));
  return false;
}

asio::awaitable<result<void>> Connection::Impl::exchange(std::span<Step> steps, Clock::time_point deadline,
                                                         bool unnamed) {
  if (!usable()) co_return closed_error();
  if (busy) misuse("a database connection is used by two calls at once");
  // Stays set if this exchange never completes (the task was torn down while suspended):
  // such a connection has results in flight and is never reused.
  busy = true;
  watchdog.set(deadline);
  struct Unwatch {
    Watchdog& w;
    ~Unwatch() { w.clear(); }
  } unwatch{watchdog};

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
      key_of(st.sql, p);
      auto it = prepared.find(key);
      if (it == prepared.end()) {
        it = prepared.emplace(key, Prepared{fmt::format("qv{}", next_statement++)}).first;
        std::string stmt(st.sql);
        if (!PQsendPrepare(conn, it->second.name.c_str(), stmt.c_str(), n, p.types().data())) {
          prepared.erase(it);
          co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
        }
        ++stats.prepares;
        sent.push_back({i, true, &it->first});
      }
      ok = PQsendQueryPrepared(conn, it->second.name.c_str(), n, values.data(), p.lengths(), formats.data(), 1);
    }
    if (!ok) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
    sent.push_back({i, false, nullptr});
  }
  if (!PQpipelineSync(conn)) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
  ++stats.round_trips;
  // Send what libpq still holds (PQpipelineSync has pushed the batch out in one write
  // already, unless the kernel took only part of it). Batches here are small, so the
  // server never waits for us to read while we wait to write: waiting for writability
  // alone is enough.
  bool waited_to_send = false;
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) co_return fail(detail::lost_error(PQerrorMessage(conn), {}));
    if (auto ec = co_await writable()) {
      Error e = fail_wait(ec);  // marked broken before any further wait
      if (ec == asio::error::timed_out) co_await cancel_on_server();
      co_return e;
    }
    waited_to_send = true;
  }
  if (waited_to_send) {
    if (auto r = register_for_input(); !r) co_return fail(std::move(r).error());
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
      if (auto ec = co_await readable()) {
        Error e = fail_wait(ec);
        if (ec == asio::error::timed_out) co_await cancel_on_server();
        co_return e;
      }
      PQconsumeInput(conn);
    }
    ResultPtr res(PQgetResult(conn));
    if (PQstatus(conn) == CONNECTION_BAD) {
      if (res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR && !first_error) first_error = std::move(res);
      co_return lost();
    }
    if (index == sent.size()) {
      if (!res || PQresultStatus(res.get()) != PGRES_PIPELINE_SYNC) {
        co_return fail(Error(ErrorKind::connection, "database pipeline out of step",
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
        co_return fail(Error(ErrorKind::connection,
                             fmt::format("unexpected result from database: {}", PQresStatus(PQresultStatus(res.get()))),
                             std::string(sqlstate_connection_failure)));
    }
  }
  busy = false;
  if (first_error) {
    Error e = detail::server_error(first_error.get());
    // A server that refuses writes (a primary turned standby by a failover, or set
    // read-only) will refuse them on this connection for good: give it up, so that the
    // next connection is opened anew and finds the server that takes writes.
    if (e.sqlstate() == sqlstate_read_only_transaction) co_return fail(std::move(e));
    // A prepared statement whose result type changed under it (e.g. a replaced
    // function) fails until prepared again; drop it so the next call re-prepares.
    if (e.sqlstate() == "0A000") {
      for (const Sent& s : sent) {
        if (s.prepare) continue;
        key_of(steps[s.step].sql, steps[s.step].params ? *steps[s.step].params : no_params);
        prepared.erase(key);
      }
    }
    co_return e;
  }
  co_return result<void>();
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

result<Transaction> Connection::begin() {
  if (!impl_->usable()) return impl_->closed_error();
  if (impl_->in_transaction) misuse("a transaction is already open on this database connection");
  impl_->in_transaction = true;
  return Transaction(*this);
}

asio::awaitable<result<Rows>> Connection::query_params(std::string_view sql, Params params) {
  if (impl_->in_transaction) misuse("a statement outside the transaction open on this database connection");
  Rows rows;
  Impl::Step steps[2];
  std::size_t n = 0;
  if (impl_->usable() && PQtransactionStatus(impl_->conn) != PQTRANS_IDLE) steps[n++] = Impl::Step{"ROLLBACK"};
  steps[n++] = Impl::Step{sql, &params, Impl::RowMode::all, &rows};
  QV_CO_CHECK(co_await impl_->run(std::span(steps, n)));
  co_return rows;
}

asio::awaitable<bool> Connection::reset(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.usable() || s.busy || s.in_transaction) co_return false;
  if (PQtransactionStatus(s.conn) == PQTRANS_IDLE) co_return true;
  Impl::Step rollback{"ROLLBACK"};
  auto r = co_await s.exchange(std::span(&rollback, 1), Clock::now() + timeout, false);
  co_return r && is_clean();
}

bool Connection::is_open() const noexcept { return impl_->usable(); }

bool Connection::is_clean() const noexcept {
  return is_open() && !impl_->busy && !impl_->in_transaction && PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

void Connection::watch_idle() {
  Impl& s = *impl_;
  if (!is_clean()) return;
  s.idle_signalled = false;
  s.arm_watch();
}

bool Connection::end_idle() {
  Impl& s = *impl_;
  // A wait still pending stays: the next call awaits it (see Impl::ReadWatch).
  if (!s.idle_signalled) return is_open();
  s.idle_signalled = false;
  return s.digest_idle_input();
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

void Transaction::expect_unfinished() const {
  if (conn_ == nullptr || finished_) misuse("the transaction is already finished");
}

void Transaction::finish() {
  finished_ = true;
  conn_->impl_->in_transaction = false;
}

asio::awaitable<result<Rows>> Transaction::run(std::string_view sql, Params params, Mode mode) {
  using Step = Connection::Impl::Step;
  using RowMode = Connection::Impl::RowMode;
  expect_unfinished();
  if (failed_) co_return *failed_;
  Connection::Impl& impl = *conn_->impl_;
  Rows rows;
  Step steps[3];
  std::size_t n = 0;
  if (!begun_) {
    if (impl.usable() && PQtransactionStatus(impl.conn) != PQTRANS_IDLE) steps[n++] = Step{"ROLLBACK"};
    steps[n++] = Step{"BEGIN"};
  }
  const RowMode row_mode = mode == Mode::all ? RowMode::all : mode == Mode::first ? RowMode::first : RowMode::none;
  steps[n++] = Step{sql, &params, row_mode, mode == Mode::none ? nullptr : &rows};
  begun_ = true;
  auto r = co_await impl.run(std::span(steps, n));
  if (!r) {
    failed_ = r.error();
    co_return std::move(r).error();
  }
  co_return rows;
}

asio::awaitable<result<Rows>> Transaction::run_and_commit(RowCheck check, std::string_view sql, Params params) {
  using Step = Connection::Impl::Step;
  using RowMode = Connection::Impl::RowMode;
  expect_unfinished();
  if (failed_) co_return *failed_;
  Connection::Impl& impl = *conn_->impl_;
  const Connection::Impl::Prepared* entry = impl.prepared_entry(sql, params);
  if (entry == nullptr || !entry->checked) {
    // The statement's first run since it was prepared: its rows are checked before
    // anything is committed.
    Params first_run = params;
    QV_CO_TRY(auto rows, co_await run(sql, std::move(first_run), Mode::all));
    if (auto ok = check(rows); !ok) {
      failed_ = ok.error();
      co_return std::move(ok).error();
    }
    if (auto* e = impl.prepared_entry(sql, params)) e->checked = true;
    QV_CO_CHECK(co_await commit());
    co_return rows;
  }
  Rows rows, tag;
  Step steps[4];
  std::size_t n = 0;
  if (!begun_) {
    if (impl.usable() && PQtransactionStatus(impl.conn) != PQTRANS_IDLE) steps[n++] = Step{"ROLLBACK"};
    steps[n++] = Step{"BEGIN"};
  }
  steps[n++] = Step{sql, &params, RowMode::all, &rows};
  steps[n++] = Step{"COMMIT", nullptr, RowMode::all, &tag};
  begun_ = true;
  // Finished whatever the outcome: a statement that failed leaves its transaction
  // aborted, rolled back before the connection's next one.
  finish();
  QV_CO_CHECK(co_await impl.run(std::span(steps, n)));
  if (tag.command_tag() != "COMMIT") {
    co_return Error::from_server("the transaction was rolled back", "40000");
  }
  co_return rows;
}

asio::awaitable<result<void>> Transaction::run_void(std::string_view sql, Params params) {
  QV_CO_CHECK(co_await run(sql, std::move(params), Mode::none));
  co_return result<void>();
}

asio::awaitable<result<void>> Transaction::commit() {
  expect_unfinished();
  if (failed_) co_return *failed_;
  finish();
  if (!begun_) co_return result<void>();  // nothing was sent, nothing to commit
  Rows tag;
  Connection::Impl::Step step{"COMMIT", nullptr, Connection::Impl::RowMode::all, &tag};
  QV_CO_CHECK(co_await conn_->impl_->run(std::span(&step, 1)));
  // The server answers COMMIT of a failed transaction with ROLLBACK, not an error.
  if (tag.command_tag() != "COMMIT") {
    co_return Error::from_server("the transaction was rolled back", "40000");
  }
  co_return result<void>();
}

asio::awaitable<result<void>> Transaction::rollback() {
  expect_unfinished();
  finish();
  if (!begun_) co_return result<void>();
  Connection::Impl::Step step{"ROLLBACK"};
  co_return co_await conn_->impl_->run(std::span(&step, 1));
}

}  // namespace qv::pg
