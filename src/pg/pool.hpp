#pragma once
// The connection pool: at most max_connections open, FIFO waiters, every acquire bounded
// by connect_timeout (opening a new connection included), connections checked and
// cleaned when handed back, closed for shutdown, self-healing when the database returns.
//
//   pg::Pool pool(executor, pg::pool_options(config));
//   if (auto ok = co_await pool.start(); !ok) ...           // the start-up step
//   auto conn = co_await pool.acquire();                    // result<PooledConnection>
//   auto tx = (*conn)->begin();
//   ...                                                     // conn goes back when dropped
//
// Thread-safe: acquire, release and close may run on any thread of the executor.

#include "core/result.hpp"
#include "pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::config {
struct PoolConfig;
}

namespace qv::pg {

// Log target of the pool's own records.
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

// The pool keys of the configuration (seconds) as options.
PoolOptions pool_options(const config::PoolConfig& config);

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
  // No I/O happens here. Connections are bound to `executor`.
  Pool(boost::asio::any_io_executor executor, PoolOptions options);
  ~Pool();  // closes the pool
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The start-up step: opens min_connections, then acquires one connection and hands it
  // back, all within connect_timeout of the call. Attempts refused at the network level
  // or with SQLSTATE 53300 / 57P03 are retried after a pause of 10 ms doubling up to a
  // fifth of connect_timeout; any other failure ends the step at once. On failure it
  // writes the one ERROR record "failed to initialize database: " + the error text
  // (target "pg::pool") and returns the error; the caller adds no record of its own.
  boost::asio::awaitable<result<void>> start();

  // A free connection, or a new one, or the next one handed back (first come, first
  // served), within connect_timeout. Opening follows the start-up step's retry rule.
  // Errors: pool_closed at once after close(); pool_timeout when the time is up (its
  // text names the last connection failure, if any); a non-transient connection error
  // (for instance a refused password) at once.
  boost::asio::awaitable<result<PooledConnection>> acquire();

  // For shutdown: idle connections are closed, waiters and later acquires fail at once
  // with pool_closed, connections in use are closed when handed back.
  void close();
  bool is_closed() const;

  struct Status {
    std::size_t open = 0;     // open or being opened, in use or idle
    std::size_t idle = 0;
    std::size_t waiting = 0;  // acquires queued for a connection
  };
  Status status() const;
  const PoolOptions& options() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace qv::pg
