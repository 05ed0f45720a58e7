/*
 * Checks the parsing of RFC 3339 text into a Timestamp, a count of microseconds from 1970 in UTC,
 * and the way back to text and to PostgreSQL's timestamptz count. Tables of literals go through
 * parse_rfc3339, and the result is compared as printed UTC text, as another Timestamp or as the
 * raw number. The accepted and refused tables together fix how lenient the parser is, so a rule
 * changed for one can break a row in the other. The tests share no state.
 */
#include "core/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Parses and prints in one step. A refusal comes back as text with its reason, so a failing row
// shows why in the comparison instead of reading a result that holds no value.
std::string utc(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? format_rfc3339_utc(*t) : "refused: " + t.error().text();
}

TEST(DateTime, AcceptsLenientForms) {
  struct Case {
    std::string_view text, utc;
  };
  // The offset is taken off the local time: 07:08:09 at -01:30 becomes 08:38:09 UTC. A short year
  // is taken as written, so "24" is year 24 and prints as 0024. A fraction prints with six digits,
  // .5 as .500000, and is left out when no whole microsecond remains.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z"},
      {"2024-05-06 07:08:09+01:00", "2024-05-06T06:08:09Z"},
      {"2024-05-06T07:08:09.5+0100", "2024-05-06T06:08:09.500000Z"},
      {"2024-05-06T07:08:09-01 30", "2024-05-06T08:38:09Z"},
      {"2024-05-06T07:08:09-01   30", "2024-05-06T08:38:09Z"},
      {"2024-05-06T07:08:09 UTC", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09uTc", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09   Z   ", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09 +01:00 ", "2024-05-06T06:08:09Z"},
      {"  2024- 5- 6T 7: 8: 9Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06  07:08:09Z", "2024-05-06T07:08:09Z"},
      {"24-1-2T3:4:5Z", "0024-01-02T03:04:05Z"},
      {"+2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"+000000002024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"-0044-03-15T12:00:00Z", "-0044-03-15T12:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"+12345-06-07T00:00:00Z", "+12345-06-07T00:00:00Z"},
      // Fraction digits beyond microseconds are dropped, never rounded up.
      {"2024-05-06T07:08:09.1234569Z", "2024-05-06T07:08:09.123456Z"},
      {"2024-05-06T07:08:09.000000999Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000001Z", "2024-05-06T07:08:09.000001Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999Z"},
      // Second 60 is the first second of the next minute.
      {"2024-12-31T23:59:60Z", "2025-01-01T00:00:00Z"},
      {"2024-06-30T23:59:60.5+00:00", "2024-07-01T00:00:00.500000Z"},
      // Offsets just under a day, both ways.
      {"2000-01-01T00:30:00+23:59", "1999-12-31T00:31:00Z"},
      {"2024-01-01T00:00:00-23:59", "2024-01-01T23:59:00Z"},
      // Leap years.
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"1600-02-29T00:00:00Z", "1600-02-29T00:00:00Z"},
      {"-0004-02-29T00:00:00Z", "-0004-02-29T00:00:00Z"},
      {"2024-12-31T23:59:59Z", "2024-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc(c.text), c.utc) << '"' << c.text << '"';
  }
}

TEST(DateTime, RefusesMalformed) {
  // Many rows sit one step beyond an accepted form. "-01 30" passes with a blank in place of the
  // colon, but "+01: 00" has both and is refused. Second 60 passes and 61 does not.
  const std::string_view cases[] = {
      "",
      "2024-05-06",                   // a date alone
      "2024-05-06T07:08:09",          // no offset
      "2024-05-06T07:08Z",            // no seconds
      "2024-05-06X07:08:09Z",
      "2024-05-06T07:08:09Zx",
      "2024-05-06T07:08:09Z 1",
      "2024-05-06T07:08:09ZZ",
      "2024-05-06T07:08:09+24:00",    // offset of a whole day
      "2024-05-06T07:08:09+01:60",
      "2024-05-06T07:08:09+1:00",
      "2024-05-06T07:08:09+01:0",
      "2024-05-06T07:08:09+01: 00",
      "2024-05-06T07:08:09+01",
      "2024-05-06T07:08:09+0100 0",
      "2024-05-06T07:08:09+01:00:00",
      "2024-05-06T07:08:09 +01:00 Z",
      "2024-05-06T07:08:09 GMT",
      "2024-05-06T07:08:09 UT",
      "2024-05-06T07:08:09.Z",
      "2024-05-06T07:08:09,5Z",
      "2024-05-06T07:08:09. 5Z",
      "2024-05-06T07:08:09Z\n",       // only blanks (spaces) may follow
      "\t2024-05-06T07:08:09Z",
      "2024-05-06T07:08:9.5.5Z",
      "12024-01-01T00:00:00Z",        // five digits need a sign
      "2024-001-01T00:00:00Z",
      "2024-01-01T000:00:00Z",
      "2024--01-01T00:00:00Z",
      "+-2024-01-01T00:00:00Z",
      "+ 2024-01-01T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",         // not a leap year
      "1900-02-29T00:00:00Z",
      "2024-02-30T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01TT00:00:00Z",
      "2024-01-01T-1:00:00Z",
  };
  for (auto text : cases) {
    EXPECT_FALSE(parse_rfc3339(text)) << '"' << text << '"';
  }
}

TEST(DateTime, SameInstantWhateverTheOffset) {
  // The texts in the loop must land on this instant. The widest offsets cross midnight: 04:07:09
  // on 7 May less 22:59 is 05:08:09 on 6 May.
  const auto z = parse_rfc3339("2024-05-06T05:08:09Z");
  ASSERT_TRUE(z);
  for (auto text : {"2024-05-06T07:08:09+02:00", "2024-05-06 00:38:09-04:30",
                    "2024-05-06T05:08:09 utc", "2024-05-07T04:07:09+22:59",
                    "2024-05-05T06:09:09-22:59", "2024-05-06T05:08:09-00:00"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, *z) << text;
  }
  // Leap second with an offset: 00:00:00 local at +18:51.
  EXPECT_EQ(*parse_rfc3339("2024-05-05T23:59:60+18:51"), *parse_rfc3339("2024-05-05T05:09:00Z"));
}

TEST(DateTime, KnownInstants) {
  struct Case {
    std::string_view text;
    // Negative before 1970. The last microsecond of 1969 is -1: its whole second is -1000000 and
    // the fraction adds 999999.
    std::int64_t unix_micros;
  };
  // Values from an independent calendar computation.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2000-01-01T00:00:00Z", kPgEpochUnixMicros},
      {"2024-02-29T12:30:45.123456Z", 1709209845123456},
      {"0001-01-01T00:00:00Z", -62135596800000000},
      {"1600-02-29T00:00:00Z", -11670998400000000},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix_micros, c.unix_micros) << c.text;
  }
}

