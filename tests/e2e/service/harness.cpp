#include "harness.hpp"

#include "process.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

// ---------------------------------------------------------------------------------------
// Service

Service::Service(const std::string& pool_table, std::map<std::string, std::string> env, bool close_stdout)
    : dir_(temp_dir()) {
  env["APP_DATABASES"] = "{ban_db = {" + pool_table + "}}";
  env.emplace("APP_PORT", "0");
  env.emplace("APP_ADDRESS", "127.0.0.1");
  env.emplace("APP_CONFIG", "");
  env.emplace("APP_PROFILE", "release");
  env.emplace("APP_ADMIN_ADDRESS", "127.0.0.1:0");
  const bool admin = !env["APP_ADMIN_ADDRESS"].empty();
  child_ = std::make_unique<Child>(std::vector<std::string>{server_binary(), "serve"}, env, dir_, close_stdout);
  const std::string marker = "listening on http://127.0.0.1:";
  const std::string admin_marker = "serving operators' endpoints on http://127.0.0.1:";
  const std::string& last = admin ? admin_marker : marker;
  const bool started = close_stdout ? child_->wait_for_error(last, 30s) : child_->wait_for_output(last, 30s);
  if (!started) throw std::runtime_error("the service did not start:\n" + child_->out() + child_->err());
  auto out = close_stdout ? child_->err() : child_->out();
  auto port_after = [&](const std::string& text) {
    auto at = out.find(text) + text.size();
    seen_ = std::max(seen_, out.find('\n', at) + 1);
    return std::stoi(out.substr(at, out.find('\n', at) - at));
  };
  port_ = port_after(marker);
  if (admin) admin_port_ = port_after(admin_marker);
}

Service::~Service() {
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> Service::new_lines(std::size_t at_least) {
  if (at_least > 0) child_->wait_for_lines(seen_, at_least, 15s);
  auto out = child_->out();
  auto end = out.rfind('\n');
  if (end == std::string::npos || end + 1 <= seen_) return {};
  auto lines = lines_of(out.substr(seen_, end + 1 - seen_));
  seen_ = end + 1;
  return lines;
}

// ---------------------------------------------------------------------------------------
// HTTP

std::string Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

std::string request_text(const std::string& method, const std::string& target, const Caller& caller,
                         const std::optional<std::string>& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: quorvane.test\r\nConnection: close\r\n";
  if (!caller.verify.empty()) r += "X-ssl-client-verify: " + caller.verify + "\r\n";
  if (!caller.dn.empty()) r += "X-ssl-client-s-dn: " + caller.dn + "\r\n";
  if (!caller.forwarded_for.empty()) r += "X-Forwarded-For: " + caller.forwarded_for + "\r\n";
  r += caller.raw_headers;
  if (body) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

}  // namespace

int http_send(int port, const std::string& method, const std::string& target, const Caller& caller,
              const std::optional<std::string>& body) {
  return send_raw(port, request_text(method, target, caller, body));
}

int send_raw(int port, const std::string& data) {
  int fd = connect_to(port);
  std::string_view rest(data);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send failed");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

Response read_response(int fd, bool head) {
  // The server closes the connection after the answer ("Connection: close").
  std::string raw;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 30'000);
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Response r;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);  // empty for HEAD: nothing follows the head
  auto length = r.header("content-length");
  if (!head && !length.empty() && r.header("transfer-encoding").empty()) {
    r.body = r.body.substr(0, std::stoul(length));
  }
  return r;
}

Response http(int port, const std::string& method, const std::string& target, const Caller& caller,
              const std::optional<std::string>& body) {
  return read_response(http_send(port, method, target, caller, body), method == "HEAD");
}

// ---------------------------------------------------------------------------------------
// Log lines and files

std::string untimed(const std::string& line) {
  // "[" + "%Y-%m-%d %H:%M:%S" + " " ...
  auto digit = [&](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
  bool ok = line.size() > 21 && line[0] == '[' && line[5] == '-' && line[8] == '-' && line[11] == ' ' &&
            line[14] == ':' && line[17] == ':' && line[20] == ' ';
  for (std::size_t i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19}) ok = ok && digit(i);
  return ok ? line.substr(21) : "?" + line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/qv-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

RefusingPort::RefusingPort() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot reserve a port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);  // bound, never listening: connections are refused
}

RefusingPort::~RefusingPort() { ::close(fd); }

}  // namespace qv::test
