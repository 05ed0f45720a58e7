#pragma once
// Caller identity guards: who the caller is, as the TLS-terminating proxy reports it.
//
// The proxy's headers are believed only when the connection comes from a trusted proxy
// (a peer inside one of the configured networks). From any other peer, or when the peer
// is unknown, the three headers are ignored: the caller's address is the peer's own and
// no certificate counts as verified. The functions take the first value of each header
// as the web layer found it (names matched case-insensitively, first occurrence only),
// or nullopt when the header is absent.
//
// Both values end up in log records and in the agent's and report's rows, so they are
// bounded: a forwarded address over kMaxForwardedFor bytes, or one that is not UTF-8,
// refuses the request with 400 (it is no address at all); a certificate name over
// kMaxSubjectDn bytes, empty, or not UTF-8 names no agent, and such a caller is
// refused as unverified (401).

#include "core/ip_network.hpp"
#include "web/refusal.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::server {

// Refused inputs carry the status that ends the request (one vocabulary with the web layer).
using web::Input;
using web::Refusal;

// The fixed texts of the guards.
namespace guard_text {
inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";
inline constexpr std::string_view kClientVerifyHeader = "X-ssl-client-verify";
inline constexpr std::string_view kClientDnHeader = "X-ssl-client-s-dn";
inline constexpr std::string_view kSuccessToken = "SUCCESS";
inline constexpr std::string_view kNoCert = "no cert";
inline constexpr std::string_view kNoIpAddress = "No IP address!";
}  // namespace guard_text

// Room for a chain of a few proxies' IPv6 addresses.
inline constexpr std::size_t kMaxForwardedFor = 512;
// Far above any certificate subject an agent is given.
inline constexpr std::size_t kMaxSubjectDn = 4096;

// The caller's address as text: the forwarded value verbatim (not parsed, possibly a
// list or empty), else the peer's address.
struct RequestIpAddr {
  std::string ip;
};

struct NginxCertHeaders {
  std::string subject_dn;  // verbatim, or "no cert"
  // The proxy reported a successful verification (the verdict contains "SUCCESS" and is
  // not in the proxy's failure or no-certificate form, "FAILED:..." or "NONE") of a
  // certificate whose subject names an agent (present, not empty, UTF-8, bounded).
  bool verified = false;
};

// The first values of the three proxy headers.
struct ProxyHeaders {
  std::optional<std::string_view> forwarded_for;
  std::optional<std::string_view> client_verify;
  std::optional<std::string_view> client_s_dn;
};

// True when `peer` lies in one of the `trusted` networks. An IPv4-mapped IPv6 peer
// matches IPv4 networks (and IPv4-mapped ones) as the IPv4 address it stands for.
bool is_trusted_proxy(const std::optional<IpNetwork>& peer, std::span<const IpNetwork> trusted);

// Fails with 400 "No IP address!" when there is no address to give, and with 400 when
// the forwarded address is over kMaxForwardedFor bytes or not UTF-8.
Input<RequestIpAddr> request_ip_addr(const ProxyHeaders& headers,
                                       const std::optional<IpNetwork>& peer,
                                       std::span<const IpNetwork> trusted);

// Never fails.
NginxCertHeaders nginx_cert_headers(const ProxyHeaders& headers,
                                    const std::optional<IpNetwork>& peer,
                                    std::span<const IpNetwork> trusted);

}  // namespace qv::server
