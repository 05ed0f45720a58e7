#pragma once
// What quorvane-admin writes: tables for people, one JSON document for scripts, and the
// one ERROR line of a failure. Text that comes from the database (subjects, comments,
// reasons) reaches a terminal with its control characters escaped.

#include "pg/types.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::admin {

using Time = pg::Timestamp;

// ---- failures

inline constexpr std::string_view log_target = "quorvane_admin";

// Writes one ERROR record (the system's log line format) to standard error; returns 1.
int fail(std::string_view message);
// A warning record of the same form (invalid lines of an import, for instance).
void warn(std::string_view message);

// ---- text for a terminal

// A cell: the text with control characters escaped and cut at `limit` bytes.
std::string cell(std::string_view text, std::size_t limit = 200);

// Local wall-clock time, "YYYY-MM-DD HH:MM:SS".
std::string local_time(Time t);
// A duration in seconds as "1d 2h", "5m 3s", "45s" (two units at most).
std::string human_duration(std::int64_t seconds);
// The seconds from `t` to `now` (0 when `t` is later).
std::int64_t seconds_between(Time t, Time now);
// An interval's length in seconds (a month taken as 30 days).
std::int64_t interval_seconds(const pg::Interval& i);

// Columns aligned on the widest cell; rows are buffered and written by flush(). The
// widths are fixed at the first flush, so that a long list can be written page by page.
class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  void add(std::vector<std::string> cells);
  void flush(std::FILE* out);
  bool empty() const noexcept { return rows_.empty() && !flushed_; }

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::size_t> widths_;
  bool flushed_ = false;
};

// Labelled values, one per line ("agents       12").
void print_fields(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& fields);

// ---- JSON

// A JSON document written piece by piece; commas and quoting are taken care of.
class Json {
 public:
  Json& begin_object();
  Json& end_object();
  Json& begin_array();
  Json& end_array();
  Json& key(std::string_view name);

  Json& value(std::string_view text);
  Json& value(const char* text) { return value(std::string_view(text)); }
  Json& value(const std::string& text) { return value(std::string_view(text)); }
  Json& value(std::int64_t number);
  Json& value(std::int32_t number) { return value(std::int64_t(number)); }
  Json& value(bool flag);
  Json& null();
  Json& time(Time t);  // RFC 3339, UTC
  template <class T>
  Json& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  Json& time(const std::optional<Time>& t) { return t ? time(*t) : null(); }

  // key + value in one call.
  template <class T>
  Json& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  Json& time_field(std::string_view name, const std::optional<Time>& t) {
    key(name);
    return time(t);
  }

  // Writes what is buffered (a long array can be written as it grows).
  void flush(std::FILE* out);
  // Writes the rest and a final newline.
  void finish(std::FILE* out);

 private:
  void separate();
  std::string buf_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace qv::admin
