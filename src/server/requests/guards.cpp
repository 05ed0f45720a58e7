/*
 * Works out the caller's address and certificate identity from the proxy headers and the
 * connection's peer. Both results depend on is_trusted_proxy: when it says no, the headers have no
 * effect. The address side can refuse the request, while the certificate side returns a value
 * whose flag tells whether the subject counts.
 */
#include "server/requests/guards.hpp"

#include "core/utf8.hpp"

#include <string>

namespace qv::server {

bool is_trusted_proxy(const std::optional<IpNetwork>& peer, std::span<const IpNetwork> trusted) {
  if (!peer) return false;
  const IpNetwork plain = peer->unmapped();
  for (const IpNetwork& net : trusted) {
    if (net.contains(*peer) || net.unmapped().contains(plain)) return true;
  }
  return false;
}

Input<RequestIpAddr> request_ip_addr(const ProxyHeaders& headers,
                                       const std::optional<IpNetwork>& peer,
                                       std::span<const IpNetwork> trusted) {
  // A trusted proxy that sends no such header falls through, and its own address is then given as
  // the caller's.
  if (headers.forwarded_for && is_trusted_proxy(peer, trusted)) {
    const std::string_view value = *headers.forwarded_for;
    if (value.size() > kMaxForwardedFor) {
      return Refusal{400, "X-Forwarded-For of " + std::to_string(value.size()) + " bytes is over the limit of " +
                              std::to_string(kMaxForwardedFor) + " bytes"};
    }
    if (!valid_utf8(value)) return Refusal{400, "X-Forwarded-For is not valid UTF-8"};
    return RequestIpAddr{std::string(value)};
  }
  if (peer) return RequestIpAddr{peer->unmapped().address_string()};
  return Refusal{400, std::string(guard_text::kNoIpAddress)};
}

NginxCertHeaders nginx_cert_headers(const ProxyHeaders& headers,
                                    const std::optional<IpNetwork>& peer,
                                    std::span<const IpNetwork> trusted) {
  NginxCertHeaders out{std::string(guard_text::kNoCert), false};
  if (!is_trusted_proxy(peer, trusted)) return out;
  // Copied before the verdict is looked at, so a subject can be present while verified stays
  // false.
  if (headers.client_s_dn) out.subject_dn = std::string(*headers.client_s_dn);
  if (!headers.client_verify || !headers.client_s_dn) return out;
  // The proxy's failure and no-certificate verdicts never count, whatever else they hold
  // ("FAILED:SUCCESS" is a failure whose reason happens to read SUCCESS).
  const std::string_view verdict = *headers.client_verify;
  const bool success = verdict.find(guard_text::kSuccessToken) != std::string_view::npos &&
                       !verdict.starts_with("FAILED") && !verdict.starts_with("NONE");
  // Without a usable subject the caller names no agent: several hosts would share an
  // agent called "no cert" or "".
  const std::string_view dn = *headers.client_s_dn;
  // A subject of 4096 bytes still counts and one of 4097 does not, though subject_dn keeps the
  // full text either way.
  const bool names_agent = !dn.empty() && dn.size() <= kMaxSubjectDn && valid_utf8(dn);
  out.verified = success && names_agent;
  return out;
}

}  // namespace qv::server
