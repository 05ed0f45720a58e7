// Outside values: jail names, addresses, fail2ban's time tags, queue entries, bodies.

#include "agent/changes.hpp"
#include "agent/input.hpp"
#include "agent/report.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

// Runs strings from outside through the agent's checks and encoders and compares the results with
// fixed expectations. The AgentInput tests take single values: each pairs a table of accepted
// inputs with near misses that must be refused. The AgentReport tests send whole reports through
// encode_entry and decode_entry and then compare the JSON sent to the service byte for byte, so a
// change in field order fails them too. AgentFeed works in two stages: parse_feed sorts out what
// can be read as an action at all, and check_action then judges each one it let through.
TEST(AgentInput, JailNames) {
  // Exactly at the length limit: 64 characters pass, and the 65 of long_name below are refused.
  const std::string longest(64, 'j');
  const std::string_view good[] = {"sshd", "nginx-http-auth", "postfix_sasl", "recidive", "a", "_x", "9lives",
                                   "jail.local-2", longest};
  for (std::string_view ok : good) {
    EXPECT_TRUE(valid_jail(ok)) << ok;
  }
  const std::string long_name(65, 'j');
  // The first character is stricter than the rest: a dash or dot may not lead, though both may
  // follow. The name with a NUL needs its explicit length, since a plain literal would end at the
  // NUL and become "a", which is valid.
  const std::string_view refused[] = {"",  "-sshd", ".hidden", "..",      "a b", "a;b",
                                      "a/b", "$(id)", "a\nb",    "jail\t", "ünïcode", "a'b",
                                      std::string_view("a\0b", 3), long_name};
  for (std::string_view bad : refused) {
    EXPECT_FALSE(valid_jail(bad)) << quote_for_log(bad);
  }
}

