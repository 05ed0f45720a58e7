#include "server/requests/guards.hpp"

namespace qv::server {

bool is_trusted_proxy(const std::optional<IpNetwork>& peer, std::span<const IpNetwork> trusted) {
  if (!peer) return false;
  const IpNetwork plain = peer->unmapped();
  for (const IpNetwork& net : trusted) {
    if (net.contains(*peer) || net.unmapped().contains(plain)) return true;
  }
  return false;
}

Outcome<RequestIpAddr> request_ip_addr(const ProxyHeaders& headers,
                                       const std::optional<IpNetwork>& peer,
                                       std::span<const IpNetwork> trusted) {
  if (headers.forwarded_for && is_trusted_proxy(peer, trusted)) {
    return RequestIpAddr{std::string(*headers.forwarded_for)};
  }
  if (peer) return RequestIpAddr{peer->unmapped().address_string()};
  return Refusal{400, std::string(guard_text::kNoIpAddress)};
}

NginxCertHeaders nginx_cert_headers(const ProxyHeaders& headers,
                                    const std::optional<IpNetwork>& peer,
                                    std::span<const IpNetwork> trusted) {
  NginxCertHeaders out{std::string(guard_text::kNoCert), false};
  if (!is_trusted_proxy(peer, trusted)) return out;
  if (headers.client_verify) {
    out.verified = headers.client_verify->find(guard_text::kSuccessToken) != std::string_view::npos;
  }
  if (headers.client_s_dn) out.subject_dn = std::string(*headers.client_s_dn);
  return out;
}

}  // namespace qv::server
