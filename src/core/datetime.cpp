/*
 * Converts between RFC 3339 text, PostgreSQL's binary timestamps and a signed count of
 * microseconds since 1970. Parsing moves a cursor once over the text, checks the date and time of
 * day after the whole text has matched, then turns the date into a day number and subtracts the
 * offset. Formatting goes the other way, from microseconds to seconds, days and a civil date. Both
 * directions use a year that starts in March, which puts the leap day last and lets one formula
 * give the month starts.
 */
#include "core/datetime.hpp"

#include <cstdio>

namespace qv {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// Years beyond this magnitude are out of range whatever the rest says; the bound keeps
// the arithmetic below far from overflow.
constexpr std::int64_t kYearBound = 1000000;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1..12; parse_rfc3339 checks
// it before calling.
int days_in_month(std::int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (astronomical years).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February belong to the previous March-based year: 2024-02-29 becomes year 2023
  // with mp 11.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // The fraction gives the days from March 1 to the start of month mp: for April, mp 1, (153 + 2)
  // / 5 = 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days so that dividing by 365 gives the year. The last one
  // matters for doe 146096, the leap day ending the era: it yields year 399, where 400 would
  // result without it.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// A forward-only cursor. A failed eat or utc leaves the position alone, so alternatives can be
// tried in turn; a failed number read may already have consumed text, and the caller has to stop
// there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    // peek also returns '\0' at the end, so at_end keeps eat('\0') from stepping past the text.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (!at_end() && s_[pos_] == ' ') ++pos_;
  }
  bool peek_digit() const { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // 1..max_digits digits (more are left for the caller to trip over).
  bool digits(int max_digits, std::int64_t& out) {
    int n = 0;
    out = 0;
    while (n < max_digits && peek_digit()) {
      out = out * 10 + (s_[pos_++] - '0');
      ++n;
    }
    return n > 0;
  }

  // Exactly n digits.
  bool exact_digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!peek_digit()) return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }

  // [blanks] 1 or 2 digits.
  bool field(int& out) {
    skip_blanks();
    std::int64_t v;
    if (!digits(2, v)) return false;
    out = int(v);
    return true;
  }

  // [blanks] 1 to 4 digits, or a sign and any number of digits.
  bool year(std::int64_t& out) {
    skip_blanks();
    bool negative = false;
    if (eat('+')) {
    } else if (eat('-')) {
      negative = true;
    } else {
      return digits(4, out);
    }
    if (!peek_digit()) return false;
    out = 0;
    while (peek_digit()) {
      // Saturate: anything this large is refused by the range check.
      if (out < kYearBound) out = out * 10 + (s_[pos_] - '0');
      // Digits beyond the bound are still consumed, so an overlong year is refused for its range
      // and not for a missing '-'.
      ++pos_;
    }
    if (negative) out = -out;
    return true;
  }

  // Case-insensitive "UTC".
  bool utc() {
    if (s_.size() - pos_ < 3) return false;
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (up(s_[pos_]) != 'U' || up(s_[pos_ + 1]) != 'T' || up(s_[pos_ + 2]) != 'C') return false;
    pos_ += 3;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error refused(std::string_view why) {
  return Error(ErrorKind::parse, "invalid date-time: " + std::string(why));
}

}  // namespace

result<Timestamp> parse_rfc3339(std::string_view text) {
  Reader r(text);
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.year(year) || !r.eat('-') || !r.field(month) || !r.eat('-') || !r.field(day)) {
    return refused("expected a date year-month-day");
  }
  if (!(r.eat('T') || r.eat('t') || r.eat(' '))) return refused("expected 'T' after the date");
  if (!r.field(hour) || !r.eat(':') || !r.field(minute) || !r.eat(':') || !r.field(second)) {
    return refused("expected a time hour:minute:second");
  }
  std::int64_t micros = 0;
  if (r.eat('.')) {
    if (!r.peek_digit()) return refused("expected fraction digits after '.'");
    // The first fraction digit is worth 100000 microseconds. After six digits the scale reaches 0
    // and further ones add nothing: ".1234567" gives 123456.
    std::int64_t scale = 100000;
    while (r.peek_digit()) {
      std::int64_t digit = 0;
      r.digits(1, digit);
      micros += digit * scale;
      scale /= 10;
    }
  }
  r.skip_blanks();
  std::int64_t offset_seconds = 0;
  if (r.eat('Z') || r.eat('z') || r.utc()) {
  } else if (r.peek() == '+' || r.peek() == '-') {
    bool negative = r.peek() == '-';
    r.eat(r.peek());
    int oh = 0, om = 0;
    if (!r.exact_digits(2, oh)) return refused("expected two digits of offset hours");
    if (!r.eat(':')) r.skip_blanks();
    if (!r.exact_digits(2, om)) return refused("expected two digits of offset minutes");
    if (oh > 23 || om > 59) return refused("offset out of range");
    // Local time is ahead of UTC for a positive offset, hence the subtraction below:
    // 12:00:00+02:00 is 10:00:00Z.
    offset_seconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return refused("expected a UTC offset");
  }
  r.skip_blanks();
  if (!r.at_end()) return refused("unexpected text after the offset");

  if (month < 1 || month > 12) return refused("month out of range");
  if (year <= -kYearBound || year >= kYearBound) return refused("out of range");
  if (day < 1 || day > days_in_month(year, month)) return refused("day out of range");
  if (hour > 23 || minute > 59 || second > 60) return refused("time of day out of range");

  // Well inside int64 for |year| < kYearBound (about 3.2e13 seconds).
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second - offset_seconds;
  std::int64_t total = 0;
  // Years that pass the bound above can still exceed 64 bits in microseconds. The upper limit
  // needs no comparison of its own because kMaxTimestamp is the largest int64.
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &total) ||
      __builtin_add_overflow(total, micros, &total) || total < kMinTimestamp.unix_micros) {
    return refused("out of range");
  }
  return Timestamp{total};
}

std::string format_rfc3339_utc(Timestamp t) {
  std::int64_t secs = t.unix_micros / kMicrosPerSecond;
  std::int64_t micros = t.unix_micros % kMicrosPerSecond;
  // The remainder is negative for a fractional instant before 1970, so one second is borrowed: -1
  // becomes second -1 with 999999 microseconds, 1969-12-31T23:59:59.999999Z. The day split below
  // borrows the same way.
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --secs;
  }
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  char buf[64];
  int n;
  // An unsigned year is read back with at most four digits, so a year outside 0..9999 needs its
  // sign to survive a round trip.
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  }
  n += std::snprintf(buf + n, sizeof buf - std::size_t(n), "-%02d-%02dT%02d:%02d:%02d", c.month,
                     c.day, int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  if (micros != 0) {
    n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%06lld", static_cast<long long>(micros));
  }
  std::string out(buf, std::size_t(n));
  out += 'Z';
  return out;
}

std::optional<Timestamp> from_pg_timestamptz(std::int64_t pg_micros) {
  std::int64_t unix_micros = 0;
  // PostgreSQL encodes the infinities as the int64 extremes: the largest overflows in this
  // addition, and the smallest falls below kMinTimestamp in the next test.
  if (__builtin_add_overflow(pg_micros, kPgEpochUnixMicros, &unix_micros)) return std::nullopt;
  if (unix_micros < kMinTimestamp.unix_micros) return std::nullopt;
  return Timestamp{unix_micros};
}

}  // namespace qv
