/*
 * Turns text and numbers from outside into checked values, or refuses them with a parse error. The
 * functions keep no state and can be called in any order. Refused text goes into the error message
 * through quote_for_log, so a caller can log the error as it is.
 */
#include "agent/input.hpp"

#include "core/ip_network.hpp"
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qv::agent {

namespace {

bool jail_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// 9999-12-31T23:59:59Z: the last instant a four-digit RFC 3339 year can write.
constexpr double kLastWritableSecond = 253402300799.0;

}  // namespace

bool valid_jail(std::string_view jail) {
  if (jail.empty() || jail.size() > 64) return false;
  if (jail.front() == '.' || jail.front() == '-') return false;
  for (char c : jail) {
    if (!jail_char(c)) return false;
  }
  return true;
}

result<std::string> canonical_ip(std::string_view text) {
  auto net = IpNetwork::parse(text);
  if (!net) return Error(ErrorKind::parse, fmt::format("{} is not an IP address or network", quote_for_log(text)));
  return net->to_string();
}

// The limit counts input bytes before escaping, so the result can be longer than max.
std::string quote_for_log(std::string_view text, std::size_t max) {
  std::string out;
  bool cut = text.size() > max;
  append_json_string(out, text.substr(0, max));
  if (cut) out += "...";
  return out;
}

result<double> parse_seconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and is refused. from_chars
  // does accept "inf" and "nan", hence the isfinite test.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return Error(ErrorKind::parse, fmt::format("{} is not a number of seconds", quote_for_log(text)));
  }
  return value;
}

result<std::optional<Timestamp>> expire_time(std::optional<double> bantime,
                                             std::optional<double> start, Timestamp now) {
  if (!bantime) return std::optional<Timestamp>{};
  if (!std::isfinite(*bantime) || (*bantime < 0 && *bantime != -1)) {
    return Error(ErrorKind::parse, fmt::format("bantime {} is neither -1 nor a duration", *bantime));
  }
  if (*bantime == -1) return std::optional<Timestamp>{};
  double begin = start ? *start : static_cast<double>(now.unix_micros) / 1e6;
  if (!std::isfinite(begin) || begin < 0 || begin > kLastWritableSecond) {
    return Error(ErrorKind::parse, fmt::format("ban start {} is out of range", begin));
  }
  // A start of 1700000000.25 with a bantime of 600 gives 1700000600.25, rounded up to 1700000601,
  // so the ban is not cut short. The range check that follows also keeps the multiplication by
  // 1000000 within 64 bits.
  double end = std::ceil(begin + *bantime);
  if (end > kLastWritableSecond) return std::optional<Timestamp>{};
  return std::optional<Timestamp>{Timestamp{static_cast<std::int64_t>(end) * 1000000}};
}

}  // namespace qv::agent
