/*
 * Turns the text an operator types into durations, instants and networks. A refusal is a parse
 * error whose message quotes the input, so a caller can show it unchanged. The functions keep no
 * state, which lets the command line run a parser once as a check and again to convert.
 */
#include "admin/arguments.hpp"

#include "core/datetime.hpp"

#include <algorithm>

namespace qv::admin {
namespace {

Error invalid(std::string text) { return Error(ErrorKind::parse, std::move(text)); }

}  // namespace

result<std::int64_t> parse_duration(std::string_view text) {
  const auto refuse = [&] {
    return invalid("expected a duration such as 90d, 12h, 30m or 1h30m (units w, d, h, m, s), not \"" +
                   std::string(text) + "\"");
  };
  struct Unit {
    char name;
    std::int64_t seconds;
  };
  static constexpr Unit units[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  std::int64_t total = 0;
  std::size_t next_unit = 0;  // units in decreasing order, each at most once
  std::size_t i = 0;
  if (text.empty()) return refuse();
  while (i < text.size()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before each multiplication, so a long run of digits is refused while n is still
      // far from overflowing.
      if (n > kMaxDurationSeconds) return invalid("duration \"" + std::string(text) + "\" is longer than 100 years");
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || i == text.size()) return refuse();
    // The search starts after the last unit used: "1h30m" finds m behind h, but "30m1h" is refused
    // because h lies before the starting point.
    auto u = std::find_if(units + next_unit, std::end(units), [&](const Unit& x) { return x.name == text[i]; });
    if (u == std::end(units)) return refuse();
    next_unit = static_cast<std::size_t>(u - units) + 1;
    ++i;
    // Dividing the limit avoids overflow in the product: 3155760000 / 604800 is 5217, so 5218w is
    // refused here.
    if (n > kMaxDurationSeconds / u->seconds) return invalid("duration \"" + std::string(text) + "\" is longer than 100 years");
    total += n * u->seconds;
    if (total > kMaxDurationSeconds) return invalid("duration \"" + std::string(text) + "\" is longer than 100 years");
  }
  if (total < 1) return invalid("duration \"" + std::string(text) + "\" is shorter than a second");
  return total;
}

result<pg::Timestamp> parse_time(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) {
    return invalid("expected a date and time with its offset such as 2030-01-01T00:00:00Z, not \"" +
                   std::string(text) + "\"");
  }
  return pg::Timestamp(std::chrono::microseconds(t->unix_micros));
}

IpNetwork normalized(IpNetwork n) {
  n = n.unmapped();
  for (std::size_t bit = n.prefix; bit < n.address_size() * 8; ++bit) {
    n.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return n;
}

result<IpNetwork> parse_network(std::string_view text) {
  auto n = IpNetwork::parse(text);
  if (!n) return invalid("expected an IPv4 or IPv6 address or network, not \"" + std::string(text) + "\"");
  return normalized(*n);
}

bool overlaps(const IpNetwork& a, const IpNetwork& b) {
  if (a.family != b.family) return false;
  const std::size_t bits = std::min(a.prefix, b.prefix);
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace qv::admin
