// g++ 12 with optimization (and more so with the sanitizers) reports Beast's parser
// internals, inlined into the coroutines below, as reading a boost::optional it has not
// set (-Wmaybe-uninitialized); they do not. Set before the includes so that the
// header code is covered.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "web/detail/arena.hpp"
#include "web/detail/peer_address.hpp"
#include "web/detail/response_head.hpp"
#include "web/detail/server_state.hpp"
#include "web/detail/text.hpp"
#include "web/error_document.hpp"
#include "web/request.hpp"

#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

namespace qv::web {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr std::size_t read_chunk = 16 * 1024;
// Bytes read and discarded while closing after an answer.
constexpr std::size_t max_linger_bytes = 8 * 1024 * 1024;


Method to_method(http::verb verb) noexcept {
  switch (verb) {
    case http::verb::get: return Method::get;
    case http::verb::head: return Method::head;
    case http::verb::post: return Method::post;
    case http::verb::put: return Method::put;
    case http::verb::delete_: return Method::delete_;
    case http::verb::patch: return Method::patch;
    case http::verb::options: return Method::options;
    default: return Method::other;
  }
}

}  // namespace

// The request being served: its parser and what has been done with its body.
class Exchange {
 public:
  enum class Body { unread, read, refused, failed };

  Exchange(Connection& connection, Parser& parser) : connection(connection), parser(parser) {
    const auto& request = parser.get();
    method = to_method(request.method());
    target = request.target();
    auto mark = target.find('?');
    path = target.substr(0, mark);
    if (mark != std::string_view::npos) query = target.substr(mark + 1);
    content_length = detail::content_length(parser);
    auto expect = request.find(http::field::expect);
    expect_continue = request.version() >= 11 && expect != request.end() &&
                      iequals(expect->value(), "100-continue") && !parser.is_done();
  }

  std::optional<std::string_view> header(std::string_view name) const noexcept {
    for (const auto& field : parser.get()) {
      if (iequals(field.name_string(), name)) return std::string_view(field.value());
    }
    return std::nullopt;
  }

  asio::awaitable<Input<std::string>> read_body();
  void watch_client(std::function<void()> gone) { connection.watch_client(std::move(gone)); }

  Connection& connection;
  Parser& parser;
  Method method = Method::other;
  std::string_view target;
  std::string_view path;
  std::string_view query;
  std::optional<std::uint64_t> content_length;
  Body body = Body::unread;
  bool expect_continue = false;  // the client waits for "100 Continue" before sending the body
};

asio::awaitable<Input<std::string>> Exchange::read_body() {
  if (body != Body::unread) co_return Refusal{500, "the request body was already read"};
  const std::uint64_t limit = connection.settings().body_limit;
  if (parser.is_done()) {
    body = Body::read;
    co_return std::move(parser.get().body());
  }
  if (content_length && *content_length > limit) {
    body = Body::refused;
    connection.must_close_ = true;
    co_return Refusal{413, fmt::format("the body of {} bytes is over the limit of {} bytes", *content_length, limit)};
  }
  if (expect_continue) {
    expect_continue = false;
    connection.phase_ = Connection::Phase::writing;
    bool sent = co_await connection.write("HTTP/1.1 100 Continue\r\n\r\n", {});
    connection.phase_ = Connection::Phase::handling;
    if (!sent) {
      body = Body::failed;
      connection.must_close_ = true;
      co_return Refusal{400, "the connection failed before the body was read"};
    }
  }
  parser.body_limit(limit);
  connection.phase_ = Connection::Phase::body;
  connection.set_timeout(connection.settings().body_timeout);
  error_code ec = co_await connection.parse(parser, false);
  connection.clear_deadline();
  connection.phase_ = Connection::Phase::handling;
  if (ec) {
    body = Body::failed;
    connection.must_close_ = true;
    if (ec == http::error::body_limit) {
      co_return Refusal{413, fmt::format("the body grows over the limit of {} bytes", limit)};
    }
    // A body that does not arrive in time is one that could not be read.
    if (connection.timed_out_) co_return Refusal{400, "the body was not received in time"};
    co_return Refusal{400, fmt::format("the body could not be read: {}", ec.message())};
  }
  body = Body::read;
  co_return std::move(parser.get().body());
}

// ---------------------------------------------------------------------------

void ServerState::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
}

