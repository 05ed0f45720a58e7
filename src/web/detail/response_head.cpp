/*
 * Builds response heads at the end of a caller's string and checks header names and values.
 * serialize_head takes a ready status line and date line, sizes the string to an upper bound,
 * fills it through Writer and trims the excess. It copies extra fields as given, so they must have
 * passed valid_header_name and valid_header_value first.
 */
#include "web/detail/response_head.hpp"

#include "web/error_document.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>

namespace qv::web::detail {
namespace {

// Appends pieces to a fixed buffer; the caller has checked that they fit.
class Writer {
 public:
  explicit Writer(char* out) : begin_(out), at_(out) {}
  Writer& operator<<(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  Writer& operator<<(std::uint64_t value) {
    // A 64-bit value has at most 20 digits, so to_chars always has room here.
    at_ = std::to_chars(at_, at_ + 20, value).ptr;
    return *this;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }

 private:
  char* begin_;
  char* at_;
};

// "HTTP/1.1 404 Not Found\r\n" for every status, made once.
std::string_view status_line(unsigned status) {
  static const auto lines = [] {
    std::array<std::string, 1000> table;
    for (unsigned code = 100; code < table.size(); ++code) {
      table[code] = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason_phrase(code)) + "\r\n";
    }
    return table;
  }();
  return lines[status < 100 || status > 999 ? 500 : status];
}

// "Date: <HTTP date>\r\n", made once a second per thread.
std::string_view date_line() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
    cached_second = now;
  }
  // The view points into this thread's buffer, which a later call rewrites once the second has
  // changed.
  return {text, length};
}

constexpr std::string_view common_tail =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Permissions-Policy: interest-cohort=()\r\n"
    "\r\n";

}  // namespace

std::string_view http_date() {
  auto line = date_line();
  // Drops the 6 characters of "Date: " and the final CRLF: 37 - 8 leaves 29.
  return line.substr(6, line.size() - 8);
}

void serialize_head(std::string& out, const ResponseHead& head) {
  const std::string_view status = status_line(head.status);
  const std::string_view date = date_line();
  // Must not fall below what is written, since Writer does not check: 10 is "Server: " plus CRLF,
  // 16 is "Content-Type: " plus CRLF, and 40 covers 16 + 20 digits + 2.
  const std::size_t bound = status.size() + date.size() + common_tail.size() +
                            (head.server ? head.server->size() + 10 : 0) + head.content_type.size() + 16 +
                            40 /* Content-Length */ + 24 /* Connection */;
  std::size_t extra = 0;
  for (const auto& h : head.extra) extra += h.name.size() + h.value.size() + 4;
  const std::size_t start = out.size();
  // This may reallocate, so no view in head may point into out.
  out.resize(start + bound + extra);
  Writer w(out.data() + start);
  w << status;
  if (head.server) w << "Server: " << *head.server << "\r\n";
  w << date;
  if (!head.content_type.empty()) w << "Content-Type: " << head.content_type << "\r\n";
  if (head.content_length) w << "Content-Length: " << *head.content_length << "\r\n";
  switch (head.connection) {
    case ConnectionHeader::none: break;
    case ConnectionHeader::close: w << "Connection: close\r\n"; break;
    case ConnectionHeader::keep_alive: w << "Connection: keep-alive\r\n"; break;
  }
  for (const auto& h : head.extra) w << h.name << ": " << h.value << "\r\n";
  w << common_tail;
  out.resize(start + w.size());
}

bool valid_header_value(std::string_view value) noexcept {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Refusing CR and LF keeps a value from starting a header line of its own; bytes from 0x80 up
    // pass.
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool ok = std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    // isalnum follows the current C locale and may accept bytes above 0x7f, hence the second test.
    if (!ok || u >= 0x80) return false;
  }
  return true;
}

}  // namespace qv::web::detail
