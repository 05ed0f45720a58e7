#pragma once
// A raw HTTP/1.1 client over one TCP connection: what it sends is written as given, and
// answers are read with Content-Length framing, each read bounded by a deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct HttpResponse {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// One connection to a local port; closed by the destructor.
class Client {
 public:
  // Connects at once (throws std::runtime_error when refused). `receive_buffer` > 0 sets
  // SO_RCVBUF before connecting.
  explicit Client(int port, const char* address = "127.0.0.1", int receive_buffer = 0);
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends everything; false when the connection refuses more (closed or reset).
  bool send(std::string_view data);
  void shutdown_send();
  // Reads one response; nullopt when the connection ends or stays silent for `timeout`.
  std::optional<HttpResponse> read_response(bool head_request = false, Millis timeout = 10s);
  // True when something (an answer, or the end of the connection) can be read within
  // `timeout`; nothing is consumed.
  bool readable_within(Millis timeout) const;
  // True when the server closes (or resets) the connection within `timeout`; data that
  // arrives meanwhile is discarded.
  bool closed_within(Millis timeout);
  // Reads until the connection ends; the bytes received (including buffered ones).
  std::size_t drain_until_closed(Millis timeout);
  int fd() const { return fd_; }

 private:
  bool socket_readable_within(Millis timeout) const;
  // Reads and discards until the connection ends (true) or `timeout` passes (false),
  // adding the bytes read to `received`.
  bool discard_until_closed(Millis timeout, std::size_t& received);
  // Reads more into buffer_; false on end of stream, error or timeout.
  bool fill(Millis timeout);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace qv::test
