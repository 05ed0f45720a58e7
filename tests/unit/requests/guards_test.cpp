#include "server/requests/guards.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::server {
namespace {

IpNetwork net(std::string_view text) { return *IpNetwork::parse(text); }

const std::vector<IpNetwork> kTrusted = {net("127.0.0.0/8"), net("::1"), net("10.9.0.0/16")};

TEST(Guards, TrustedProxyHeadersAreTakenVerbatim) {
  const auto peer = net("127.0.0.1");
  struct Case {
    std::optional<std::string_view> forwarded_for;
    std::string ip;
  };
  const Case ips[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"203.0.113.5, 198.51.100.7", "203.0.113.5, 198.51.100.7"},  // the whole list
      {"", ""},                                                    // empty, not the peer
      {" not-an-address ", " not-an-address "},
      {std::nullopt, "127.0.0.1"},                                 // the peer, no port
  };
  for (const auto& c : ips) {
    auto r = request_ip_addr({c.forwarded_for, {}, {}}, peer, kTrusted);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip, c.ip);
  }

  // Over the bound, or not UTF-8: no address at all (400), never stored or logged whole.
  const std::string longest(kMaxForwardedFor, '1');
  EXPECT_EQ(request_ip_addr({longest, {}, {}}, peer, kTrusted)->ip, longest);
  for (const std::string& bad : {longest + "1", std::string("203.0.113.5\xff"), std::string("\xc0\xaf")}) {
    auto r = request_ip_addr({bad, {}, {}}, peer, kTrusted);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().status, 400u);
  }
}

TEST(Guards, OnlyASuccessVerdictWithAUsableSubjectIsAnAgent) {
  const auto peer = net("127.0.0.1");
  const std::string_view rfc2253 = R"(CN=web\, 1\+\"x\"\;y,O=Example\, Inc.,C=DE)";
  const std::string dn_at_limit = "CN=" + std::string(kMaxSubjectDn - 3, 'a');
  struct Case {
    std::optional<std::string_view> verdict;
    std::optional<std::string_view> dn;
    bool verified;
  };
  const Case cases[] = {
      {"SUCCESS", "CN=agent", true},
      {"xSUCCESSy", "CN=agent", true},
      {"SUCCESS", rfc2253, true},
      {"SUCCESS", dn_at_limit, true},
      // The proxy's failure and no-certificate forms, whatever else they contain.
      {"FAILED:unable to verify the first certificate", "CN=agent", false},
      {"FAILED:SUCCESS", "CN=agent", false},
      {"NONE", "CN=agent", false},
      {"NONE SUCCESS", "CN=agent", false},
      {"success", "CN=agent", false},
      {"", "CN=agent", false},
      {std::nullopt, "CN=agent", false},
      {"FAILED", rfc2253, false},
      // A verified certificate whose subject names no agent.
      {"SUCCESS", std::nullopt, false},
      {"SUCCESS", "", false},
      {"SUCCESS", "CN=caf\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verdict.value_or("(absent)")) + " / " + std::string(c.dn.value_or("(absent)")));
    auto cert = nginx_cert_headers({{}, c.verdict, c.dn}, peer, kTrusted);
    EXPECT_EQ(cert.verified, c.verified);
    // The subject as the records show it: verbatim (RFC 2253 escapes included), or "no cert".
    EXPECT_EQ(cert.subject_dn, c.dn.value_or("no cert"));
  }
  const std::string over = dn_at_limit + "a";
  EXPECT_FALSE(nginx_cert_headers({{}, "SUCCESS", over}, peer, kTrusted).verified);
}

TEST(Guards, UntrustedPeerHeadersAreIgnored) {
  const ProxyHeaders forged{"198.51.100.1", "SUCCESS", "CN=admin"};
  for (std::string_view peer_text : {"203.0.113.9", "10.10.0.1", "::2", "2001:db8:0:0:0:0:0:1"}) {
    const auto peer = net(peer_text);
    auto r = request_ip_addr(forged, peer, kTrusted);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip, peer.address_string());
    auto cert = nginx_cert_headers(forged, peer, kTrusted);
    EXPECT_FALSE(cert.verified) << peer_text;
    EXPECT_EQ(cert.subject_dn, "no cert");
  }
  EXPECT_EQ(request_ip_addr({}, net("2001:db8:0:0:0:0:0:1"), kTrusted)->ip, "2001:db8::1");
  // Nobody is trusted without a list.
  EXPECT_EQ(request_ip_addr(forged, net("127.0.0.1"), {})->ip, "127.0.0.1");
  EXPECT_FALSE(nginx_cert_headers(forged, net("127.0.0.1"), {}).verified);
}

TEST(Guards, NoPeerAddress) {
  for (const ProxyHeaders& h : {ProxyHeaders{}, ProxyHeaders{"203.0.113.5", "SUCCESS", "CN=a"}}) {
    auto r = request_ip_addr(h, std::nullopt, kTrusted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_EQ(r.error().reason, "No IP address!");
    auto cert = nginx_cert_headers(h, std::nullopt, kTrusted);
    EXPECT_FALSE(cert.verified);
    EXPECT_EQ(cert.subject_dn, "no cert");
  }
}

TEST(Guards, MappedPeerCountsAsIpv4) {
  const auto mapped = net("::ffff:127.0.0.1");
  EXPECT_TRUE(is_trusted_proxy(mapped, kTrusted));
  EXPECT_EQ(request_ip_addr({}, mapped, kTrusted)->ip, "127.0.0.1");
  EXPECT_TRUE(nginx_cert_headers({{}, "SUCCESS", "CN=a"}, mapped, kTrusted).verified);
  EXPECT_EQ(request_ip_addr({"x", {}, {}}, net("::ffff:203.0.113.9"), kTrusted)->ip, "203.0.113.9");

  // A trusted network written in mapped form covers the plain IPv4 peer, and back.
  const std::vector<IpNetwork> mapped_list = {net("::ffff:10.0.0.0/104")};
  EXPECT_TRUE(is_trusted_proxy(net("10.1.2.3"), mapped_list));
  EXPECT_TRUE(is_trusted_proxy(net("::ffff:10.1.2.3"), mapped_list));
  EXPECT_FALSE(is_trusted_proxy(net("11.1.2.3"), mapped_list));
  EXPECT_FALSE(is_trusted_proxy(net("::1"), std::vector<IpNetwork>{net("127.0.0.1")}));
  EXPECT_FALSE(is_trusted_proxy(std::nullopt, kTrusted));
}

}  // namespace
}  // namespace qv::server