TEST(AgentInput, AddressesAreStrictAndCanonical) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"192.0.2.7/32", "192.0.2.7"},
                        Case{"10.0.0.0/255.0.0.0", "10.0.0.0/8"}, Case{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
                        Case{"2001:db8::/32", "2001:db8::/32"}, Case{"::ffff:192.0.2.7", "::ffff:192.0.2.7"}}) {
    auto r = canonical_ip(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // Nothing is repaired: blanks are not trimmed, a leading zero as in 07 is not read as 7, and a
  // zone such as %eth0 is refused, not cut off.
  for (std::string_view bad : {"", "example.com", "192.0.2.07", "192.0.2", "192.0.2.7/33", "1.2.3.4/5/6",
                               "fe80::1%eth0", " 192.0.2.7", "192.0.2.7 ", "192.0.2.7;id", "-1.2.3.4"}) {
    EXPECT_FALSE(canonical_ip(bad)) << bad;
  }
}

TEST(AgentInput, ExpireTimeFromBantimeTags) {
  const Timestamp now{1700000000'000000};
  struct Case {
    std::optional<double> bantime, start;
    std::optional<std::int64_t> end_unix;  // nullopt: no end
  };
  // Each row is bantime, start, expected end. In the second, 1699999000.25 + 600 is 1699999600.25,
  // which becomes 1699999601.
  const Case cases[] = {
      {600, 1700000000, 1700000600},          // <time> + <bantime>
      {600, 1699999000.25, 1699999601},       // fractions round up: never before fail2ban's own end
      {600, std::nullopt, 1700000600},        // no <time>: from now
      {0, 1700000000, 1700000000},
      {-1, 1700000000, std::nullopt},         // fail2ban's permanent ban
      {std::nullopt, 1700000000, std::nullopt},  // no <bantime>: a ban without end
      {1e15, 1700000000, std::nullopt},       // past 9999-12-31: no end rather than a refused report
  };
  for (const Case& c : cases) {
    auto r = expire_time(c.bantime, c.start, now);
    // Two layers: the outer result tells whether the tags were acceptable, the inner optional
    // whether the ban has an end. A permanent ban is therefore a success holding nullopt.
    ASSERT_TRUE(r);
    if (c.end_unix) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->unix_micros, *c.end_unix * 1000000);
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  // Of the negative bantimes tried, -1 means permanent but -2 is an error; a start before 1970 is
  // an error too.
  EXPECT_FALSE(expire_time(-2, 1700000000, now));
  EXPECT_FALSE(expire_time(600, -5, now));

  // 1700000000 is 22:13:20 UTC, so 600 seconds more prints as 22:23:20.
  auto printed = expire_time(600, 1700000000, now);
  EXPECT_EQ(format_rfc3339_utc(**printed), "2023-11-14T22:23:20Z");
}

TEST(AgentInput, SecondsAsFail2banWritesThem) {
  EXPECT_EQ(*parse_seconds("600"), 600);
  EXPECT_EQ(*parse_seconds("-1"), -1);
  EXPECT_DOUBLE_EQ(*parse_seconds("1700000000.123456"), 1700000000.123456);
  // Several of these would pass a strtod-style parser: exponents, a plus sign, leading blanks, nan
  // and inf. "<bantime>" is the tag itself, left unreplaced.
  for (std::string_view bad : {"", "10m", "1e3", "+5", " 5", "nan", "inf", "<bantime>"}) {
    EXPECT_FALSE(parse_seconds(bad)) << bad;
  }
}

// The quarter second in reported_at makes the round trip prove that fractions survive, and the
// end, ten minutes after 22:13:20, is the 22:23:20Z expected in the request bodies.
Report sample_ban() {
  Report r;
  r.kind = ReportKind::ban;
  r.jail = "sshd";
  r.ip = "2001:db8::7";
  r.expire_time = Timestamp{1700000600'000000};
  r.reported_at = Timestamp{1700000000'250000};
  return r;
}

TEST(AgentReport, EntryRoundTripAndDamage) {
  Report ban = sample_ban();
  // Five microseconds after the epoch: an encoding that kept only milliseconds would lose it and
  // fail the comparison below.
  Report unban{ReportKind::unban, "nginx-http-auth", "10.0.0.0/8", std::nullopt, Timestamp{5}};
  for (const Report& r : {ban, unban}) {
    auto back = decode_entry(encode_entry(r));
    ASSERT_TRUE(back) << encode_entry(r);
    EXPECT_EQ(*back, r);
  }
  // Every cut of an entry is refused: a half-written file is never replayed as a report.
  std::string full = encode_entry(ban);
  // n stops one short of the full size, so the longest cut lacks just the final byte and must
  // still be refused.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decode_entry(full.substr(0, n))) << n;
  }
  // Edited into something else.
  for (std::string_view bad : {
           R"({"kind":"ban","jail":"a b","ip":"192.0.2.7","expire_time":null,"reported_at":"2023-11-14T22:13:20Z"})",
           R"({"kind":"ban","jail":"sshd","ip":"192.0.2.07","expire_time":null,"reported_at":"2023-11-14T22:13:20Z"})",
           R"({"kind":"drop","jail":"sshd","ip":"192.0.2.7","expire_time":null,"reported_at":"2023-11-14T22:13:20Z"})",
           R"({"kind":"unban","jail":"sshd","ip":"192.0.2.7","expire_time":"2023-11-14T22:13:20Z","reported_at":"2023-11-14T22:13:20Z"})",
           R"({"kind":"ban","jail":"sshd","ip":"192.0.2.7","reported_at":"2023-11-14T22:13:20Z"})",
           R"(["ban","sshd","192.0.2.7",null,"2023-11-14T22:13:20Z"])",
       }) {
    // The line end is added so that the edit itself is the reason for refusal. Among the edits, an
    // unban may not carry an end, and a ban must have the expire_time key.
    EXPECT_FALSE(decode_entry(std::string(bad) + "\n")) << bad;
  }
}

TEST(AgentReport, RequestBodies) {
  AgentVersion v{1, 2, 3};
  EXPECT_EQ(report_body(sample_ban(), v),
            R"({"destination_ip":"2001:db8::7","jail":"sshd","expire_time":"2023-11-14T22:23:20Z","version":{"major":1,"minor":2,"patch":3}})");
  Report permanent = sample_ban();
  // A ban without end leaves expire_time out of the request altogether; it is not sent as null.
  permanent.expire_time.reset();
  EXPECT_EQ(report_body(permanent, v),
            R"({"destination_ip":"2001:db8::7","jail":"sshd","version":{"major":1,"minor":2,"patch":3}})");
  // The jail is set here but absent from the expected body: an unban request names only the
  // address.
  Report unban{ReportKind::unban, "sshd", "192.0.2.7", std::nullopt, Timestamp{}};
  EXPECT_EQ(report_body(unban, v), R"({"destination_ip":"192.0.2.7","version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(report_path(ReportKind::ban), "/ban-ip");
  EXPECT_EQ(report_path(ReportKind::unban), "/unban-ip");
  // The last id is the largest 64-bit signed value. Passing it through a double would round it up
  // to 9223372036854775808, so ids have to stay integers all the way.
  EXPECT_EQ(confirm_body(std::vector<std::int64_t>{7, -1, 9223372036854775807}, v),
            R"({"ids":[7,-1,9223372036854775807],"version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(changes_body(v), R"({"version":{"major":1,"minor":2,"patch":3}})");
}

TEST(AgentFeed, ParsesAndChecksTheChangeList) {
  auto feed = parse_feed(
      R"([{"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd","extra":[1,{}]},)"
      R"({"id":2,"action":"unban","ip":"2001:DB8::1","jail":"sshd"},)"
      R"({"id":3,"action":"ban","ip":"192.0.2.7; rm -rf /","jail":"sshd"},)"
      R"({"id":4,"action":"ban","ip":"192.0.2.8","jail":"--help"},)"
      R"({"id":5,"action":"flush","ip":"192.0.2.8","jail":"sshd"},)"
      R"({"id":6,"action":"ban","ip":"192.0.2.8"},)"
      R"({"id":"7","action":"ban","ip":"192.0.2.8","jail":"sshd"},)"
      R"({"id":8.0,"action":"ban","ip":"192.0.2.8","jail":"sshd"},)"
      R"(42])");
  ASSERT_TRUE(feed);
  // Only an unusable id or a non-object keeps an element out of this list. Id 6 has no jail and is
  // still counted; check_action is what refuses it. The unknown "extra" field on id 1 does no
  // harm.
  ASSERT_EQ(feed->actions.size(), 6u);
  ASSERT_EQ(feed->problems.size(), 3u);  // ids "7" and 8.0, and the bare 42
  // The index is the element's position in the received array, counted from zero: the entry with
  // id "7" is the seventh, so 6.
  EXPECT_EQ(feed->problems[0].index, 6u);

  auto a1 = check_action(feed->actions[0]);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->kind, ActionKind::ban);
  auto a2 = check_action(feed->actions[1]);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->kind, ActionKind::unban);
  EXPECT_EQ(a2->ip, "2001:db8::1");
  // Ids 3 to 6 in turn: shell text after the address, a jail that looks like an option, an unknown
  // action, and a missing jail.
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_FALSE(check_action(feed->actions[i])) << feed->actions[i].id;
  }

  // An empty list is a valid answer with nothing to do, unlike the empty text below, which is an
  // error.
  EXPECT_EQ(parse_feed("[]")->actions.size(), 0u);
  for (std::string_view bad : {"", "{}", "null", "[", "[] []"}) {
    EXPECT_FALSE(parse_feed(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::agent
