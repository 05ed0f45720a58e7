#pragma once
// IP addresses and networks: the text forms the service reads and writes.

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct IpNetwork {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // Address bytes in network order; IPv4 uses the first four.
  std::array<std::uint8_t, 16> bytes{};
  // Prefix length: 0..32 for IPv4, 0..128 for IPv6.
  std::uint8_t prefix = 32;

  // "address[/prefix]": IPv4 dotted quad without leading zeros, or any RFC 4291 IPv6
  // form (embedded IPv4 tail allowed, no zone); the prefix is decimal, or for IPv4 a
  // contiguous dotted netmask. Host bits are kept as written.
  static result<IpNetwork> parse(std::string_view text);

  // Feed form: the bare address when the prefix is full length, else "address/prefix".
  // IPv6 per RFC 5952 (IPv4-mapped as ::ffff:a.b.c.d).
  std::string to_string() const;

  // The address alone, without prefix, in the same text forms.
  std::string address_string() const;

  // True when `addr` (its full address) lies inside this network (same family).
  bool contains(const IpNetwork& addr) const;

  std::size_t address_size() const { return family == Family::v4 ? 4 : 16; }

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

}  // namespace qv