void ServerState::remove(const Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.remove_if([connection](const auto& c) { return c.get() == connection; });
  closed_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ServerState::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<Connection>> ServerState::snapshot() const {
  std::lock_guard lock(mutex_);
  return {connections_.begin(), connections_.end()};
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ServerState> server, Socket socket)
    : server_(std::move(server)),
      executor_(socket.get_executor()),
      socket_(std::move(socket)),
      deadline_(executor_, [this] { on_deadline(); }) {
  error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);  // answers are first sent without waiting
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ = peer_network(remote.address());
  head_.reserve(512);
}

void Connection::close_socket() {
  error_code ec;
  socket_.close(ec);
}

void Connection::on_deadline() {
  timed_out_ = true;
  if (phase_ != Phase::head && phase_ != Phase::body) {
    close_socket();
    return;
  }
  // A head or a body is late: end the read but keep the socket, so that the client
  // learns why the request ends (the reader sees timed_out_).
  error_code ec;
  socket_.cancel(ec);
}

void Connection::on_drain() {
  if (phase_ == Phase::idle) close_socket();
}

void Connection::on_grace_end() {
  // An idle connection stays: its client may be sending a request on it right now.
  if (phase_ == Phase::head) close_socket();
}

void Connection::on_force() {
  forced_ = true;
  close_socket();
  cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  (void)self;  // held for the life of the connection's task
  try {
    bool first = true;
    while (co_await serve_one(first)) first = false;
  } catch (const std::exception&) {
    // Cancelled at the end of a shutdown, or out of memory: the connection ends.
  }
  deadline_.clear();
  close_socket();
  server_->remove(this);
}

asio::awaitable<error_code> Connection::parse(Parser& parser, bool head_only) {
  for (;;) {
    error_code ec = feed(parser, buffer_, head_only);
    if (ec != http::error::need_more) co_return ec;
    auto [read_ec, n] = co_await socket_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
    // The read may have completed just as the deadline passed: too late all the same.
    if (timed_out_) co_return asio::error::timed_out;
    if (read_ec) {
      if (read_ec == asio::error::eof) {
        parser.put_eof(ec);
        co_return ec ? ec : http::error::partial_message;
      }
      co_return read_ec;
    }
    buffer_.commit(n);
  }
}

std::size_t Connection::try_send(std::string_view head, std::string_view body, error_code& ec) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  std::size_t sent = socket_.send(buffers, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return ec ? 0 : sent;
}

asio::awaitable<bool> Connection::write(std::string_view head, std::string_view body) {
  // Most answers fit the socket's send buffer: send at once, and wait only for the rest.
  error_code ec;
  std::size_t sent = try_send(head, body, ec);
  if (ec) co_return false;
  if (sent == head.size() + body.size()) co_return true;
  co_return co_await write_rest(head, body, sent);
}

