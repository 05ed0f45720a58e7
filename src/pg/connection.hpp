#pragma once
// One asynchronous PostgreSQL connection, owned by one event loop.
//
// libpq runs in nonblocking pipeline mode: the statements of one call travel together
// and end with one Sync, so a call costs one round trip. Statements are prepared once
// per connection (keyed by text and parameter types), the preparation pipelined with
// the first use. Parameters and results are binary. Every call has a deadline.
//
//   auto conn = co_await pg::Connection::open(url, pg::Clock::now() + 5s);
//   auto tx = (*conn)->begin();
//   auto rows = co_await tx->query("select f($1, $2)", id, name);   // BEGIN + select
//   auto done = co_await tx->commit();                              // COMMIT
//
// Ownership: a connection is bound to the executor of the coroutine that opens it, and is
// used only from there (one event loop, or one strand): its socket, its deadline and
// every wait belong to that executor, so nothing on its path takes a lock. One task uses
// it at a time (a pool hands it out exclusively).

#include "pg/error.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pg {

using Clock = std::chrono::steady_clock;

struct ConnectionOptions {
  // Bound on each call (query, commit, rollback): from sending to the last result.
  // A call that passes it fails with a timeout error and the connection is closed.
  std::chrono::milliseconds query_timeout{30'000};
};

class Transaction;

// A notification of a channel the connection LISTENs to.
struct Notification {
  std::string channel;
  std::string payload;
  int sender = 0;  // the notifying session's backend process id
};

class Connection {
 public:
  // Opens a connection bound to the calling coroutine's executor. `url` is anything libpq
  // accepts as a connection string (postgresql:// URL or key/value pairs); parts it
  // leaves out come from the PG* environment variables. The whole attempt, host name
  // lookup included, ends by `deadline` (Clock::time_point::max() for none).
  static boost::asio::awaitable<result<std::unique_ptr<Connection>>> open(std::string url,
                                                                          Clock::time_point deadline,
                                                                          ConnectionOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a transaction; nothing is sent yet: BEGIN travels with the first statement.
  // Fails when the connection is closed. A second transaction while one is alive is a
  // programming error (std::logic_error).
  result<Transaction> begin();

  // One statement in an implicit transaction of its own; parameters typed as in Params.
  template <class... A>
  boost::asio::awaitable<result<Rows>> query(std::string_view sql, const A&... args) {
    return query_params(sql, Params::of(args...));
  }
  boost::asio::awaitable<result<Rows>> query_params(std::string_view sql, Params params);

  // Rolls back a transaction left open or failed, within `timeout`. True when the
  // connection is then clean.
  boost::asio::awaitable<bool> reset(std::chrono::milliseconds timeout);

  // Open, idle (PQTRANS_IDLE), no call in flight, no Transaction object alive.
  bool is_clean() const noexcept;
  // Open and not broken by a failed call (it may still hold a transaction).
  bool is_open() const noexcept;

  // While a clean connection sits unused (in a pool): the server may still send a
  // termination notice or close it. watch_idle() starts watching for that (the loop
  // watches; nothing is read); end_idle() ends the idle time and tells whether the
  // connection is still good (when the event loop saw the server send something, it is
  // read and handled then; what arrives after the loop last looked is found by the
  // connection's next call, whose first wait for input is the idle watch itself).
  void watch_idle();
  bool end_idle();

  // On a connection that has LISTENed (a statement "LISTEN channel"): the notifications
  // received so far, or, when there are none, the first ones to arrive, waiting at most
  // until `until` (then an empty list). Notifications that came in with the answer of
  // an earlier call are kept by libpq and returned here. Fails when the connection is
  // lost (the server terminated the session, or went away); a call must not be in flight.
  boost::asio::awaitable<result<std::vector<Notification>>> notifications(Clock::time_point until);
  // The same without waiting: the notifications received so far, after reading whatever
  // the server has sent (possibly none). Fails when the connection is lost.
  result<std::vector<Notification>> notifications_now();

  int backend_pid() const noexcept;
  std::chrono::milliseconds query_timeout() const noexcept;
  void set_query_timeout(std::chrono::milliseconds timeout) noexcept;

  struct Stats {
    std::uint64_t round_trips = 0;  // Syncs sent
    std::uint64_t prepares = 0;     // statements prepared
  };
  const Stats& stats() const noexcept;

 private:
  friend class Transaction;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transaction on one connection. Dropped without commit() (or after a failed call),
// it is rolled back: by the pool when the connection is handed back, or, on a connection
// used alone, ahead of its next transaction. A call after commit() or rollback() is a
// programming error (std::logic_error).
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // All rows of one statement.
  template <class... A>
  boost::asio::awaitable<result<Rows>> query(std::string_view sql, const A&... args) {
    return run(sql, Params::of(args...), Mode::all);
  }
  // At most the first row: the rest are read and dropped one at a time, never held.
  template <class... A>
  boost::asio::awaitable<result<Rows>> query_first(std::string_view sql, const A&... args) {
    return run(sql, Params::of(args...), Mode::first);
  }
  // A statement whose rows are not wanted (CALL, INSERT, ...).
  template <class... A>
  boost::asio::awaitable<result<void>> execute(std::string_view sql, const A&... args) {
    return run_void(sql, Params::of(args...));
  }

  // The statement's rows are vetted by a check (the shape and values its caller relies
  // on); an error it returns is the call's, and nothing is committed then. The check may
  // keep what it read of the rows (a caller decoding them once).
  using RowCheck = std::function<result<void>(const Rows&)>;

  // All rows of one statement, then COMMIT: the transaction's last statement. On the
  // statement's first run since this connection prepared it, `check` vets its rows
  // before COMMIT is sent (two round trips). Later runs send BEGIN, the statement and
  // COMMIT together (one round trip) and the rows come back committed: the columns'
  // names and types cannot change while the statement stays prepared (the server
  // refuses to run it when they would, and it is then prepared and checked anew), so
  // `check` holds for them still; anything else it refuses in a row (a NULL, a count)
  // the statement must refuse itself by raising an error, so that nothing commits.
  template <class... A>
  boost::asio::awaitable<result<Rows>> query_and_commit(RowCheck check, std::string_view sql, const A&... args) {
    return run_and_commit(std::move(check), sql, Params::of(args...));
  }

  // COMMIT. After a failed call it does not commit and returns that call's error again.
  boost::asio::awaitable<result<void>> commit();
  boost::asio::awaitable<result<void>> rollback();

 private:
  friend class Connection;
  enum class Mode { none, all, first };
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  boost::asio::awaitable<result<Rows>> run(std::string_view sql, Params params, Mode mode);
  boost::asio::awaitable<result<void>> run_void(std::string_view sql, Params params);
  boost::asio::awaitable<result<Rows>> run_and_commit(RowCheck check, std::string_view sql, Params params);
  void expect_unfinished() const;
  void finish();  // committed or rolled back: the connection may start another
  Connection* conn_;
  bool begun_ = false;     // BEGIN has been sent
  bool finished_ = false;  // committed or rolled back
  std::optional<Error> failed_;
};

}  // namespace qv::pg
