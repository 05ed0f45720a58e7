#pragma once
// Checks for values that come from outside the agent (the service's change feed, the
// fail2ban action's tags, queue files) before they reach a command or a request.

#include "core/datetime.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::agent {

// A jail name: 1 to 64 characters of A-Z a-z 0-9 '_' '.' '-', starting with a letter,
// a digit or '_' (so it can never read as a command-line option or a path like "..").
bool valid_jail(std::string_view jail);

// An address or network (IPv4 or IPv6, optional prefix) in the one canonical text form:
// the bare address at full length, else "address/prefix"; IPv6 per RFC 5952.
// Anything else (host names, zones, leading zeros, spaces, two slashes) is refused.
result<std::string> canonical_ip(std::string_view text);

// Text quoted for a log line: outside input never reaches the log raw (no line breaks,
// no control characters), and is cut at `max` bytes.
std::string quote_for_log(std::string_view text, std::size_t max = 200);

// A decimal number of seconds as fail2ban writes its tags ("600", "-1", "1700000000.25").
result<double> parse_seconds(std::string_view text);

// The end of a ban that began at `start` (unix seconds; `now` when absent) and lasts
// `bantime` seconds, rounded up to a whole second. No end (nullopt) for a ban without
// a bantime, for fail2ban's permanent bantime -1, and for an end past 9999-12-31.
// Any other negative or non-finite value is refused.
result<std::optional<Timestamp>> expire_time(std::optional<double> bantime,
                                             std::optional<double> start, Timestamp now);

}  // namespace qv::agent
