#pragma once
// One asynchronous PostgreSQL connection, driven by the caller's Asio executor.
//
// libpq runs in nonblocking pipeline mode: the statements of one call travel together
// and end with one Sync, so a call costs one round trip. Statements are prepared once
// per connection (keyed by text and parameter types), the preparation pipelined with
// the first use. Parameters and results are binary. Every call has a deadline.
//
//   auto conn = co_await pg::Connection::open(url, pg::Clock::now() + 5s);
//   auto tx = (*conn)->begin();
//   auto rows = co_await tx->query("select f($1)", pg::Params().int8(7));   // BEGIN + select
//   auto done = co_await tx->commit();                                      // COMMIT
//
// A connection is used by one task at a time (a pool hands it out exclusively).

#include "core/result.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::pg {

using Clock = std::chrono::steady_clock;

struct ConnectionOptions {
  // Bound on each call (query, commit, rollback): from sending to the last result.
  // A call that passes it fails with db_timeout and the connection is closed.
  std::chrono::milliseconds query_timeout{30'000};
};

class Transaction;

class Connection {
 public:
  // Opens a connection bound to `executor` (default: the calling coroutine's). `url` is
  // anything libpq accepts as a connection string (postgresql:// URL or key/value pairs);
  // parts it leaves out come from the PG* environment variables. The whole attempt, host
  // name lookup included, ends by `deadline` (Clock::time_point::max() for none).
  static boost::asio::awaitable<result<std::unique_ptr<Connection>>> open(
      std::string url, Clock::time_point deadline, ConnectionOptions options = {},
      std::optional<boost::asio::any_io_executor> executor = std::nullopt);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a transaction; nothing is sent yet: BEGIN travels with the first statement.
  // Fails when the connection is closed or already has a Transaction.
  result<Transaction> begin();

  // One statement in an implicit transaction of its own.
  boost::asio::awaitable<result<Rows>> query(std::string_view sql, const Params& params = {});

  // Rolls back a transaction left open or failed, within `timeout`. True when the
  // connection is then clean.
  boost::asio::awaitable<bool> reset(std::chrono::milliseconds timeout);

  // Open, idle (PQTRANS_IDLE), no call in flight, no Transaction object alive.
  bool is_clean() const noexcept;
  // Open and not broken by a failed call (it may still hold a transaction).
  bool is_open() const noexcept;
  // For an idle connection: reads, without waiting, whatever the server sent (a
  // termination notice, end of file) and returns false when the connection is gone.
  bool check_alive() noexcept;

  int backend_pid() const noexcept;
  std::chrono::milliseconds query_timeout() const noexcept;
  void set_query_timeout(std::chrono::milliseconds timeout) noexcept;

  struct Stats {
    std::uint64_t round_trips = 0;  // Syncs sent
    std::uint64_t prepares = 0;     // statements prepared
  };
  const Stats& stats() const noexcept;

  // One exchange: the steps' statements, then one Sync. Used by Transaction.
  enum class RowMode { none, all, first };
  struct Step {
    std::string_view sql;
    const Params* params = nullptr;  // nullptr: no parameters
    RowMode mode = RowMode::none;
    Rows* out = nullptr;             // receives the rows when mode != none
  };
  boost::asio::awaitable<result<void>> run(std::span<Step> steps);

 private:
  friend class Transaction;
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A transaction on one connection. Dropped without commit() (or after a failed call),
// it is rolled back: by the pool when the connection is handed back, or, on a connection
// used alone, ahead of its next transaction.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // All rows of one statement.
  boost::asio::awaitable<result<Rows>> query(std::string_view sql, const Params& params = {});
  // At most the first row: the rest are read and dropped one at a time, never held.
  boost::asio::awaitable<result<Rows>> query_first(std::string_view sql, const Params& params = {});
  // A statement whose rows are not wanted (CALL, INSERT, ...).
  boost::asio::awaitable<result<void>> execute(std::string_view sql, const Params& params = {});

  // COMMIT. After a failed call it does not commit and returns that call's error again.
  boost::asio::awaitable<result<void>> commit();
  boost::asio::awaitable<result<void>> rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  boost::asio::awaitable<result<void>> statement(std::string_view sql, const Params* params,
                                                 Connection::RowMode mode, Rows* out);
  void finish();  // committed or rolled back: the connection may start another
  Connection* conn_;
  bool begun_ = false;     // BEGIN has been sent
  bool finished_ = false;  // committed or rolled back
  std::optional<Error> failed_;
};

}  // namespace qv::pg
