/*
 * Turns results into text for people or scripts: log records on standard error, aligned tables and
 * labelled fields, and JSON built piece by piece. Table and Json both buffer and write to the
 * given stream on flush(), so long output can go out in pages. Between flushes Table keeps its
 * column widths, and Json keeps its nesting and comma state.
 */
#include "admin/output.hpp"

#include "core/datetime.hpp"
#include "core/json_text.hpp"
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace qv::admin {

int fail(std::string_view message) {
  log::emit(STDERR_FILENO, log::format_line(log::Level::error, log_target, message));
  return 1;
}

void warn(std::string_view message) {
  log::emit(STDERR_FILENO, log::format_line(log::Level::warn, log_target, message));
}

std::string cell(std::string_view text, std::size_t limit) { return log::caller_text(text, limit); }

std::string local_time(Time t) {
  // floor() rounds towards the past, so a time half a second before 1970 becomes -1, where plain
  // truncation would give 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Takes units from the largest down, stopping after two or at the first zero after a shown unit;
// the rest is dropped, not rounded. 93784 gives "1d 2h", and 3605 gives "1h" because its minutes
// are zero.
std::string human_duration(std::int64_t seconds) {
  if (seconds < 0) return "-" + human_duration(-seconds);
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string out;
  int shown = 0;
  for (const auto& u : units) {
    std::int64_t n = seconds / u.size;
    if (n == 0 && shown == 0) continue;  // leading zero units
    if (n == 0) break;                   // "1d", not "1d 0h"
    seconds -= n * u.size;
    out += (out.empty() ? "" : " ") + std::to_string(n) + u.name;
    if (++shown == 2) break;
  }
  return out.empty() ? "0s" : out;
}

std::int64_t seconds_between(Time t, Time now) {
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return std::max<std::int64_t>(d, 0);
}

// The casts come before the multiplications so that these run in 64 bits: 30000 days are
// 2592000000 seconds, too many for a signed 32-bit integer.
std::int64_t interval_seconds(const pg::Interval& i) {
  return i.microseconds / 1000000 + std::int64_t(i.days) * 86400 + std::int64_t(i.months) * 30 * 86400;
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::add(std::vector<std::string> cells) {
  // Pads short rows with empty cells and cuts long ones, which keeps every index into widths_
  // valid in flush().
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void Table::flush(std::FILE* out) {
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      s += cells[i];
      // A cell on a later page may be wider than its column; the test keeps the unsigned
      // subtraction from wrapping, and two spaces still separate the columns.
      if (i + 1 < cells.size()) s.append(widths_[i] > cells[i].size() ? widths_[i] - cells[i].size() + 2 : 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), out);
  };
  // The header goes out with the first flush even when there are no rows.
  if (!flushed_) {
    widths_.assign(headers_.size(), 0);
    for (std::size_t i = 0; i < headers_.size(); ++i) widths_[i] = headers_[i].size();
    for (const auto& r : rows_) {
      for (std::size_t i = 0; i < r.size(); ++i) widths_[i] = std::max(widths_[i], r[i].size());
    }
    line(headers_);
    flushed_ = true;
  }
  for (const auto& r : rows_) line(r);
  rows_.clear();
}

void print_fields(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t width = 0;
  for (const auto& f : fields) width = std::max(width, f.first.size());
  for (const auto& [label, value] : fields) {
    std::string s = label + std::string(width - label.size() + 2, ' ') + value + "\n";
    std::fwrite(s.data(), 1, s.size(), out);
  }
}

// Runs before each key, value and opening bracket. A value right after its key takes no comma;
// otherwise a comma is added unless the item is the container's first. For {"a":1,"b":2}, only key
// "b" adds one.
void Json::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) buf_ += ',';
    first_.back() = false;
  }
}

Json& Json::begin_object() {
  // Must come before the push, so that the comma is decided by the enclosing container.
  separate();
  buf_ += '{';
  first_.push_back(true);
  return *this;
}

Json& Json::end_object() {
  buf_ += '}';
  // Each end call needs its matching begin, since popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}

Json& Json::begin_array() {
  separate();
  buf_ += '[';
  first_.push_back(true);
  return *this;
}

Json& Json::end_array() {
  buf_ += ']';
  first_.pop_back();
  return *this;
}

Json& Json::key(std::string_view name) {
  separate();
  append_json_string(buf_, name);
  buf_ += ':';
  after_key_ = true;
  return *this;
}

Json& Json::value(std::string_view text) {
  separate();
  append_json_string(buf_, text);
  return *this;
}

Json& Json::value(std::int64_t number) {
  separate();
  append_json_int64(buf_, number);
  return *this;
}

Json& Json::value(bool flag) {
  separate();
  buf_ += flag ? "true" : "false";
  return *this;
}

Json& Json::null() {
  separate();
  buf_ += "null";
  return *this;
}

Json& Json::time(Time t) {
  return value(format_rfc3339_utc(qv::Timestamp{t.time_since_epoch().count()}));
}

void Json::flush(std::FILE* out) {
  std::fwrite(buf_.data(), 1, buf_.size(), out);
  // Only the text is dropped; first_ and after_key_ stay, so the next piece continues with the
  // right comma.
  buf_.clear();
}

void Json::finish(std::FILE* out) {
  buf_ += '\n';
  flush(out);
}

}  // namespace qv::admin