asio::awaitable<bool> Connection::write_rest(std::string_view head, std::string_view body, std::size_t sent) {
  if (sent < head.size()) {
    head.remove_prefix(sent);
  } else {
    body.remove_prefix(sent - head.size());
    head = {};
  }
  set_timeout(settings().write_timeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  clear_deadline();
  co_return !ec;
}

asio::awaitable<void> Connection::linger_close() {
  phase_ = Phase::closing;
  error_code ec;
  // Closing a socket with unread input resets the connection, and the client may lose
  // the answer it has not read yet. When input is left (or may still come: an unread
  // body), half-close and read what the client still sends, for a bounded time.
  if (buffer_.size() == 0 && socket_.available(ec) == 0 && !ec && !must_close_) co_return;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  set_timeout(settings().linger);
  std::size_t total = 0;
  std::array<char, 4096> scratch;
  while (total < max_linger_bytes) {
    auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
    if (read_ec) break;
    total += n;
  }
  clear_deadline();
}

asio::awaitable<bool> Connection::answer_and_close(unsigned status) {
  must_close_ = true;  // what follows the refused head is unread
  if (auto* observer = server_->observer.get()) observer->refused_head(status);
  auto doc = error_document(status, false);
  head_.clear();
  serialize_head(head_, ResponseHead{status, doc.content_type, doc.body.size(), ConnectionHeader::close,
                                     settings().ident, {}});
  phase_ = Phase::writing;
  if (co_await write(head_, doc.body)) co_await linger_close();
  co_return false;
}

// One request, in named steps; each step that ends the connection has already done what
// ending it takes (an answer, a lingering close). True when the next request may follow.
asio::awaitable<bool> Connection::serve_one(bool first) {
  if (!co_await await_request(first)) co_return false;
  if (!co_await read_head()) co_return false;
  const auto started = Clock::now();
  Exchange exchange(*this, *parser_);
  Response response = co_await run_handler(exchange);
  // A client that went away while its request was handled is not answered.
  if (client_gone_) co_return false;
  if (forced_) {
    // Nothing the handler did after the cut can reach the client.
    QV_WARN("web", "{} {} was cut off by the shutdown before it was answered", parser_->get().method_string(),
            log::Caller{exchange.path});
    co_return false;
  }
  const Answer answer = make_answer(exchange, response);
  const bool sent = co_await send_answer(answer);
  if (auto* observer = server_->observer.get()) observer->answered(route_, answer.status, Clock::now() - started);
  if (!sent) co_return false;
  co_return co_await skip_unread_body(answer);
}

// Waits for the request to begin: the keep-alive idle time, or the head deadline for the
// first request of the connection.
// During a shutdown a request that comes is served too (and its answer closes the
// connection): a client that sends on a kept-alive connection cannot know that the
// service is going.
asio::awaitable<bool> Connection::await_request(bool first) {
  if (buffer_.size() != 0) co_return true;  // pipelined behind the previous one
  phase_ = Phase::idle;
  set_timeout(first ? settings().head_timeout : settings().keep_alive);
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
  // A shutdown may have closed the idle connection while the bytes were on their way.
  if (ec || !socket_.is_open()) co_return false;
  buffer_.commit(n);
  co_return true;
}

// The head, within the head deadline from its first byte, and its checks.
asio::awaitable<bool> Connection::read_head() {
  phase_ = Phase::head;
  parser_.reset();
  arena_.reset();  // nothing of the previous request's head is left
  // The parser lives in the connection, not in a frame, which stays small enough to be
  // recycled from request to request.
  parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena_)));
  parser_->header_limit(static_cast<std::uint32_t>(settings().header_limit));
  // No limit while reading the head; the body's limit is applied when the body is read.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec = feed(*parser_, buffer_, true);  // usually the whole head is in already
  if (ec == http::error::need_more) {
    set_timeout(settings().head_timeout);
    ec = co_await parse(*parser_, true);
  }
  clear_deadline();
  if (ec) {
    // A client that began a request and did not finish its head in time is told so.
    if (timed_out_ && !forced_ && socket_.is_open()) co_return co_await answer_and_close(408);
    if (timed_out_ || forced_ || ec == http::error::partial_message || ec == asio::error::eof) co_return false;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return false;
    std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    co_return co_await answer_and_close(refused_head_status(ec, unparsed));
  }
  if (unsigned status = refused_head_status(*parser_); status != 0) co_return co_await answer_and_close(status);
  co_return true;
}

// The route's handler, or 404; a handler that throws answers 500.
asio::awaitable<Response> Connection::run_handler(Exchange& exchange) {
  phase_ = Phase::handling;
  must_close_ = false;
  const auto found = server_->router.lookup(exchange.method, exchange.path);
  const Handler* handler = found.handler;
  route_ = handler == nullptr ? RequestObserver::no_route : found.index;
  if (handler == nullptr) co_return Response::of(404);
  Request request(exchange);
  client_gone_ = false;
  Response response = Response::of(500);
  try {
    response = co_await (*handler)(request);
  } catch (const std::exception& e) {
    if (!forced_) {
      QV_ERROR("web", "handler of {} {} failed: {}", parser_->get().method_string(), log::Caller{exchange.path},
               e.what());
    }
  }
  end_client_watch();
  co_return response;
}

void Connection::watch_client(std::function<void()> gone) {
  gone_ = std::move(gone);
  if (!gone_) {
    end_client_watch();
    return;
  }
  // Only with the request read to its end and nothing behind it: then any input is the
  // client's next request or its end of file.
  if (watching_ || client_gone_ || !parser_ || !parser_->is_done() || buffer_.size() != 0) return;
  watching_ = true;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this(), watch = watch_](const error_code& ec) {
    self->on_client_input(watch, ec);
  });
}

void Connection::end_client_watch() {
  gone_ = nullptr;
  if (!watching_) return;
  // The wait is the only operation on the socket while a handler works.
  ++watch_;
  watching_ = false;
  error_code ec;
  socket_.cancel(ec);
}

void Connection::on_client_input(std::uint64_t watch, const error_code& ec) {
  if (watch != watch_) return;  // ended meanwhile
  watching_ = false;
  if (!gone_) return;
  bool gone = false;
  if (ec) {
    gone = ec != asio::error::operation_aborted;
  } else {
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) gone = true;  // end of file
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone = true;
    else if (n < 0) {
      watch_client(std::move(gone_));  // nothing after all: wait again
      return;
    }
    // Else the client sent more (its next request): it is still there; stop watching.
  }
  if (!gone) {
    gone_ = nullptr;
    return;
  }
  client_gone_ = true;
  auto call = std::move(gone_);
  gone_ = nullptr;
  call();
}

