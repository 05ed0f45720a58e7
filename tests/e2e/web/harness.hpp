#pragma once
// End-to-end helpers: a spawned server process whose output is watched, and requests
// for the raw HTTP/1.1 client.

#include "child.hpp"
#include "http_client.hpp"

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

// A request with the usual Host header.
std::string get(std::string_view target, std::string_view extra_headers = {});

}  // namespace qv::test
