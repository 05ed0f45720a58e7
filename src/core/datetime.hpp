#pragma once
// Instants in time and the RFC 3339 date-time text that agents send.

#include "core/result.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An instant: microseconds since 1970-01-01T00:00:00Z. Every value this file
// produces lies within what a PostgreSQL timestamptz holds (kMinTimestamp..kMaxTimestamp).
struct Timestamp {
  std::int64_t unix_micros = 0;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// 4714-11-24T00:00:00Z BC (proleptic Gregorian; year -4713 written astronomically),
// PostgreSQL's earliest timestamptz.
inline constexpr Timestamp kMinTimestamp{-210866803200000000};
// The latest instant a signed 64-bit count of microseconds since 1970 can hold:
// 294247-01-10T04:00:54.775807Z. PostgreSQL itself goes on to the end of 294276.
inline constexpr Timestamp kMaxTimestamp{INT64_MAX};

// Microseconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
inline constexpr std::int64_t kPgEpochUnixMicros = 946684800000000;

// Reads a date-time with a required UTC offset, leniently:
//   [blanks] year "-" month "-" day  ("T" | "t" | " ")  hour ":" minute ":" second
//   ["." digits]  [blanks] ("Z" | "z" | "UTC" in any case | sign hh [":" | blanks] mm)  [blanks]
// A blank is the space character. Every number may be preceded by blanks. The year has
// 1 to 4 digits, or a sign and any number of digits (astronomical numbering: 0 is 1 BC);
// month, day, hour, minute and second have 1 or 2 digits; the offset's hours and minutes
// exactly 2 each, less than 24 hours in all. Month and day must form a real date
// (February 29 only in leap years); hour 0..23, minute 0..59, second 0..60, where 60 (a
// leap second) counts as the first second of the next minute. Fraction digits beyond
// microseconds are dropped (truncated, not rounded). Instants outside
// kMinTimestamp..kMaxTimestamp are refused.
result<Timestamp> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" in UTC; the fraction only when not zero. Years outside
// 0..9999 are written with a sign ("-4713", "+12345"); parse_rfc3339 reads every output.
std::string format_rfc3339_utc(Timestamp t);

// PostgreSQL's binary timestamptz: microseconds since 2000-01-01T00:00:00Z.
inline std::int64_t to_pg_timestamptz(Timestamp t) { return t.unix_micros - kPgEpochUnixMicros; }

// The instant of a binary timestamptz; nullopt for 'infinity', '-infinity' and values
// outside kMinTimestamp..kMaxTimestamp.
std::optional<Timestamp> from_pg_timestamptz(std::int64_t pg_micros);

}  // namespace qv