// What goes out: the checked response, the error document for a bare error status, and
// whether the connection stays open.
Connection::Answer Connection::make_answer(const Exchange& exchange, Response& response) {
  if (response.status < 200 || response.status > 599) {
    QV_ERROR("web", "handler of {} {} answered the invalid status {}", parser_->get().method_string(),
             log::Caller{exchange.path}, response.status);
    response = Response::of(500);
  }
  if (!valid_header_value(response.content_type)) {
    QV_ERROR("web", "handler of {} {} answered an invalid content type", parser_->get().method_string(),
             log::Caller{exchange.path});
    response = Response::of(500);
  }
  for (const auto& h : response.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      QV_ERROR("web", "handler of {} {} answered an invalid header field", parser_->get().method_string(),
               log::Caller{exchange.path});
      response = Response::of(500);
      break;
    }
  }
  Answer a;
  a.status = response.status;
  a.content_type = response.content_type;
  a.body = response.body;
  if (response.status >= 400 && a.body.empty()) {
    auto accept = exchange.header("Accept");
    auto doc = error_document(response.status, accept && prefers_json(*accept));
    a.content_type = doc.content_type;
    a.body = doc.body;
  }
  a.bodiless = response.status == 204 || response.status == 304;
  if (a.bodiless) {
    a.content_type = {};
    a.body = {};
  }
  // Keep the connection only when the next request can be found: the body was read,
  // or it is small, announced by length and not awaited by a waiting client.
  a.body_pending = !parser_->is_done();
  const bool drain = a.body_pending && exchange.body == Exchange::Body::unread && !exchange.expect_continue &&
                     !parser_->chunked() && exchange.content_length.value_or(0) <= settings().drain_limit;
  if (a.body_pending && !drain) must_close_ = true;
  a.keep = parser_->get().keep_alive() && settings().keep_alive.count() > 0 &&
           !server_->draining.load(std::memory_order_relaxed) && !must_close_ && (!a.body_pending || drain);
  a.head_only = exchange.method == Method::head;
  a.extra = response.headers;
  return a;
}

// The head and the body, sent at once when the socket takes them.
asio::awaitable<bool> Connection::send_answer(const Answer& a) {
  ResponseHead head{a.status, a.content_type, a.bodiless ? std::nullopt : std::optional<std::uint64_t>(a.body.size()),
                    !a.keep ? ConnectionHeader::close
                            : (parser_->get().version() < 11 ? ConnectionHeader::keep_alive : ConnectionHeader::none),
                    settings().ident, a.extra};
  head_.clear();
  serialize_head(head_, head);
  const std::string_view body = a.head_only ? std::string_view() : a.body;
  phase_ = Phase::writing;
  error_code send_ec;
  const std::size_t sent = try_send(head_, body, send_ec);
  if (send_ec) co_return false;
  if (sent < head_.size() + body.size() && !co_await write_rest(head_, body, sent)) co_return false;
  co_return true;
}

// After the answer: close, or read past a body the handler left unread to reach the
// next request.
asio::awaitable<bool> Connection::skip_unread_body(const Answer& a) {
  if (!a.keep) {
    co_await linger_close();
    co_return false;
  }
  if (!a.body_pending) co_return true;
  phase_ = Phase::body;
  set_timeout(settings().body_timeout);
  parser_->body_limit(settings().drain_limit);
  error_code ec = co_await parse(*parser_, false);
  clear_deadline();
  co_return !ec;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Request forwards to the exchange it belongs to.

Method Request::method() const noexcept { return exchange_->method; }
std::string_view Request::method_name() const noexcept { return exchange_->parser.get().method_string(); }
std::string_view Request::target() const noexcept { return exchange_->target; }
std::string_view Request::path() const noexcept { return exchange_->path; }
std::string_view Request::query() const noexcept { return exchange_->query; }
unsigned Request::version() const noexcept { return exchange_->parser.get().version(); }

std::optional<std::string_view> Request::header(std::string_view name) const noexcept {
  return exchange_->header(name);
}

const std::optional<IpNetwork>& Request::peer() const noexcept { return exchange_->connection.peer(); }

bool Request::cut_off() const noexcept { return exchange_->connection.forced(); }

std::optional<std::uint64_t> Request::content_length() const noexcept { return exchange_->content_length; }

boost::asio::awaitable<Input<std::string>> Request::read_body() { return exchange_->read_body(); }

void Request::on_client_gone(std::function<void()> gone) { exchange_->watch_client(std::move(gone)); }

}  // namespace qv::web
