/*
 * A small blocking HTTP/1.1 client over one TCP connection, built so that reads obey a deadline.
 * Received bytes collect in `buffer_`, from which read_response cuts one response at a time and
 * leaves the rest for the next call. The functions that wait for the peer to close bypass that
 * buffer and discard what arrives, so no response can be read after them.
 */
#include "http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameters.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Time left until `until`, never negative.
Millis left_until(std::chrono::steady_clock::time_point until) {
  // The clamp matters because poll takes a negative timeout as "wait forever".
  return std::max(Millis(0), std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal headers wins.
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

Client::Client(int port, const char* address, int receive_buffer) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const int family = std::strchr(address, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Set before connect, because the TCP window scale is settled during the handshake. Zero or less
  // keeps the system default.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval send_timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // close may overwrite errno, so it is saved for the message. The destructor does not run when
    // a constructor throws, so the socket is closed here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
  }
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
// Unread bytes move along with their socket.
Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool Client::socket_readable_within(Millis timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // poll also reports a hangup or error, so true can mean end of stream rather than data.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Bytes already in `buffer_` are invisible to poll and must be checked first.
bool Client::readable_within(Millis timeout) const { return !buffer_.empty() || socket_readable_within(timeout); }

bool Client::fill(Millis timeout) {
  // False covers timeout, end of stream and receive errors alike.
  if (!socket_readable_within(timeout)) return false;
  char chunk[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> Client::read_response(bool head_request, Millis timeout) {
  // One deadline spans head and body; each fill gets only the time left.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left_until(until))) return std::nullopt;
  }
  HttpResponse response;
  std::string_view head(buffer_.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The prefix takes 9 characters and the status code 3, hence at least 12: "HTTP/1.1 200" gives
  // 200.
  if (status_line.substr(0, 9) != "HTTP/1.1 " || status_line.size() < 12) return std::nullopt;
  response.status = std::stoi(std::string(status_line.substr(9, 3)));
  // `head` stops before the blank line, so the last header has no line end; `line_end` becomes
  // npos and the loop finishes after storing it.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // `head` and its slices point into `buffer_`, so this must follow the copying of the headers.
  // The 4 covers the blank line's "\r\n\r\n".
  buffer_.erase(0, end + 4);
  std::size_t length = 0;
  // A reply to HEAD may announce a length but carries no body. Without Content-Length the body
  // stays empty and any further bytes remain buffered.
  if (auto cl = response.header("Content-Length"); cl && !head_request) length = std::stoul(*cl);
  while (buffer_.size() < length) {
    if (!fill(left_until(until))) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

bool Client::discard_until_closed(Millis timeout, std::size_t& received) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = left_until(until);
    // Checking the time on each round stops a peer that keeps sending from outlasting the
    // deadline.
    if (left.count() == 0 || !socket_readable_within(left)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a receive error, such as a reset, both count as closed.
    if (n <= 0) return true;
    received += static_cast<std::size_t>(n);
  }
}

bool Client::closed_within(Millis timeout) {
  buffer_.clear();
  std::size_t received = 0;
  return discard_until_closed(timeout, received);
}

std::size_t Client::drain_until_closed(Millis timeout) {
  // Bytes buffered earlier count too. The total is returned whether the peer closed or time ran
  // out.
  std::size_t total = buffer_.size();
  buffer_.clear();
  discard_until_closed(timeout, total);
  return total;
}

}  // namespace qv::test
