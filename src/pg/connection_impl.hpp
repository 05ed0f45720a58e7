#pragma once
// Private state of a Connection (only the pg sources include this).

#include "pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <libpq-fe.h>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::pg {

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(const boost::asio::any_io_executor& ex, ConnectionOptions options);
  ~Impl();

  // Makes `socket` the descriptor libpq uses now (libpq may switch sockets while it
  // connects); compared by identity, not by number, since a number can be reused.
  result<void> sync_socket();

  // Deadlines. One timer per connection watches the call in flight: armed when a call
  // begins and none is armed, it re-arms itself to the current call's deadline when it
  // fires early and lapses when no call is in flight, so a busy connection touches it
  // about once per query_timeout rather than on every wait. When a call's deadline has
  // passed it sets `expired` and cancels the socket's pending wait.
  void watch(Clock::time_point deadline);  // a call with this deadline begins
  void unwatch();                          // the call has ended
  static void on_watchdog(const std::weak_ptr<Impl>& self, const boost::system::error_code& ec);
  struct Watch {  // watch() for a scope
    Watch(Impl& i, Clock::time_point deadline) : impl(i) { impl.watch(deadline); }
    ~Watch() { impl.unwatch(); }
    Impl& impl;
  };

  // Waiting until the socket is ready: an operation to co_await, giving a tuple of the
  // error code (operation_aborted when cancelled; check `expired` for the deadline).
  auto wait(boost::asio::posix::descriptor_base::wait_type type);
  // The wait's outcome, with a passed deadline as error::timed_out.
  boost::system::error_code waited(const boost::system::error_code& ec) const;

  boost::asio::awaitable<result<void>> exchange(std::span<Step> steps, Clock::time_point deadline,
                                                bool unnamed);

  // Marks the connection unusable and returns the error to report.
  Error fail(Error e);
  Error fail_wait(const boost::system::error_code& ec);
  Error closed_error() const;

  PGconn* conn = nullptr;
  boost::asio::posix::stream_descriptor socket;
  boost::asio::steady_timer watchdog;
  std::mutex watch_mutex;  // guards the fields below, the watchdog and the socket's (re)assignment
  bool watch_armed = false;
  Clock::time_point watch_deadline = Clock::time_point::max();
  std::atomic<bool> expired{false};
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  ConnectionOptions options;
  Stats stats;
  Oid citext = 0;
  bool broken = false;
  bool busy = false;             // an exchange is in flight
  bool in_transaction = false;   // a Transaction object is alive
  std::string broken_reason;

  // Prepared statements: text + '\0' + parameter type OIDs -> statement name.
  std::unordered_map<std::string, std::string> prepared;
  std::uint64_t next_statement = 0;
  std::string key;  // reused lookup buffer

  struct Sent {
    std::size_t step;
    bool prepare;
    const std::string* key;  // cache entry made by this exchange's prepare
  };
  std::vector<Sent> sent;  // reused per exchange
  std::vector<const char*> values;
  std::vector<int> formats;
};

inline auto Connection::Impl::wait(boost::asio::posix::descriptor_base::wait_type type) {
  auto token = boost::asio::as_tuple(boost::asio::deferred);
  return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, type](auto handler) {
        // Once registered, the wait may complete on another thread, and its caller go on and
        // drop both its coroutine frame (where this function object lives) and the
        // connection before this returns: after async_wait, only locals are touched.
        auto self = shared_from_this();
        self->socket.async_wait(type, std::move(handler));
        // The watchdog may have fired before the wait was registered.
        if (self->expired) {
          std::lock_guard lock(self->watch_mutex);
          boost::system::error_code ignored;
          self->socket.cancel(ignored);
        }
      },
      token);
}

}  // namespace qv::pg
