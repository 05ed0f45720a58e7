#include "pg/error.hpp"

#include "pg/internal.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cctype>
#include <stdexcept>

namespace qv::pg {

Error Error::from_server(std::string message, std::string sqlstate) {
  Error e(ErrorKind::server, "error returned from database: " + message, std::move(sqlstate));
  e.server_message_ = std::move(message);
  return e;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

void misuse(const char* what) { throw std::logic_error(what); }

bool is_transient_connect_error(const Error& e) noexcept {
  if (e.kind() != ErrorKind::connection) return false;
  const std::string& s = e.sqlstate();
  return s == sqlstate_not_accepted || s == "53300" || s == "57P03" || s == sqlstate_read_only_transaction;
}

namespace {

bool is_url(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Key/value form: key = value pairs, values bare or single-quoted with backslash escapes.
// Calls f(key, begin, end) for each pair, [begin, end) spanning the whole pair text.
template <class F>
void for_each_pair(std::string_view s, F f) {
  std::size_t i = 0, n = s.size();
  auto skip_space = [&] { while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i; };
  while (true) {
    skip_space();
    if (i >= n) return;
    std::size_t begin = i;
    while (i < n && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view key = s.substr(begin, i - begin);
    skip_space();
    if (i < n && s[i] == '=') ++i;
    skip_space();
    std::size_t vbegin = i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < n) ++i;
        value += s[i++];
      }
      if (i < n) ++i;
    } else {
      while (i < n && !std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\\' && i + 1 < n) ++i;
        value += s[i++];
      }
    }
    f(key, begin, i, std::string_view(s).substr(vbegin, i - vbegin), value);
  }
}

struct UrlParts {
  std::size_t userinfo_begin = 0, userinfo_end = 0;  // empty when absent
  std::size_t query_begin = std::string_view::npos;   // index after '?'
};

UrlParts url_parts(std::string_view s) {
  UrlParts p;
  std::size_t start = s.find("://") + 3;
  // As libpq reads it: the user information ends at the first '@' before any '/'.
  std::size_t stop = s.find_first_of("@/", start);
  if (stop != std::string_view::npos && s[stop] == '@') {
    p.userinfo_begin = start;
    p.userinfo_end = stop;
  }
  std::size_t q = s.find('?', p.userinfo_end ? p.userinfo_end : start);
  if (q != std::string_view::npos) p.query_begin = q + 1;
  return p;
}

}  // namespace

namespace detail {

std::vector<std::string> url_passwords(std::string_view s) {
  std::vector<std::string> found;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    found.emplace_back(raw);
    std::string decoded = percent_decode(raw);
    if (decoded != raw) found.push_back(std::move(decoded));
  };
  if (is_url(s)) {
    UrlParts p = url_parts(s);
    auto add_userinfo = [&](std::size_t begin, std::size_t end) {
      std::string_view userinfo = s.substr(begin, end - begin);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    };
    if (p.userinfo_end != 0) add_userinfo(p.userinfo_begin, p.userinfo_end);
    // A password holding an unencoded '@' or '/': the user information may also be
    // read as ending at the last '@' before the query.
    std::size_t start = s.find("://") + 3;
    std::size_t at = s.substr(0, s.find('?', start)).rfind('@');
    if (at != std::string_view::npos && at >= start && at != p.userinfo_end) add_userinfo(start, at);
    if (p.query_begin != std::string_view::npos) {
      std::string_view query = s.substr(p.query_begin);
      while (true) {
        std::size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && percent_decode(param.substr(0, eq)) == "password") {
          add(param.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  } else {
    for_each_pair(s, [&](std::string_view key, std::size_t, std::size_t, std::string_view raw,
                         const std::string& value) {
      if (key == "password") {
        add(raw);
        if (!value.empty() && value != raw) found.push_back(value);
      }
    });
  }
  return found;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return text;
}

std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && out.back() != ' ') out += ' ';
    blank = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Error server_error(const pg_result* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? primary : one_line(PQresultErrorMessage(r));
  return Error::from_server(std::move(message), state ? state : "");
}

Error lost_error(std::string_view message, std::string sqlstate) {
  if (sqlstate.empty()) sqlstate = std::string(sqlstate_connection_failure);
  return Error(ErrorKind::connection,
               "error communicating with database: " + one_line(message), std::move(sqlstate));
}

Error connect_error(std::string_view libpq_message) {
  // Connect-time messages are produced with verbose error fields so that the server's
  // SQLSTATE can be read: "...failed: FATAL:  53300: sorry, too many clients already\n
  // LOCATION: ...". Keep the SQLSTATE as a value and the text in its usual form.
  std::string text;
  std::string sqlstate;
  std::size_t pos = 0;
  while (pos < libpq_message.size()) {
    std::size_t eol = libpq_message.find('\n', pos);
    std::string_view line = libpq_message.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? libpq_message.size() : eol + 1;
    if (line.starts_with("LOCATION:")) continue;
    std::string l(line);
    for (std::size_t at = l.find(":  "); at != std::string::npos; at = l.find(":  ", at + 1)) {
      std::size_t code = at + 3;
      if (code + 7 <= l.size() && l.compare(code + 5, 2, ": ") == 0) {
        bool ok = true;
        for (std::size_t k = code; k < code + 5; ++k) {
          ok = ok && (std::isdigit(static_cast<unsigned char>(l[k])) || std::isupper(static_cast<unsigned char>(l[k])));
        }
        if (ok) {
          sqlstate = l.substr(code, 5);
          l.erase(code, 7);
        }
      }
    }
    if (!text.empty()) text += '\n';
    text += l;
  }
  text = one_line(text);
  if (sqlstate.empty()) {
    // Refused, or cut by the server before it answered: a server being stopped or killed,
    // as in a switchover or a failover. The next attempt finds it, or its successor,
    // taking connections or refusing them at once.
    bool refused = text.find("Connection refused") != std::string::npos ||
                   text.find("No such file or directory") != std::string::npos ||
                   text.find("server closed the connection unexpectedly") != std::string::npos;
    // libpq's own refusal, with no SQLSTATE, of a server that does not take writes while
    // the URL asks for one that does (target_session_attrs): during a failover, until
    // the new primary is promoted.
    bool read_only = text.find("session is read-only") != std::string::npos ||
                     text.find("server is in hot standby mode") != std::string::npos;
    sqlstate = std::string(refused     ? sqlstate_not_accepted
                           : read_only ? sqlstate_read_only_transaction
                                       : sqlstate_connection_failure);
  }
  if (text.empty()) text = "could not connect to the database";
  return Error(ErrorKind::connection, std::move(text), std::move(sqlstate));
}

}  // namespace detail

}  // namespace qv::pg
