#include "core/ip_network.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decimal octet: 1 to 3 digits, 0..255, no leading zero ("0" itself is fine).
std::optional<std::uint8_t> parse_octet(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  // A leading zero is ambiguous: inet_aton reads 010 as octal 8, while a decimal reader gets 10.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 255) return std::nullopt;
  return std::uint8_t(v);
}

// Exactly four dot-separated octets.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The fourth part takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and fails as an
    // octet.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    auto octet = parse_octet(part);
    if (!octet) return false;
    out[i] = *octet;
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// A colon-separated list of fields (one side of "::", or the whole address). Each field
// is 1 to 4 hex digits, one group; the field that ends the address (`may_end_in_ipv4`)
// may instead be a dotted IPv4 address, two groups. Appends to `groups`, at most `limit`.
bool parse_ipv6_fields(std::string_view s, bool may_end_in_ipv4, std::uint16_t* groups,
                       std::size_t& count, std::size_t limit) {
  // One side of "::" may be empty. An empty whole address also returns true here, but parse_ipv6
  // then refuses it for not having eight groups.
  if (s.empty()) return true;
  while (true) {
    std::size_t colon = s.find(':');
    std::string_view field = s.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (field.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!last || !may_end_in_ipv4 || !parse_ipv4(field, v4)) return false;
      if (count + 2 > limit) return false;
      groups[count++] = std::uint16_t(v4[0] << 8 | v4[1]);
      groups[count++] = std::uint16_t(v4[2] << 8 | v4[3]);
      return true;
    }
    // A trailing colon leaves an empty remainder for the next round, so "1:" fails here; the
    // empty-text exit above applies only before the first field.
    if (field.empty() || field.size() > 4) return false;
    unsigned v = 0;
    for (char c : field) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = v << 4 | unsigned(h);
    }
    if (count + 1 > limit) return false;
    groups[count++] = std::uint16_t(v);
    if (last) return true;
    s.remove_prefix(colon + 1);
  }
}

// RFC 4291 text: eight groups, or fewer around one "::" that stands for at least one
// zero group; the last 32 bits may be written as a dotted IPv4 address. No zone index.
bool parse_ipv6(std::string_view s, std::uint8_t* out) {
  std::uint16_t head[8]{}, tail[8]{};
  std::size_t head_count = 0, tail_count = 0;
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_fields(s, true, head, head_count, 8) || head_count != 8) return false;
  } else {
    std::string_view left = s.substr(0, gap);
    std::string_view right = s.substr(gap + 2);
    // In "1:::2" the right side is ":2", which passes this test and fails on its empty first
    // field.
    if (right.find("::") != std::string_view::npos) return false;
    // The limit of 7 leaves at least one group for "::". The right side gets what the left did not
    // use: after "1:2::" it may hold up to five groups.
    if (!parse_ipv6_fields(left, false, head, head_count, 7)) return false;
    if (!parse_ipv6_fields(right, true, tail, tail_count, 7 - head_count)) return false;
  }
  std::uint16_t groups[8]{};
  std::copy(head, head + head_count, groups);
  // The tail is aligned to the end and the gap stays zero: 2001:db8::1 fills groups 0, 1 and 7.
  std::copy(tail, tail + tail_count, groups + 8 - tail_count);
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = std::uint8_t(groups[i] >> 8);
    out[2 * i + 1] = std::uint8_t(groups[i] & 0xff);
  }
  return true;
}

// Length of the run of one-bits from the left of a netmask, or nullopt when the
// one-bits are not contiguous.
std::optional<std::uint8_t> netmask_prefix(const std::uint8_t* mask) {
  std::uint32_t m = std::uint32_t(mask[0]) << 24 | std::uint32_t(mask[1]) << 16 |
                    std::uint32_t(mask[2]) << 8 | std::uint32_t(mask[3]);
  std::uint8_t ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t(0) << (32 - ones);
  if (m != expected) return std::nullopt;
  return ones;
}

Error parse_error(std::string_view what) {
  return Error(ErrorKind::parse, "invalid IP network: " + std::string(what));
}

void append_ipv4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(unsigned(b[i]));
  }
}

