// IP network text: never crashes; whatever is read prints back to itself; the address
// part agrees with the C library's reader (which has the same strictness about octets).
#include "core/ip_network.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto net = qv::IpNetwork::parse(text);

  // Differential check of the address alone against inet_pton (no zone ids either way).
  if (text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
    const std::string c_text(text);
    unsigned char v4[4], v6[16];
    const bool libc_v4 = inet_pton(AF_INET, c_text.c_str(), v4) == 1;
    const bool libc_v6 = !libc_v4 && inet_pton(AF_INET6, c_text.c_str(), v6) == 1;
    if (bool(net) != (libc_v4 || libc_v6)) std::abort();
    if (net) {
      if (libc_v4 && (net->family != qv::IpNetwork::Family::v4 ||
                      std::memcmp(net->bytes.data(), v4, 4) != 0)) {
        std::abort();
      }
      if (libc_v6 && (net->family != qv::IpNetwork::Family::v6 ||
                      std::memcmp(net->bytes.data(), v6, 16) != 0)) {
        std::abort();
      }
    }
  }

  if (!net) return 0;
  if (net->prefix > net->max_prefix()) std::abort();
  const std::string printed = net->to_string();
  auto again = qv::IpNetwork::parse(printed);
  if (!again || !(*again == *net)) std::abort();
  if (again->to_string() != printed) std::abort();

  auto address = qv::IpNetwork::parse_address(net->address_string());
  if (!address || address->bytes != net->bytes || !net->contains(*address)) std::abort();
  const qv::IpNetwork plain = net->unmapped();
  if (plain != *net && !plain.contains(address->unmapped())) std::abort();
  return 0;
}
