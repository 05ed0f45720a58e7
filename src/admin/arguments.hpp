#pragma once
// The values operators type: durations, instants, addresses and networks.

#include "core/ip_network.hpp"
#include "core/result.hpp"
#include "pg/types.hpp"

#include <cstdint>
#include <string_view>

namespace qv::admin {

// The longest duration taken: 100 years.
inline constexpr std::int64_t kMaxDurationSeconds = 100LL * 36525 * 864;

// One or more <count><unit> with the units w, d, h, m, s, in that order ("90d", "1h30m",
// "2w", "45s"), at least one second, at most kMaxDurationSeconds. A bare number is refused:
// "--older-than 90" would be ninety seconds, which nobody means.
result<std::int64_t> parse_duration(std::string_view text);

// An RFC 3339 date-time with its offset ("2030-01-01T00:00:00Z").
result<pg::Timestamp> parse_time(std::string_view text);

// An address or network as the fleet's bans hold it: an IPv4-mapped IPv6 value is the
// IPv4 network it stands for, and host bits beyond the prefix are cleared
// ("10.0.0.7/24" is 10.0.0.0/24).
result<IpNetwork> parse_network(std::string_view text);
IpNetwork normalized(IpNetwork network);

// True when the two networks share an address.
bool overlaps(const IpNetwork& a, const IpNetwork& b);

}  // namespace qv::admin
