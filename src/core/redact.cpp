/*
 * Strips passwords from PostgreSQL connection strings: a URL scheme at the front selects the URL
 * reading, and other text is read as key=value pairs. Both build a new string from the parts they
 * keep and report no errors, so malformed input still yields text. A separate check looks for a
 * second '@' in a URL's authority.
 */
#include "core/redact.hpp"

#include <vector>

namespace qv {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Needs "://" in the text, which the caller's scheme test ensures.
std::string redact_url(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t auth_start = scheme_end + 3;
  size_t query = url.find('?', auth_start);
  std::string_view before_query = url.substr(0, query);
  std::string out;

  // User information ends at the last '@' before the query: a password may hold an
  // unencoded '@' or '/', and every byte of it must go.
  size_t at = before_query.rfind('@');
  if (at != std::string_view::npos && at >= auth_start) {
    std::string_view userinfo = before_query.substr(auth_start, at - auth_start);
    size_t colon = userinfo.find(':');
    // The scheme and user name are kept, and the rest resumes at the last '@': "u:p@w@host"
    // becomes "u@host". Without a colon the whole user information is kept.
    out.append(url.substr(0, auth_start));
    out.append(userinfo.substr(0, colon));
    out.append(before_query.substr(at));
  } else {
    out.append(before_query);
  }
  if (query == std::string_view::npos) return out;

  // Query parameters: drop `password`, keep the others in order.
  std::string_view params = url.substr(query + 1);
  std::string kept;
  while (true) {
    size_t amp = params.find('&');
    std::string_view p = params.substr(0, amp);
    // Matching up to '=' leaves longer names such as "password_x=1" in place. "a=1&password=x&b=2"
    // becomes "a=1&b=2".
    if (!starts_with(p, "password=") && p != "password") {
      if (!kept.empty()) kept += '&';
      kept.append(p);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  if (!kept.empty()) {
    out += '?';
    out += kept;
  }
  return out;
}

// key = value pairs; values may be single-quoted with backslash escapes.
std::string redact_keywords(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] == ' ') ++i;
    size_t key_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ') ++i;
    std::string_view key = s.substr(key_start, i - key_start);
    while (i < s.size() && s[i] == ' ') ++i;
    // A word with no '=' after it is copied through with its blanks.
    if (i >= s.size() || s[i] != '=') {
      out.append(s.substr(start, i - start));
      continue;
    }
    ++i;  // '='
    while (i < s.size() && s[i] == ' ') ++i;
    size_t value_start = i;
    // In both forms a backslash skips the character after it, so an escaped quote or blank does
    // not end the value early and leave its tail behind.
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && s[i] != ' ') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    // The pair's leading blanks go with it: "host=h password=x user=u" becomes "host=h user=u".
    if (key == "password") continue;
    out.append(s.substr(start, value_start - start));
    out.append(s.substr(value_start, i - value_start));
  }
  // Drop a leading blank left by a removed first pair.
  size_t first = out.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace

bool has_unencoded_at_in_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  auto authority = url.substr(scheme + 3);
  // The authority ends at the first '/' or '?', so an '@' in the path or query is not counted.
  authority = authority.substr(0, authority.find_first_of("/?"));
  auto first = authority.find('@');
  return first != std::string_view::npos && authority.find('@', first + 1) != std::string_view::npos;
}

std::string redact_connection_string(std::string_view conninfo) {
  if (starts_with(conninfo, "postgresql://") || starts_with(conninfo, "postgres://")) {
    return redact_url(conninfo);
  }
  return redact_keywords(conninfo);
}

}  // namespace qv
