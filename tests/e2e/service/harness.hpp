#pragma once
// The built service as a child process, requests to it as the proxy sends them, and
// the log lines it writes.

#include "child.hpp"
#include "http_client.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qv::test {

using namespace std::chrono_literals;

// `quorvane-server serve` on a port of its choosing, with the pool's settings given as
// the APP_DATABASES table (e.g. `url = "...", connect_timeout = 1`); no configuration file.
// Its operators' listener is on a port of its choosing too, unless `env` says otherwise.
// With `close_stdout` it starts with standard output closed (its records then reach
// standard error as reports of failed writes).
class Service {
 public:
  explicit Service(const std::string& pool_table, std::map<std::string, std::string> env = {},
                   bool close_stdout = false);
  ~Service();
  int port() const { return port_; }
  // The operators' listener's port (0 when APP_ADMIN_ADDRESS turned it off).
  int admin_port() const { return admin_port_; }
  Child& process() { return *child_; }
  // The log lines written since the last call, once there are at least `at_least` of
  // them (records may reach the pipe after the answer that follows them), or those
  // there are after 15 s.
  std::vector<std::string> new_lines(std::size_t at_least = 0);

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  int admin_port_ = 0;
  std::size_t seen_ = 0;
};

using Response = HttpResponse;

// Identity headers as the proxy sends them.
struct Caller {
  std::string dn;              // X-ssl-client-s-dn (omitted when empty)
  std::string forwarded_for;   // X-Forwarded-For (omitted when empty)
  std::string verify = "SUCCESS";  // X-ssl-client-verify (omitted when empty)
  std::string raw_headers = {};    // further header lines, each ending in CRLF
};

// One request on a new connection ("Connection: close"); the whole answer (status 0
// when none came within a minute).
Response http(int port, const std::string& method, const std::string& target, const Caller& caller,
              const std::optional<std::string>& body = std::nullopt);

// Sends one request and returns the connection without reading (for requests that are
// meant to be in flight); read_response() reads the answer later.
Client http_send(int port, const std::string& method, const std::string& target, const Caller& caller,
                 const std::optional<std::string>& body = std::nullopt);
// The answer on `client` (status 0 when the connection ended or stayed silent for a minute).
Response read_response(Client& client, bool head = false);
// Connects and sends `data` as it is.
Client send_raw(int port, const std::string& data);

// A log line without its time stamp: "[2024-01-02 03:04:05 INFO auth] x" -> "INFO auth] x".
// Lines not in the log format are returned with "?" in front.
std::string untimed(const std::string& line);
// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text);

// A fresh temporary directory.
std::string temp_dir();
void write_file(const std::string& path, const std::string& text);

// A TCP port on 127.0.0.1 that refuses connections while the returned socket stays open.
struct RefusingPort {
  RefusingPort();
  ~RefusingPort();
  int fd = -1;
  int port = 0;
};

}  // namespace qv::test
