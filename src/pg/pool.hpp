#pragma once
// Connection pools.
//
// Pool: the connections of one event loop. At most max_connections open, FIFO waiters
// (those admitted first ahead of the others), every acquire bounded by connect_timeout (opening a new connection included),
// connections checked and cleaned when handed back, closed for shutdown, self-healing
// when the database returns. A pool, its connections and its waiters live on the
// executor it was made with: acquire there only (anything else is a programming
// error), and a lease goes back to the pool on that executor too. Nothing in it locks.
//
//   pg::Pool pool(executor, options);
//   if (auto ok = co_await pool.start(); !ok) ...           // opens min_connections, checks one
//   auto conn = co_await pool.acquire();                    // result<PooledConnection>
//   auto tx = (*conn)->begin();
//   ...                                                     // conn goes back when dropped
//
// PoolSet: one Pool per event loop of a multi-loop runtime, each with its share of the
// connections; a task acquires from the pool of the loop it runs on, so every connection
// is created, used and closed on one loop.

#include "pg/connection.hpp"
#include "pg/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pg {

// Log target of the pools' own records.
inline constexpr std::string_view pool_log_target = "pg::pool";

struct PoolOptions {
  std::string url;
  std::uint32_t min_connections = 0;  // opened at start and kept open
  std::uint32_t max_connections = 4;  // at least 1
  std::chrono::milliseconds connect_timeout{5'000};
  std::optional<std::chrono::milliseconds> idle_timeout;  // none: idle connections stay
  ConnectionOptions connection;
  // Time a connection handed back inside a transaction gets for its ROLLBACK before it
  // is closed instead.
  std::chrono::milliseconds reset_timeout{1'000};
};

// How an acquire queues when every connection is in use. Requests whose loss costs
// protection (ban and unban reports) are served ahead of those a client can simply
// repeat (listings, the waiting feed's batched listings): under a flood of listings a
// report still gets the next connection handed back, while the listings wait or run out
// of time. Both keep the acquire's time limit.
enum class Admission : std::uint8_t {
  ordinary,
  first,  // ahead of every ordinary acquire queued
};

namespace detail {
struct PoolState;
}

// A connection held exclusively; handed back to its pool when destroyed or released.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }
  // Hands the connection back now.
  void release() noexcept;

 private:
  friend struct detail::PoolState;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn);
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // No I/O happens here.
  Pool(boost::asio::any_io_executor executor, PoolOptions options);
  ~Pool();  // closes the pool
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The start-up step: opens min_connections, then acquires one connection and hands it
  // back, all by `deadline` (default: connect_timeout from the call). Attempts refused at
  // the network level or with SQLSTATE 53300 / 57P03 are retried after a pause of 10 ms
  // doubling up to a fifth of connect_timeout; any other failure ends the step at once.
  boost::asio::awaitable<result<void>> start(std::optional<Clock::time_point> deadline = std::nullopt);

  // A free connection, or a new one, or the next one handed back (first come, first
  // served within each admission, Admission::first before ordinary), within
  // connect_timeout. Opening follows the start-up step's retry rule.
  // Errors: pool_closed at once after close(); pool_timeout when the time is up (its
  // text names the last connection failure, if any); a non-transient connection error
  // (for instance a refused password) at once.
  boost::asio::awaitable<result<PooledConnection>> acquire(Admission admission = Admission::ordinary);

  // For shutdown: idle connections are closed, waiters and later acquires fail at once
  // with pool_closed, connections in use are closed when handed back. On the pool's
  // executor, or once its event loop has stopped.
  void close();
  bool is_closed() const;

  struct Status {
    std::size_t open = 0;     // open or being opened, in use or idle
    std::size_t idle = 0;
    std::size_t waiting = 0;  // acquires queued for a connection
    // Since the pool was made.
    std::uint64_t acquire_timeouts = 0;     // acquires that got no connection in time
    std::uint64_t connection_failures = 0;  // attempts to open a connection that failed
  };
  Status status() const;
  const PoolOptions& options() const;
  const boost::asio::any_io_executor& executor() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

class PoolSet {
 public:
  // One pool per executor (each the executor of one event loop); max_connections and
  // min_connections are shared out among them, the remainder to the first ones, each pool
  // getting at least one connection (so at least one per loop may open). No I/O here.
  PoolSet(std::span<const boost::asio::any_io_executor> loops, PoolOptions options);

  // Starts every pool on its own loop, one after the other, all by connect_timeout from
  // the call: each opens its min_connections and checks one connection, so no loop's first
  // request pays for connecting. On failure writes the one ERROR record
  // "failed to initialize database: " + the error text (target "pg::pool") and returns the
  // error; the caller adds no record of its own.
  boost::asio::awaitable<result<void>> start();

  // From the pool of the loop the calling task runs on (a task on no loop of the set is a
  // programming error).
  boost::asio::awaitable<result<PooledConnection>> acquire(Admission admission = Admission::ordinary);

  // Closes every pool on its own loop and returns when all are closed.
  boost::asio::awaitable<void> close();
  // Closes every pool from the calling thread: only once the loops have stopped.
  void close_stopped();

  std::size_t size() const noexcept { return pools_.size(); }
  Pool& pool(std::size_t i) { return *pools_[i]; }
  // The sum of the pools' connection limits.
  std::uint32_t max_connections() const noexcept;

 private:
  std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace qv::pg
