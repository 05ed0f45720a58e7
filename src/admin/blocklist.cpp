/*
 * Splits a blocklist into networks and rejected lines in one pass, and joins networks back into
 * text for the store. A bad line does not stop the parse, so the caller decides whether to refuse
 * the file.
 */
#include "admin/blocklist.hpp"

#include "admin/arguments.hpp"

namespace qv::admin {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Blocklist parse_blocklist(std::string_view text) {
  Blocklist out;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines are skipped, so reported numbers match the file.
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves an empty view, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view entry = line.substr(0, line.find_first_of("#;"));
    while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
    if (entry.empty()) continue;
    auto network = parse_network(entry);
    if (network) {
      out.entries.push_back(*network);
    } else {
      out.invalid.push_back(InvalidLine{number, std::string(line.substr(0, 120))});
    }
  }
  return out;
}

std::string batch_text(std::span<const IpNetwork> entries) {
  std::string out;
  out.reserve(entries.size() * 16);
  for (const auto& n : entries) {
    if (!out.empty()) out += '\n';
    out += n.to_string();
  }
  return out;
}

}  // namespace qv::admin
