// Date-time text: never crashes; whatever is read lies in range and reads back from its
// UTC form as the same instant.
#include "core/datetime.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = qv::parse_rfc3339(text);
  if (!t) return 0;
  if (*t < qv::kMinTimestamp || *t > qv::kMaxTimestamp) std::abort();
  const std::string utc = qv::format_rfc3339_utc(*t);
  auto back = qv::parse_rfc3339(utc);
  if (!back || *back != *t) std::abort();
  // Trailing blanks never change the instant.
  auto padded = qv::parse_rfc3339(std::string(text) + "  ");
  if (!padded || *padded != *t) std::abort();
  auto pg = qv::from_pg_timestamptz(qv::to_pg_timestamptz(*t));
  if (!pg || *pg != *t) std::abort();
  return 0;
}
