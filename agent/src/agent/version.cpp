/*
 * Turns the agent's version between text, three integers and JSON; the built-in version goes
 * through the same parser as any other text, so both obey one format.
 */
#include "agent/version.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace qv::agent {

result<AgentVersion> parse_version(std::string_view text) {
  std::int32_t parts[3] = {0, 0, 0};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(0, end);
    // std::from_chars accepts a leading minus sign, so "-1" has to be caught here; a number above
    // 2147483647 passes this check and fails through ec instead.
    bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (!digits || ec != std::errc() || ptr != part.data() + part.size()) {
      return Error(ErrorKind::parse, fmt::format("version \"{}\" is not MAJOR.MINOR.PATCH", text));
    }
    if (i < 2) {
      // No dot was found although more parts must follow, as with "1.2".
      if (end == rest.size()) {
        return Error(ErrorKind::parse, fmt::format("version \"{}\" is not MAJOR.MINOR.PATCH", text));
      }
      rest.remove_prefix(end + 1);
    }
  }
  return AgentVersion{parts[0], parts[1], parts[2]};
}

std::string to_string(const AgentVersion& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

AgentVersion built_version() {
  auto v = parse_version(QV_AGENT_VERSION);
  if (!v) std::abort();  // the build sets a well-formed version
  return *v;
}

void append_version_json(std::string& out, const AgentVersion& v) {
  out += fmt::format("{{\"major\":{},\"minor\":{},\"patch\":{}}}", v.major, v.minor, v.patch);
}

}  // namespace qv::agent
