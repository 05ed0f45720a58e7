#pragma once
// Running coroutines to completion in tests, and the shared test cluster.

#include "pg/connection.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg_cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv::pg::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine made by `make` on a fresh io_context with `threads` threads and
// returns its value; exceptions are rethrown here.
template <class Make>
auto run(Make make, int threads = 1) {
  using T = typename decltype(make())::value_type;
  asio::io_context io;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) { failure = e; });
  } else {
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
    });
  }
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// An address or network in text form ("192.0.2.7/24", "2001:db8::1").
inline IpNetwork net(const std::string& text) {
  IpNetwork n;
  auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  bool v6 = addr.find(':') != std::string::npos;
  n.family = v6 ? IpNetwork::Family::v6 : IpNetwork::Family::v4;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), n.bytes.data()) != 1) {
    throw std::runtime_error("bad test address " + text);
  }
  n.prefix = std::uint8_t(slash == std::string::npos ? (v6 ? 128 : 32) : std::stoi(text.substr(slash + 1)));
  return n;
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

// Inside a coroutine returning awaitable<void>: fails the test and stops it when `r` is an error.
#define CO_REQUIRE(r)                                     \
  do {                                                    \
    if (!(r)) {                                           \
      ADD_FAILURE() << #r << ": " << (r).error().text();  \
      co_return;                                          \
    }                                                     \
  } while (0)

}  // namespace qv::pg::testing
