/*
 * Starts the built service as a child process, talks to it over plain HTTP the way the proxy
 * would, and hands its log back in pieces. A Service launches the child in a fresh directory,
 * learns the listening ports from the log lines the child prints, and keeps in seen_ how far into
 * that output the caller has been served. Requests are assembled as text and sent on a new
 * connection each, so a test can read the answer at once or hold the Client and read it later. The
 * remaining helpers deal with log text, temporary files and a port that refuses connections.
 */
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
  // Assigned, so the pool table wins over an entry in env; the emplace calls below only fill in
  // keys the caller left out.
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
  // The operators' line is awaited as the last one when that listener is on, because the code
  // below looks up both ports in a single copy of the output.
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
  // The child goes before the directory it was given. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> Service::new_lines(std::size_t at_least) {
  if (at_least > 0) child_->wait_for_lines(seen_, at_least, 15s);
  auto out = child_->out();
  // Only finished lines are handed out; a partly written one stays for the next call. With seen_
  // at 10 and the last line feed at 24, 15 characters are taken and seen_ becomes 25.
  auto end = out.rfind('\n');
  if (end == std::string::npos || end + 1 <= seen_) return {};
  auto lines = lines_of(out.substr(seen_, end + 1 - seen_));
  seen_ = end + 1;
  return lines;
}

// ---------------------------------------------------------------------------------------
// HTTP

namespace {

std::string request_text(const std::string& method, const std::string& target, const Caller& caller,
                         const std::optional<std::string>& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: quorvane.test\r\nConnection: close\r\n";
  if (!caller.verify.empty()) r += "X-ssl-client-verify: " + caller.verify + "\r\n";
  if (!caller.dn.empty()) r += "X-ssl-client-s-dn: " + caller.dn + "\r\n";
  if (!caller.forwarded_for.empty()) r += "X-Forwarded-For: " + caller.forwarded_for + "\r\n";
  r += caller.raw_headers;
  // An empty body still announces Content-Length: 0, while nullopt sends neither header.
  if (body) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

}  // namespace

Client http_send(int port, const std::string& method, const std::string& target, const Caller& caller,
                 const std::optional<std::string>& body) {
  return send_raw(port, request_text(method, target, caller, body));
}

Client send_raw(int port, const std::string& data) {
  Client client(port);
  if (!client.send(data)) throw std::runtime_error("send failed");
  return client;
}

Response read_response(Client& client, bool head) { return client.read_response(head, 60s).value_or(Response{}); }

Response http(int port, const std::string& method, const std::string& target, const Caller& caller,
              const std::optional<std::string>& body) {
  auto client = http_send(port, method, target, caller, body);
  // An answer to HEAD may announce a length with no body following, so the reader has to be told.
  return read_response(client, method == "HEAD");
}

// ---------------------------------------------------------------------------------------
// Log lines and files

std::string untimed(const std::string& line) {
  // "[" + "%Y-%m-%d %H:%M:%S" + " " ...
  auto digit = [&](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
  // The stamp fills indexes 0 to 20, so the text starts at 21 and must not be empty. Only the
  // shape is checked: a month of 99 passes.
  bool ok = line.size() > 21 && line[0] == '[' && line[5] == '-' && line[8] == '-' && line[11] == ' ' &&
            line[14] == ':' && line[17] == ':' && line[20] == ' ';
  for (std::size_t i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19}) ok = ok && digit(i);
  return ok ? line.substr(21) : "?" + line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // "a\n" and "a" both give one line, "\n" gives one empty line, and empty text gives none.
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

std::string temp_dir() {
  // A writable array, because mkdtemp replaces the X's in place.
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
