// What the agent's nftables sets must hold for a set of bans, the changes that get them
// there, and reading them back from nft's listing.

#include "agent/nft_sets.hpp"

#include <gtest/gtest.h>

namespace qv::agent::nft {
namespace {

// Follows a list of bans through the nftables code and compares each stage as text. desired()
// turns bans into the contents of four sets, diff() compares two such contents, script() writes
// the difference as nft commands, and parse_listing() turns nft's JSON back into contents. All
// ends are absolute times in microseconds, measured against the fixed kNow, so results do not
// depend on the clock. render() brings contents into one short string, which lets whole states be
// compared at once.
constexpr std::int64_t kNow = 1700000000'000000;
constexpr std::int64_t kSec = 1000000;

// "set: element@end, ..." with ends in seconds after kNow ("-" for none).
std::string render(const Contents& c) {
  std::string out;
  for (std::size_t s = 0; s < kSetCount; ++s) {
    // Empty sets leave no trace, so contents without elements render as "", which the case of
    // ended bans expects.
    if (c.sets[s].empty()) continue;
    out += std::string(kSetNames[s]) + ":";
    for (const auto& e : c.sets[s]) {
      // kNever marks the absence of an end and must be tested before the subtraction, which would
      // make a meaningless number of it. Other ends print as whole seconds: kNow + 60 * kSec gives
      // 60.
      out += " " + element_text(static_cast<SetId>(s), e) + "@" +
             (e.expires == kNever ? std::string("-") : std::to_string((e.expires - kNow) / kSec));
    }
    // The separator also follows the last set, hence the trailing blank in the expected strings.
    out += "; ";
  }
  return out;
}

TEST(NftSets, DesiredContentsForBans) {
  struct Case {
    std::string_view name;
    std::vector<Ban> bans;
    std::string_view sets;
  };
  // at(0) is kNow itself and counts as already ended in the cases below.
  auto at = [](int s) { return kNow + s * kSec; };
  const Case cases[] = {
      {"addresses and networks go to their own sets, mapped IPv4 to the IPv4 sets",
       {{"192.0.2.7", kNever}, {"2001:db8::1", at(60)}, {"::ffff:198.51.100.1", at(5)}, {"10.1.2.3/8", kNever},
        {"2001:db8::/32", at(9)}},
       "addr_v4: 192.0.2.7@- 198.51.100.1@5; addr_v6: 2001:db8::1@60; net_v4: 10.0.0.0/8@-; net_v6: 2001:db8::/32@9; "},
      {"the same address in two jails: the later end",
       {{"192.0.2.7", at(60)}, {"192.0.2.7", at(600)}, {"192.0.2.8", at(60)}, {"192.0.2.8", kNever}},
       "addr_v4: 192.0.2.7@600 192.0.2.8@-; "},
      {"ended bans are left out", {{"192.0.2.7", at(0)}, {"192.0.2.8", at(-5)}, {"192.0.2.0/24", at(-1)}}, ""},
      {"an address inside a banned network is a separate element",
       {{"10.0.0.0/8", at(60)}, {"10.1.2.3", at(600)}},
       "addr_v4: 10.1.2.3@600; net_v4: 10.0.0.0/8@60; "},
      {"a longer-lived network inside a shorter one is cut out of it",
       {{"10.0.0.0/8", at(60)}, {"10.1.0.0/16", at(600)}},
       "net_v4: 10.0.0.0/16@60 10.1.0.0/16@600 10.2.0.0-10.255.255.255@60; "},
      {"a shorter-lived network inside a longer one disappears in it",
       {{"10.0.0.0/8", kNever}, {"10.1.0.0/16", at(600)}, {"10.2.0.0/16", at(5)}},
       "net_v4: 10.0.0.0/8@-; "},
      {"neighbours with the same end are joined", {{"192.0.2.0/25", at(60)}, {"192.0.2.128/25", at(60)}},
       "net_v4: 192.0.2.0/24@60; "},
      {"everything banned, up to the last address",
       {{"::/0", kNever}, {"0.0.0.0/0", at(9)}, {"255.255.255.255/31", at(60)}, {"ffff::/16", at(60)}},
       "net_v4: 0.0.0.0-255.255.255.253@9 255.255.255.254/31@60; net_v6: ::/0@-; "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(desired(c.bans, kNow)), c.sets) << c.name;
  }
}

TEST(NftSets, ChangesAndTheScriptThatMakesThem) {
  Contents have = desired({{"192.0.2.1", kNow + 60 * kSec}, {"192.0.2.2", kNever}, {"192.0.2.3", kNow + kSec},
                           {"10.0.0.0/8", kNever}, {"192.0.2.9", kNow - kSec}},
                          kNow - 2 * kSec);
  // Ends as the kernel reports them: a second off is still the same element.
  have.sets[addr_v4][0].expires -= kSec;
  Contents want = desired({{"192.0.2.1", kNow + 60 * kSec}, {"192.0.2.2", kNow + 600 * kSec},
                           {"2001:db8::1", kNever}, {"10.0.0.0/16", kNever}},
                          kNow);
  Diff d = diff(have, want, kNow);
  // 192.0.2.1 stays; 192.0.2.2 gets an end (replaced); 192.0.2.3 ends within two seconds
  // by itself; 192.0.2.9 has ended already; the /8 becomes a /16.
  EXPECT_EQ(render(Contents{d.remove}), "addr_v4: 192.0.2.2@-; net_v4: 10.0.0.0/8@-; ");
  EXPECT_EQ(render(Contents{d.add}), "addr_v4: 192.0.2.2@600; addr_v6: 2001:db8::1@-; net_v4: 10.0.0.0/16@-; ");
  EXPECT_EQ(script("quorvane", d, kNow),
            "add table inet quorvane\n"
            "add set inet quorvane addr_v4 { type ipv4_addr; flags timeout; }\n"
            "add set inet quorvane addr_v6 { type ipv6_addr; flags timeout; }\n"
            "add set inet quorvane net_v4 { type ipv4_addr; flags interval,timeout; }\n"
            "add set inet quorvane net_v6 { type ipv6_addr; flags interval,timeout; }\n"
            "delete element inet quorvane addr_v4 { 192.0.2.2 }\n"
            "delete element inet quorvane net_v4 { 10.0.0.0/8 }\n"
            "add element inet quorvane addr_v4 { 192.0.2.2 timeout 600000ms }\n"
            "add element inet quorvane addr_v6 { 2001:db8::1 }\n"
            "add element inet quorvane net_v4 { 10.0.0.0/16 }\n");
  EXPECT_TRUE(diff(want, want, kNow).empty());
}

TEST(NftSets, ReadsNftsListing) {
  // As nft -j list table inet quorvane prints it (nft 1.0.6).
  std::string json = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "inet", "name": "quorvane", "handle": 1}},
    {"set": {"family": "inet", "name": "addr_v4", "table": "quorvane", "type": "ipv4_addr", "handle": 1,
      "flags": ["timeout"], "elem": [{"elem": {"val": "192.0.2.1", "timeout": 60, "expires": 59}}, "192.0.2.2"]}},
    {"set": {"family": "inet", "name": "addr_v6", "table": "quorvane", "type": "ipv6_addr", "handle": 2, "flags": ["timeout"]}},
    {"set": {"family": "inet", "name": "net_v4", "table": "quorvane", "type": "ipv4_addr", "handle": 3,
      "flags": ["interval", "timeout"], "elem": [{"prefix": {"addr": "10.0.0.0", "len": 8}},
      {"elem": {"val": {"range": ["11.0.0.1", "11.0.0.5"]}, "timeout": 60, "expires": 30}}]}},
    {"set": {"family": "inet", "name": "other", "table": "quorvane", "type": "ipv4_addr", "handle": 4, "elem": ["1.1.1.1"]}},
    {"set": {"family": "inet", "name": "net_v6", "table": "quorvane", "type": "ipv6_addr", "handle": 5,
      "flags": ["interval", "timeout"], "elem": [{"elem": {"val": {"prefix": {"addr": "2001:db8::", "len": 32}}, "timeout": 9, "expires": 9}}]}}]})";
  auto c = parse_listing(json, kNow);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(render(*c), "addr_v4: 192.0.2.1@59 192.0.2.2@-; net_v4: 10.0.0.0/8@- 11.0.0.1-11.0.0.5@30; net_v6: 2001:db8::/32@9; ");

  EXPECT_FALSE(parse_listing("not json", kNow));
  // An IPv6 address in an IPv4 set fails the whole listing; the element is not just skipped.
  EXPECT_FALSE(parse_listing(R"({"nftables":[{"set":{"name":"addr_v4","elem":["2001:db8::1"]}}]})", kNow));
}

}  // namespace
}  // namespace qv::agent::nft
