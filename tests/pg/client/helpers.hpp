#pragma once
// Running coroutines to completion in tests, and the shared test cluster.

#include "pg/connection.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg_cluster.hpp"
#include "run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace qv::pg::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::net;

// Runs the coroutine made by `make` on a fresh event loop, then the loop until it has no
// more work (what the coroutine left running ends too); returns the coroutine's value and
// throws the exception it ended with.
template <class Make>
auto run(Make make) {
  asio::io_context io;
  if constexpr (std::is_void_v<typename decltype(make())::value_type>) {
    test::run_task(io, make());
    io.run();
  } else {
    auto value = test::run_task(io, make());
    io.run();
    return value;
  }
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline test::PgCluster& cluster() { return test::PgCluster::shared(); }

// One database shared by the tests of this binary.
inline const std::string& shared_db() {
  static const std::string name = cluster().fresh_database(false);
  return name;
}

inline std::string url() { return cluster().url(shared_db()); }

inline asio::awaitable<std::unique_ptr<Connection>> connect(std::string u = url()) {
  auto c = co_await Connection::open(u, Clock::now() + 10s);
  if (!c) throw std::runtime_error("connect failed: " + c.error().text());
  co_return std::move(*c);
}

inline PoolOptions options(std::string u = url()) {
  PoolOptions o;
  o.url = std::move(u);
  o.max_connections = 4;
  o.connect_timeout = 5s;
  return o;
}

// The same with at most `max_connections` connections.
inline PoolOptions options_of(std::uint32_t max_connections) {
  auto o = options();
  o.max_connections = max_connections;
  return o;
}

// Inside a coroutine returning awaitable<void>: fails the test and stops it when `r` is an error.
#define CO_REQUIRE(r)                                     \
  do {                                                    \
    if (!(r)) {                                           \
      ADD_FAILURE() << #r << ": " << (r).error().text();  \
      co_return;                                          \
    }                                                     \
  } while (0)

}  // namespace qv::pg::testing
