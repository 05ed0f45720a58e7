#pragma once
// PostgreSQL type identifiers and the value types this client reads and writes.

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::pg {

using Oid = std::uint32_t;

// Built-in type OIDs (fixed by PostgreSQL's catalog).
namespace oid {
inline constexpr Oid boolean = 16;
inline constexpr Oid name = 19;
inline constexpr Oid int8 = 20;
inline constexpr Oid int2 = 21;
inline constexpr Oid int4 = 23;
inline constexpr Oid text = 25;
inline constexpr Oid oid = 26;
inline constexpr Oid cidr = 650;
inline constexpr Oid float4 = 700;
inline constexpr Oid float8 = 701;
inline constexpr Oid inet = 869;
inline constexpr Oid int8_array = 1016;
inline constexpr Oid bpchar = 1042;
inline constexpr Oid varchar = 1043;
inline constexpr Oid timestamp = 1114;
inline constexpr Oid timestamptz = 1184;
inline constexpr Oid interval = 1186;
inline constexpr Oid numeric = 1700;
inline constexpr Oid void_ = 2278;
}  // namespace oid

// An absolute instant with microsecond precision (what timestamptz stores).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A span of time as interval stores it: months and days apart from the rest, since their
// length depends on the calendar.
struct Interval {
  std::int64_t microseconds = 0;
  std::int32_t days = 0;
  std::int32_t months = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// SQL name of a type for messages ("bigint", "text", ...; "type 16384" when unknown).
std::string type_name(Oid type);

}  // namespace qv::pg
