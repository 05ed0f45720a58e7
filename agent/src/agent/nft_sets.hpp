#pragma once
// The contents of the agent's nftables sets, worked out from what the fleet has banned:
// single addresses go to hash sets (addr_v4, addr_v6: "flags timeout"), networks to
// interval sets (net_v4, net_v6: "flags interval,timeout"). Hash sets keep each change
// cheap however many addresses there are (nft reads a whole interval set for every
// change of it), and an address inside a banned network never clashes with it, since
// the two live in different sets. Networks that overlap are cut into ranges that do not,
// each with the latest end among the bans that cover it, so that every part of the
// address space stays banned exactly as long as the longest ban on it, even while the
// agent is down. IPv4-mapped IPv6 addresses and networks go to the IPv4 sets.

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::nft {

using u128 = unsigned __int128;

enum SetId : std::size_t { addr_v4, addr_v6, net_v4, net_v6, kSetCount };
inline constexpr std::array<std::string_view, kSetCount> kSetNames = {"addr_v4", "addr_v6", "net_v4", "net_v6"};

// An end in unix microseconds; kNever for a ban without end.
inline constexpr std::int64_t kNever = INT64_MAX;

struct Element {
  u128 lo = 0;  // first address, inclusive
  u128 hi = 0;  // last address, inclusive
  std::int64_t expires = kNever;

  friend bool operator==(const Element&, const Element&) = default;
};

// Each set's elements, sorted by `lo`, not overlapping.
struct Contents {
  std::array<std::vector<Element>, kSetCount> sets;
  std::size_t size() const;
};

struct Ban {
  std::string ip;  // canonical_ip form
  std::int64_t expires = kNever;
};

// What the sets must hold at `now` for these bans (those ended by `now` left out).
Contents desired(const std::vector<Ban>& bans, std::int64_t now);

struct Diff {
  std::array<std::vector<Element>, kSetCount> remove, add;
  std::size_t removals() const;
  std::size_t additions() const;
  bool empty() const { return removals() == 0 && additions() == 0; }
};

// The changes that turn `have` into `want`. Ends that differ by at most two seconds
// count as equal (the kernel reports whole seconds). An element of `have` that has ended
// by `now` is taken as gone; a single address that is no longer wanted and ends within
// two seconds is left to end by itself.
Diff diff(const Contents& have, const Contents& want, std::int64_t now);

// "add table" and "add set" statements for the table and its four sets: harmless when
// they exist with the same definition.
std::string declarations(std::string_view table);

// One nft -f script: the declarations, then every removal, then every addition, with the
// time left until each end as the element's timeout.
std::string script(std::string_view table, const Diff& d, std::int64_t now);

// The sets' contents from `nft -j list table inet TABLE`; sets other than the four are
// ignored, a missing one is empty. Ends are read relative to `now`.
result<Contents> parse_listing(std::string_view json, std::int64_t now);

// The element as nft writes it: an address, "address/prefix", or "first-last".
std::string element_text(SetId set, const Element& e);

}  // namespace qv::agent::nft
