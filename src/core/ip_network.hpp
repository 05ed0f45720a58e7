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

  // An address alone (no "/"), in the same forms; the prefix is full length.
  static result<IpNetwork> parse_address(std::string_view text);

  // A single address from its bytes (network order), prefix full length.
  static IpNetwork v4(const std::array<std::uint8_t, 4>& addr);
  static IpNetwork v6(const std::array<std::uint8_t, 16>& addr);

  // Feed form: the bare address when the prefix is full length, else "address/prefix".
  // IPv6 per RFC 5952 (IPv4-mapped as ::ffff:a.b.c.d).
  std::string to_string() const;

  // The address alone, without prefix, in the same text forms.
  std::string address_string() const;

  // True when `addr` (its full address) lies inside this network (same family).
  bool contains(const IpNetwork& addr) const;

  std::size_t address_size() const { return family == Family::v4 ? 4 : 16; }
  std::uint8_t max_prefix() const { return family == Family::v4 ? 32 : 128; }

  // True for an IPv6 address in ::ffff:0:0/96 (an IPv4 address seen through an IPv6 socket).
  bool is_v4_mapped() const;

  // An IPv4-mapped IPv6 value (prefix 96 or longer) as the IPv4 network it stands for
  // (::ffff:10.0.0.0/104 -> 10.0.0.0/8); any other value unchanged.
  IpNetwork unmapped() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

}  // namespace qv
