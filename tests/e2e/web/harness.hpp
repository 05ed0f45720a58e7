#pragma once
// End-to-end helpers: a spawned server process whose output is watched, and a raw
// HTTP/1.1 client over a TCP socket.

#include "child.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qv::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The web test server, started with the given options; port() is the port it announced.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> options = {});
  int port() const { return port_; }
  Child& process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(int port, const char* address = "127.0.0.1", int receive_buffer = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends everything; false when the connection refuses more (closed or reset).
  bool send(std::string_view data);
  void shutdown_send();
  // Reads one response; nullopt when the connection ends or stays silent for `timeout`.
  std::optional<HttpResponse> read_response(bool head_request = false, Millis timeout = 10s);
  // True when the server closes (or resets) the connection within `timeout`; data that
  // arrives meanwhile is discarded.
  bool closed_within(Millis timeout);
  // Reads until the connection ends; the bytes received (including buffered ones).
  std::size_t drain_until_closed(Millis timeout);
  int fd() const { return fd_; }

 private:
  // Reads more into buffer_; false on end of stream, error or timeout.
  bool fill(Millis timeout);
  int fd_ = -1;
  std::string buffer_;
};

// A request with the usual Host header.
std::string get(std::string_view target, std::string_view extra_headers = {});

}  // namespace qv::test
