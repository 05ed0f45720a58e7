// Waiting for notifications on a connection that LISTENs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pg/connection.hpp"
#include "pg/connection_impl.hpp"
#include "pg/internal.hpp"

#include <boost/asio/error.hpp>

#include <stdexcept>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void take_notifications(PGconn* conn, std::vector<Notification>& out) {
  while (PGnotify* n = PQnotifies(conn)) {
    out.push_back(Notification{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
}

// Reads what the server has sent (libpq's socket never blocks); false when the connection
// is lost: a terminated session sends its error and then end of file, and libpq reports
// the end of file here, or leaves the connection bad.
bool read_input(PGconn* conn) {
  if (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) return false;
  while (!PQisBusy(conn)) {
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) break;
    PQclear(r);
  }
  return true;
}

}  // namespace

result<std::vector<Notification>> Connection::notifications_now() {
  Impl& s = *impl_;
  if (!s.usable()) return s.closed_error();
  if (s.busy) throw std::logic_error("a database connection is used by two calls at once");
  std::vector<Notification> out;
  if (!read_input(s.conn)) {
    return s.fail(detail::lost_error(PQerrorMessage(s.conn), std::string(sqlstate_connection_failure)));
  }
  take_notifications(s.conn, out);
  return out;
}

boost::asio::awaitable<result<std::vector<Notification>>> Connection::notifications(Clock::time_point until) {
  Impl& s = *impl_;
  if (!s.usable()) co_return s.closed_error();
  if (s.busy) throw std::logic_error("a database connection is used by two calls at once");
  std::vector<Notification> out;
  auto take = [&] { take_notifications(s.conn, out); };
  take();
  if (!out.empty()) co_return out;

  s.busy = true;
  s.watchdog.set(until);
  struct Done {
    Impl& s;
    ~Done() {
      s.watchdog.clear();
      s.busy = false;
    }
  } done{s};
  for (;;) {
    error_code ec = co_await s.readable();
    if (ec == asio::error::timed_out) co_return out;  // nothing came in time
    if (ec) co_return s.fail_wait(ec);
    if (!read_input(s.conn)) {
      co_return s.fail(detail::lost_error(PQerrorMessage(s.conn), std::string(sqlstate_connection_failure)));
    }
    take();
    if (!out.empty()) co_return out;
  }
}

}  // namespace qv::pg
