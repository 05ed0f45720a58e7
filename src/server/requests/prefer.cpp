/*
 * Reads a header value as a comma-separated list and extracts the seconds given by its first
 * `wait` element. preferred_wait drives a Reader, a cursor that only moves forward over the
 * caller's text, and hands the value it finds to seconds for checking and capping. The rest of the
 * list is still parsed after `wait` is found, because a malformed element anywhere makes the whole
 * result empty.
 */
#include "server/requests/prefer.hpp"

#include <cctype>

namespace qv::server {
namespace {

bool tchar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads the header one element at a time: name [= word] *(; param).
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool done() {
    skip_blanks();
    return at_ >= s_.size();
  }
  void skip_blanks() {
    while (at_ < s_.size() && blank(s_[at_])) ++at_;
  }
  bool take(char c) {
    skip_blanks();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> token() {
    skip_blanks();
    std::size_t start = at_;
    while (at_ < s_.size() && tchar(s_[at_])) ++at_;
    if (at_ == start) return std::nullopt;
    return s_.substr(start, at_ - start);
  }
  // A token or a quoted string (its content, escapes left in: digits need none).
  std::optional<std::string_view> word() {
    skip_blanks();
    if (at_ < s_.size() && s_[at_] == '"') {
      std::size_t start = ++at_;
      while (at_ < s_.size() && s_[at_] != '"') {
        // Steps over the escaped character, so that an escaped quote does not end the string. A
        // backslash as the last character moves at_ past size(), so the check below needs >=.
        if (s_[at_] == '\\') ++at_;
        ++at_;
      }
      if (at_ >= s_.size()) return std::nullopt;
      return s_.substr(start, at_++ - start);
    }
    return token();
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::uint32_t> seconds(std::optional<std::string_view> value, std::uint32_t cap) {
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // With cap 60, "999" goes 9, then 99 held at 61, then 619 held at 61, and returns 60. Later
    // characters are still checked, so "999x" yields nothing.
    if (n > cap) n = cap + 1ull;  // no overflow, and known to be over the cap
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n > cap ? cap : n);
}

}  // namespace

std::optional<std::uint32_t> preferred_wait(std::optional<std::string_view> prefer, std::uint32_t cap) {
  if (!prefer || cap == 0) return std::nullopt;
  Reader r(*prefer);
  // The outer optional tells that a `wait` was seen, the inner one whether it was usable: "wait=x,
  // wait=5" gives nothing, since the first one counts.
  std::optional<std::optional<std::uint32_t>> wait;  // the first `wait` element's outcome
  for (;;) {
    while (r.take(',')) {
    }  // empty list elements are allowed
    if (r.done()) break;
    auto name = r.token();
    if (!name) return std::nullopt;
    std::optional<std::string_view> value;
    bool has_value = r.take('=');
    if (has_value) {
      value = r.word();
      if (!value) return std::nullopt;
    }
    while (r.take(';')) {
      if (r.done()) break;
      if (!r.token()) continue;  // "; ;" is allowed
      if (r.take('=') && !r.word()) return std::nullopt;
    }
    if (!wait && iequals(*name, "wait")) wait = has_value ? seconds(value, cap) : std::nullopt;
    if (r.done()) break;
    // Leftover text, as in "wait 5", makes the list unreadable.
    if (!r.take(',')) return std::nullopt;
  }
  return wait ? *wait : std::nullopt;
}

}  // namespace qv::server
