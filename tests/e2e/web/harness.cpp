/*
 * Starts the web test server as a child process, waits until its output announces the listening
 * address and reads the port from that line; a plain GET request builder completes it.
 */
#include "harness.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace qv::test {

TestServer::TestServer(std::vector<std::string> options) {
  std::vector<std::string> argv{WEB_TEST_SERVER};
  bool has_port = false;
  for (auto& o : options) {
    if (o.rfind("--port=", 0) == 0) has_port = true;
    argv.push_back(std::move(o));
  }
  if (!has_port) argv.push_back("--port=0");
  child_ = std::make_unique<Child>(argv);
  const std::string marker = "listening on http://";
  if (!child_->wait_for_output(marker)) {
    throw std::runtime_error("the test server did not announce itself: " + child_->out() + child_->err());
  }
  auto out = child_->out();
  auto at = out.find(marker) + marker.size();
  auto line_end = out.find('\n', at);
  auto colon = out.rfind(':', line_end);
  port_ = std::stoi(out.substr(colon + 1, line_end - colon - 1));
}

std::string get(std::string_view target, std::string_view extra_headers) {
  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: test\r\n";
  request += extra_headers;
  request += "\r\n";
  return request;
}

}  // namespace qv::test