void append_ipv6(std::string& out, const std::uint8_t* b, bool mapped) {
  static constexpr char hex[] = "0123456789abcdef";
  if (mapped) {
    out += "::ffff:";
    append_ipv4(out, b + 12);
    return;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = std::uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of two or more zero groups; the first one wins a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // "::" already separates both sides, so the group right after the run gets no colon. For
    // 2001:db8::1 the run starts at 2 with length 5, and group 7 follows it directly. Without a
    // run the sum is -1 and matches no group.
    if (i > 0 && i != best_start + best_len) out += ':';
    std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (g >> shift) & 0xf;
      // Leading zero digits are skipped, but the last digit is written even when zero: 0x00a0
      // gives "a0" and 0 gives "0".
      if (nibble || started || shift == 0) {
        out += hex[nibble];
        started = true;
      }
    }
  }
}

}  // namespace

result<IpNetwork> IpNetwork::parse_address(std::string_view text) {
  IpNetwork n;
  // The twelve bytes behind an IPv4 address stay zero; the defaulted == compares all sixteen and
  // relies on that.
  if (parse_ipv4(text, n.bytes.data())) {
    n.family = Family::v4;
    n.prefix = 32;
    return n;
  }
  n.bytes = {};
  if (parse_ipv6(text, n.bytes.data())) {
    n.family = Family::v6;
    n.prefix = 128;
    return n;
  }
  return parse_error("not an IPv4 or IPv6 address");
}

result<IpNetwork> IpNetwork::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  auto addr = parse_address(text.substr(0, slash));
  if (!addr) return addr;
  if (slash == std::string_view::npos) return addr;
  IpNetwork n = *addr;
  std::string_view p = text.substr(slash + 1);
  if (p.find('/') != std::string_view::npos) return parse_error("more than one '/'");
  if (n.family == Family::v4 && p.find('.') != std::string_view::npos) {
    std::uint8_t mask[4];
    if (!parse_ipv4(p, mask)) return parse_error("netmask is not an IPv4 address");
    auto ones = netmask_prefix(mask);
    if (!ones) return parse_error("netmask one-bits are not contiguous");
    n.prefix = *ones;
    return n;
  }
  // Three digits at most keep the sum below from overflowing. Leading zeros are accepted, unlike
  // in an octet: "/08" is 8.
  if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit)) {
    return parse_error("prefix length is not a decimal number");
  }
  unsigned len = 0;
  for (char c : p) len = len * 10 + unsigned(c - '0');
  // The comparison comes before the narrowing to 8 bits, where 300 would turn into 44.
  if (len > n.max_prefix()) return parse_error("prefix length too large");
  n.prefix = std::uint8_t(len);
  return n;
}

IpNetwork IpNetwork::v4(const std::array<std::uint8_t, 4>& addr) {
  IpNetwork n;
  n.family = Family::v4;
  std::copy(addr.begin(), addr.end(), n.bytes.begin());
  n.prefix = 32;
  return n;
}

IpNetwork IpNetwork::v6(const std::array<std::uint8_t, 16>& addr) {
  IpNetwork n;
  n.family = Family::v6;
  n.bytes = addr;
  n.prefix = 128;
  return n;
}

bool IpNetwork::is_v4_mapped() const {
  if (family != Family::v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpNetwork IpNetwork::unmapped() const {
  // A prefix shorter than 96 reaches beyond the mapped range, so no IPv4 network corresponds to it
  // and prefix - 96 would be negative.
  if (!is_v4_mapped() || prefix < 96) return *this;
  IpNetwork n;
  n.family = Family::v4;
  std::copy(bytes.begin() + 12, bytes.end(), n.bytes.begin());
  n.prefix = std::uint8_t(prefix - 96);
  return n;
}

std::string IpNetwork::address_string() const {
  std::string out;
  if (family == Family::v4) {
    append_ipv4(out, bytes.data());
  } else {
    append_ipv6(out, bytes.data(), is_v4_mapped());
  }
  return out;
}

std::string IpNetwork::to_string() const {
  std::string out = address_string();
  if (prefix != max_prefix()) {
    out += '/';
    out += std::to_string(unsigned(prefix));
  }
  return out;
}

// Compares the leading bits given by this network's prefix; the prefix of `addr` is ignored, even
// when it is shorter.
bool IpNetwork::contains(const IpNetwork& addr) const {
  if (family != addr.family) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i) {
    if (bytes[i] != addr.bytes[i]) return false;
  }
  // Leaving here also keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  // A /20 has two full bytes and four remaining bits, so the third byte is compared under mask
  // 0xf0.
  std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
  return (bytes[full] & mask) == (addr.bytes[full] & mask);
}

}  // namespace qv
