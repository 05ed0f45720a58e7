/*
 * Checks how IPv4 and IPv6 text becomes an IpNetwork, how that prints, and how networks are
 * compared. The parsing tables feed IpNetwork::parse directly and fix the accepted and refused
 * spellings, while the later tests build their operands with must_parse and look at the stored
 * bytes, contains() and unmapped(). Host bits survive parsing and printing, and matching ignores
 * them.
 */
#include "core/ip_network.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// A refused text is recorded as a failure, yet the test goes on with a default IpNetwork.
// ASSERT_TRUE can't be used here, since it returns without a value.
IpNetwork must_parse(std::string_view text) {
  auto n = IpNetwork::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : IpNetwork{};
}

struct Accepted {
  std::string_view text;
  IpNetwork::Family family;
  // The full length, 32 or 128, when the text names no prefix; such a prefix isn't printed.
  unsigned prefix;
  std::string_view printed;  // the feed form
};

TEST(IpNetwork, ParsesAndPrints) {
  using F = IpNetwork::Family;
  const Accepted cases[] = {
      {"192.0.2.7", F::v4, 32, "192.0.2.7"},
      {"0.0.0.0", F::v4, 32, "0.0.0.0"},
      {"255.255.255.255", F::v4, 32, "255.255.255.255"},
      {"192.168.1.5/24", F::v4, 24, "192.168.1.5/24"},  // host bits kept
      {"10.0.0.0/8", F::v4, 8, "10.0.0.0/8"},
      {"10.0.0.0/255.0.0.0", F::v4, 8, "10.0.0.0/8"},
      {"10.1.2.3/255.255.255.128", F::v4, 25, "10.1.2.3/25"},
      {"1.2.3.4/0.0.0.0", F::v4, 0, "1.2.3.4/0"},
      {"1.2.3.4/255.255.255.255", F::v4, 32, "1.2.3.4"},
      {"192.0.2.7/32", F::v4, 32, "192.0.2.7"},
      {"1.2.3.4/0", F::v4, 0, "1.2.3.4/0"},
      {"1.2.3.4/008", F::v4, 8, "1.2.3.4/8"},
      {"2001:db8::1", F::v6, 128, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", F::v6, 128, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", F::v6, 128, "2001:db8::1"},
      {"::", F::v6, 128, "::"},
      {"0:0:0:0:0:0:0:0", F::v6, 128, "::"},
      {"::1", F::v6, 128, "::1"},
      {"::1:0", F::v6, 128, "::1:0"},
      {"1::", F::v6, 128, "1::"},
      {"1:0:0:1:0:0:0:1", F::v6, 128, "1:0:0:1::1"},  // longest run wins
      {"1:0:0:1:0:0:1:1", F::v6, 128, "1::1:0:0:1:1"},  // first of equal runs
      {"0:0:1:0:0:1:0:0", F::v6, 128, "::1:0:0:1:0:0"},
      {"2001:db8:0:1:1:1:1:1", F::v6, 128, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", F::v6, 128, "1:2:3:4:5:6:7:0"},  // "::" for a single group
      {"::2:3:4:5:6:7:8", F::v6, 128, "0:2:3:4:5:6:7:8"},
      {"a:b:c:d:e:f::", F::v6, 128, "a:b:c:d:e:f::"},
      {"::ffff:1.2.3.4", F::v6, 128, "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", F::v6, 128, "::ffff:1.2.3.4"},
      {"::ffff:0.0.0.0", F::v6, 128, "::ffff:0.0.0.0"},
      {"::1.2.3.4", F::v6, 128, "::102:304"},  // only the mapped block is printed dotted
      {"1:2:3:4:5:6:1.2.3.4", F::v6, 128, "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", F::v6, 128, "64:ff9b::c000:221"},
      {"2001:db8::/32", F::v6, 32, "2001:db8::/32"},
      {"fe80::1:2/64", F::v6, 64, "fe80::1:2/64"},
      {"::ffff:1.2.3.4/120", F::v6, 120, "::ffff:1.2.3.4/120"},
      {"::/0", F::v6, 0, "::/0"},
      {"1::/128", F::v6, 128, "1::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto n = IpNetwork::parse(c.text);
    // Must be an ASSERT, because the lines below dereference n. A refusal therefore ends the whole
    // table, not just this row.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->family, c.family);
    EXPECT_EQ(n->prefix, c.prefix);
    EXPECT_EQ(n->to_string(), c.printed);
    // The printed form reads back as the same value.
    auto again = IpNetwork::parse(n->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *n);
  }
}

TEST(IpNetwork, KeepsBytesAsWritten) {
  auto n = must_parse("192.168.1.5/24");
  EXPECT_EQ(n.bytes[0], 192);
  // The last octet lies outside the /24 and must still be 5, not masked to 0.
  EXPECT_EQ(n.bytes[3], 5);
  EXPECT_EQ(n.address_string(), "192.168.1.5");
  auto v6 = must_parse("2001:db8::ff00:42:8329");
  const std::array<std::uint8_t, 16> expected{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                              0,    0,    0xff, 0,    0, 0x42, 0x83, 0x29};
  EXPECT_EQ(v6.bytes, expected);
  EXPECT_EQ(v6, IpNetwork::v6(expected));
  EXPECT_EQ(must_parse("10.0.0.1"), IpNetwork::v4({10, 0, 0, 1}));
}

TEST(IpNetwork, RefusesOddText) {
  // A leading zero is refused in an octet, though "/008" is a valid prefix. A netmask needs its
  // ones in one block from the left, and only IPv4 takes one. "::" must stand for at least one
  // group, so 1:2:3:4::5:6:7:8, with eight already written, is refused.
  const std::string_view cases[] = {
      "", " ", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3",
      "01.2.3.4", "1.2.3.04", "1.2.3.00", "256.1.1.1", "1.2.3.1000", "-1.2.3.4", "1.2.3.+4",
      "0x1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4\n",
      "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/+8", "1.2.3.4/ 8", "1.2.3.4/-1", "1.2.3.4/0x8",
      "1.2.3.4/0008", "10.0.0.0/8/8", "10.0.0.0//8", "/8",
      "10.0.0.0/255.0.255.0", "10.0.0.0/0.255.255.255", "1.2.3.4/255.255.255.00",
      "1.2.3.4/255.255.255.0.0", "1.2.3.4/255.255.255",
      "::1/129", "::1/255.255.255.0", "::1/", "::1/1/1",
      "fe80::1%eth0", "fe80::1%1", ":::", "1::2::3", "::1::", ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "12345::", "g::", "1:2:3:4:5:6:7:8 ",
      "1.2.3.4::", "::1.2.3.4:5", "::01.2.3.4", "::1.2.3", "::256.1.1.1",
      "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:7:8:1.2.3.4", "::1:2:3:4:5:6:1.2.3.4",
      "[::1]", "::ffff:1.2.3.4/255.255.255.0",
  };
  for (auto text : cases) {
    EXPECT_FALSE(IpNetwork::parse(text)) << '"' << text << '"';
  }
}

TEST(IpNetwork, ParseAddressRefusesPrefix) {
  EXPECT_FALSE(IpNetwork::parse_address("10.0.0.0/8"));
  auto a = IpNetwork::parse_address("::1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prefix, 128);
}

TEST(IpNetwork, Contains) {
  struct Case {
    std::string_view net, addr;
    bool inside;
  };
  // The /13 rows end inside an octet: 8 bits of the first and 5 of the second count. 7 is 00000111
  // and shares its top five bits with 0, while 8 is 00001000 and doesn't.
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.5/24", "192.168.1.200", true},  // host bits of the network don't matter
      {"192.168.1.5/24", "192.168.2.5", false},
      {"10.0.0.0/13", "10.7.255.255", true},
      {"10.0.0.0/13", "10.8.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "::1", true},
      {"0.0.0.0/0", "::1", false},            // families never mix
      {"::/0", "1.2.3.4", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // contains() is literal; see unmapped()
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_parse(c.net).contains(must_parse(c.addr)), c.inside) << c.net << " " << c.addr;
  }
}

TEST(IpNetwork, Unmapped) {
  // The mapped block fixes the first 96 bits, so the prefix shrinks by 96: 104 becomes 8, and 96
  // becomes 0.
  EXPECT_EQ(must_parse("::ffff:10.0.0.0/104").unmapped(), must_parse("10.0.0.0/8"));
  EXPECT_EQ(must_parse("::ffff:1.2.3.4").unmapped(), must_parse("1.2.3.4"));
  EXPECT_EQ(must_parse("::ffff:0:0/96").unmapped(), must_parse("0.0.0.0/0"));
  // A /95 reaches beyond the mapped block and has no IPv4 equivalent, so it comes back unchanged.
  EXPECT_EQ(must_parse("::ffff:0:0/95").unmapped(), must_parse("::ffff:0:0/95"));
  EXPECT_EQ(must_parse("::1.2.3.4").unmapped(), must_parse("::1.2.3.4"));
  EXPECT_EQ(must_parse("1.2.3.4").unmapped(), must_parse("1.2.3.4"));
}

}  // namespace
}  // namespace qv
