#pragma once
// Blocklist files for import: one address or network per line.

#include "core/ip_network.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::admin {

struct InvalidLine {
  std::size_t line = 0;  // 1-based
  std::string text;      // as written, cut at 120 bytes
};

struct Blocklist {
  std::vector<IpNetwork> entries;  // in file order, repeats kept (the store counts them)
  std::vector<InvalidLine> invalid;
};

// Each line holds one address or network (read by parse_network: IPv4-mapped values
// as IPv4, host bits cleared) between optional blanks; "#" or ";" starts a comment that
// runs to the end of the line; blank and comment-only lines are skipped. A line ends at
// LF (a CR before it is a blank). Anything else on a line makes it invalid.
Blocklist parse_blocklist(std::string_view text);

// The entries as one text for the store: one network per line.
std::string batch_text(std::span<const IpNetwork> entries);

}  // namespace qv::admin
