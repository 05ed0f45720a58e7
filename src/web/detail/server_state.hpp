#pragma once
// Shared state of a running service and the connections it serves (internal).

#include "core/watchdog.hpp"
#include "web/detail/arena.hpp"
#include "web/detail/head.hpp"
#include "web/observer.hpp"
#include "web/router.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::web::detail {

struct HttpSettings {
  std::optional<std::string> ident;
  std::uint64_t body_limit = 1 << 20;
  std::chrono::milliseconds keep_alive{5000};  // zero: one request per connection
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds linger{2000};
  std::size_t header_limit = 16 * 1024;
  std::uint64_t drain_limit = 64 * 1024;
};

class Connection;
class Exchange;

class ServerState {
 public:
  ServerState(Router router, HttpSettings settings, std::shared_ptr<RequestObserver> observer = nullptr)
      : router(std::move(router)), settings(std::move(settings)), observer(std::move(observer)) {}

  const Router router;
  const HttpSettings settings;
  // Told of every answer (may be null).
  const std::shared_ptr<RequestObserver> observer;
  // Set when a shutdown begins: every response closes its connection.
  std::atomic<bool> draining{false};

  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  std::size_t connections() const;
  // Connections closed since the start.
  std::uint64_t closed() const noexcept { return closed_.load(std::memory_order_relaxed); }
  std::vector<std::shared_ptr<Connection>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> closed_{0};
};

// One accepted TCP connection and its request loop. Everything but the constructor
// runs on the connection's event loop, which has a single thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;
  enum class Phase { idle, head, handling, body, writing, closing };

  Connection(std::shared_ptr<ServerState> server, Socket socket);

  const Socket::executor_type& executor() { return executor_; }
  boost::asio::cancellation_slot cancel_slot() { return cancel_.slot(); }
  const std::optional<IpNetwork>& peer() const noexcept { return peer_; }
  // True once the end of a shutdown has closed the connection and cancelled its handler.
  bool forced() const noexcept { return forced_; }

  // The connection task: serves requests until the connection ends. `self` is this
  // connection; the task keeps it alive.
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> self);

  // Shutdown steps (post them to executor()).
  void on_drain();      // an idle connection closes now (the operators' listener's shutdown)
  void on_grace_end();  // grace is over: a connection still reading a request head closes
  void on_force();      // mercy is over: close and cancel whatever runs

 private:
  friend class Exchange;

  // The deadline in force passed (see set_deadline).
  void on_deadline();
  // While a handler works: `gone` runs when the client closes or the connection fails
  // (see Request::on_client_gone); an empty function ends the watch.
  void watch_client(std::function<void()> gone);
  void end_client_watch();
  void on_client_input(std::uint64_t watch, const boost::system::error_code& ec);
  // The steps of one request (see serve_one).
  struct Answer {
    unsigned status = 200;
    std::string_view content_type;
    std::string_view body;  // the response's, or an error document (static storage)
    bool bodiless = false;      // 204, 304
    bool head_only = false;     // a HEAD request: the head alone goes out
    bool body_pending = false;  // the handler left (part of) the request body unread
    bool keep = false;          // the connection stays open for the next request
    std::span<const Header> extra;  // the handler's own header fields
  };
  boost::asio::awaitable<bool> serve_one(bool first);
  boost::asio::awaitable<bool> await_request(bool first);
  boost::asio::awaitable<bool> read_head();
  boost::asio::awaitable<Response> run_handler(Exchange& exchange);
  Answer make_answer(const Exchange& exchange, Response& response);
  boost::asio::awaitable<bool> send_answer(const Answer& answer);
  boost::asio::awaitable<bool> skip_unread_body(const Answer& answer);
  // Parses until the head (or the message) is complete, reading as needed.
  boost::asio::awaitable<boost::system::error_code> parse(Parser& parser, bool head_only);
  // Sends what the socket takes without waiting; the bytes sent.
  std::size_t try_send(std::string_view head, std::string_view body, boost::system::error_code& ec);
  boost::asio::awaitable<bool> write(std::string_view head, std::string_view body);
  boost::asio::awaitable<bool> write_rest(std::string_view head, std::string_view body, std::size_t sent);
  boost::asio::awaitable<void> linger_close();
  boost::asio::awaitable<bool> answer_and_close(unsigned status);

  // Read through a call each time: g++ 12 mis-compiles a reference to them held in a
  // coroutine frame when optimizing.
  const HttpSettings& settings() const noexcept { return server_->settings; }
  // One deadline at a time: for the idle wait, the head, the body or the answer.
  void set_deadline(Clock::time_point deadline) { deadline_.set(deadline); }
  void set_timeout(std::chrono::milliseconds timeout) { set_deadline(Clock::now() + timeout); }
  void clear_deadline() { set_deadline(Clock::time_point::max()); }
  void close_socket();

  std::shared_ptr<ServerState> server_;
  Socket::executor_type executor_;
  Socket socket_;
  boost::asio::cancellation_signal cancel_;
  Watchdog deadline_;
  Phase phase_ = Phase::idle;
  // A deadline passed: an idle or writing connection was closed; a read of a head or a
  // body was cancelled, so that the client can still be told.
  bool timed_out_ = false;
  bool forced_ = false;
  bool must_close_ = false;  // the rest of the input cannot be trusted: close after this answer
  // The client-gone watch of the handler at work (see watch_client).
  std::function<void()> gone_;
  std::uint64_t watch_ = 0;  // the watch in force; a completion of an older one is ignored
  bool watching_ = false;    // a readiness wait is pending
  bool client_gone_ = false; // the client closed while its request was handled
  std::size_t route_ = RequestObserver::no_route;  // of the request being served
  boost::beast::flat_buffer buffer_;
  HeadArena arena_;
  std::optional<Parser> parser_;  // the request being served
  std::string head_;
  std::optional<IpNetwork> peer_;
};

}  // namespace qv::web::detail