TEST(DateTime, RangeOfPostgresTimestamptz) {
  // The earliest instant is Julian day 0.
  auto first = parse_rfc3339("-4713-11-24T00:00:00Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kMinTimestamp);
  // 1970-01-01 is Julian day 2440588, so day 0 lies that many days earlier. The LL suffix keeps
  // the product in 64 bits; as int it would overflow.
  EXPECT_EQ(first->unix_micros, -2440588LL * 86400 * 1000000);
  EXPECT_FALSE(parse_rfc3339("-4713-11-23T23:59:59.999999Z"));
  // The limit applies to the UTC instant, not to the date as written: +00:01 moves this midnight
  // to 23:59 the day before, out of range, while -00:01 moves it to 00:01, inside.
  EXPECT_FALSE(parse_rfc3339("-4713-11-24T00:00:00+00:01"));
  EXPECT_TRUE(parse_rfc3339("-4713-11-24T00:00:00-00:01"));

  auto last = parse_rfc3339("+294247-01-10T04:00:54.775807Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, kMaxTimestamp);
  EXPECT_FALSE(parse_rfc3339("+294247-01-10T04:00:54.775808Z"));
  EXPECT_FALSE(parse_rfc3339("+294247-01-10T04:00:55Z"));
  // PostgreSQL can store this date because it counts from 2000. Counted from 1970 it is beyond
  // INT64_MAX microseconds, which is reached at the last accepted instant above.
  EXPECT_FALSE(parse_rfc3339("+294276-12-31T23:59:59Z"));
  EXPECT_FALSE(parse_rfc3339("+99999999999999999999999999-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("-99999999999999999999999999-01-01T00:00:00Z"));
}

TEST(DateTime, FormatsAndReadsBack) {
  // Paired by index with the expected texts below, so a new sample needs its text at the same
  // place. The last sample is one microsecond before year 1 and so prints in year 0000.
  const Timestamp samples[] = {kMinTimestamp, kMaxTimestamp, Timestamp{0}, Timestamp{-1},
                               Timestamp{1709209845123456}, Timestamp{-62135596800000001}};
  const std::string_view expected[] = {"-4713-11-24T00:00:00Z", "+294247-01-10T04:00:54.775807Z",
                                       "1970-01-01T00:00:00Z",  "1969-12-31T23:59:59.999999Z",
                                       "2024-02-29T12:30:45.123456Z",
                                       "0000-12-31T23:59:59.999999Z"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    const std::string text = format_rfc3339_utc(samples[i]);
    EXPECT_EQ(text, expected[i]);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, samples[i]);
  }
}

TEST(DateTime, PostgresBinaryValue) {
  EXPECT_EQ(to_pg_timestamptz(*parse_rfc3339("2000-01-01T00:00:00Z")), 0);
  EXPECT_EQ(to_pg_timestamptz(*parse_rfc3339("2000-01-01T00:00:01.5Z")), 1500000);
  EXPECT_EQ(to_pg_timestamptz(*parse_rfc3339("1999-12-31T23:59:59Z")), -1000000);
  // Counting from 2000 instead of 1970 takes off another 946684800000000 microseconds:
  // -210866803200000000 less that gives this value.
  EXPECT_EQ(to_pg_timestamptz(kMinTimestamp), -211813488000000000);  // PostgreSQL's MIN_TIMESTAMP
  EXPECT_EQ(from_pg_timestamptz(0), Timestamp{kPgEpochUnixMicros});
  EXPECT_EQ(from_pg_timestamptz(-211813488000000000), kMinTimestamp);
  EXPECT_FALSE(from_pg_timestamptz(-211813488000000001));
  // Going back to a count from 1970 means adding the distance between the epochs, which would
  // overflow here, so the value must be refused before the sum is made.
  EXPECT_FALSE(from_pg_timestamptz(INT64_MAX));  // 'infinity'
  EXPECT_FALSE(from_pg_timestamptz(INT64_MIN));  // '-infinity'
}

}  // namespace
}  // namespace qv
