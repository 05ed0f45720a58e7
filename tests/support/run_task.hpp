#pragma once
// Running a coroutine to its end from a test's thread, and networks written as text.

#include "core/ip_network.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv::test {

// Runs `task` on `io` from this thread until the task has finished -- not until `io` runs
// out of work, which a timer kept armed after the task (a connection's deadline) would
// put off -- and returns its value; an exception it ended with is thrown here.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  io.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
  }
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("the task's event loop stopped before the task ended");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// An address or network in text form, host bits kept ("192.0.2.7/24", "2001:db8::1");
// text that is neither throws.
inline IpNetwork net(std::string_view text) {
  auto n = IpNetwork::parse(text);
  if (!n) throw std::invalid_argument("not a network: " + std::string(text));
  return *n;
}

}  // namespace qv::test
