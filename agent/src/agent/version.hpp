#pragma once
// The agent's software version, sent with every report and request.

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::agent {

struct AgentVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;

  friend bool operator==(const AgentVersion&, const AgentVersion&) = default;
};

// "MAJOR.MINOR.PATCH", three non-negative decimal numbers that fit a signed 32-bit integer.
result<AgentVersion> parse_version(std::string_view text);

std::string to_string(const AgentVersion& v);

// The version this binary was built as.
AgentVersion built_version();

// Appends the JSON member value {"major":..,"minor":..,"patch":..}.
void append_version_json(std::string& out, const AgentVersion& v);

}  // namespace qv::agent
