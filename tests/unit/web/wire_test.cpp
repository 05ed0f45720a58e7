/*
 * Pins down the bytes and rules at the edge of the HTTP layer: the serialized response head, which
 * header names and values are acceptable, what a content type may be built from, and how a peer
 * address becomes a network. The head is compared as one whole string, so header order and line
 * endings count as much as the values. The content type rules are checked at compile time and fail
 * the build, not a test run.
 */
#include "web/detail/peer_address.hpp"
#include "web/detail/response_head.hpp"
#include "web/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace qv::web::detail {
namespace {

TEST(ResponseHead, CarriesTheCommonHeadersAndTheFraming) {
  std::string out;
  const std::vector<Header> extra{{"Preference-Applied", "wait=30"}};
  // The length is passed as a number, so a head can be written without any body at hand.
  serialize_head(out, ResponseHead{404, "application/json", 12, ConnectionHeader::close, "svc", extra});
  std::string date(http_date());
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  ASSERT_EQ(date.size(), 29u) << date;
  // Fixed positions in the 29 characters: the comma at 3, the first colon of the time at 19, the
  // zone from 25 on.
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_EQ(date[19], ':');
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\n"
            "Server: svc\r\n"
            "Date: " + date + "\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 12\r\n"
            "Connection: close\r\n"
            "Preference-Applied: wait=30\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: SAMEORIGIN\r\n"
            "Permissions-Policy: interest-cohort=()\r\n"
            "\r\n");

  // Emptied so that the searches below see the second head alone. Its absent server name, length
  // and empty content type must leave out their header lines, not write them with blank values.
  out.clear();
  serialize_head(out, ResponseHead{204, {}, std::nullopt, ConnectionHeader::keep_alive, std::nullopt, {}});
  EXPECT_EQ(out.find("Server:"), std::string::npos);
  // The leading line break ties the match to the start of a header line.
  EXPECT_EQ(out.find("\r\nContent-Length:"), std::string::npos);
  EXPECT_EQ(out.find("\r\nContent-Type:"), std::string::npos);
  EXPECT_NE(out.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
}

TEST(ResponseHead, HeaderValuesWithControlCharactersAreInvalid) {
  EXPECT_TRUE(valid_header_value("text/plain; charset=utf-8\t"));
  // A line break inside a value would end the header early and let the rest pass as a header of
  // its own.
  EXPECT_FALSE(valid_header_value("text/plain\r\nSet-Cookie: x"));
  // The explicit length keeps the NUL in the view; built from the bare literal it would stop after
  // the a.
  EXPECT_FALSE(valid_header_value(std::string_view("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
  EXPECT_TRUE(valid_header_name("Preference-Applied"));
  // Empty, space, colon, line break and non-ASCII bytes: none can be part of a header name.
  for (std::string_view bad : {"", "a b", "a:b", "a\r\nb", "\xc3\xa4"}) EXPECT_FALSE(valid_header_name(bad)) << bad;
}

// A response does not own its content type: only texts fixed at compile time may be one,
// so that no handler can hand over a string that is gone before the answer is written.
static_assert(!std::is_constructible_v<qv::web::ContentType, std::string>);
static_assert(!std::is_constructible_v<qv::web::ContentType, std::string_view>);
// Also proves that a literal can be converted and read back in a constant expression.
static_assert(std::string_view(qv::web::ContentType("text/plain")) == "text/plain");

TEST(PeerNetwork, MapsIpv4MappedAddressesToIpv4) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* address;
    IpNetwork::Family family;
    std::uint8_t prefix;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"192.0.2.7", IpNetwork::Family::v4, 32, {192, 0, 2, 7}},
      {"::ffff:192.0.2.7", IpNetwork::Family::v4, 32, {192, 0, 2, 7}},
      {"2001:db8::1", IpNetwork::Family::v6, 128, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1", IpNetwork::Family::v6, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto network = peer_network(ip::make_address(c.address));
    EXPECT_EQ(network.family, c.family) << c.address;
    EXPECT_EQ(network.prefix, c.prefix) << c.address;
    // Compares as many leading bytes as the row lists, four for v4 and sixteen for v6; what
    // follows the four is left unchecked.
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), network.bytes.begin())) << c.address;
  }
}

}  // namespace
}  // namespace qv::web::detail
