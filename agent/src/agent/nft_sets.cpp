/*
 * Works out what the nftables sets should hold and the nft text that gets them there, with
 * functions that keep no state between calls. desired computes the wanted elements from the bans,
 * parse_listing reads the present ones from nft's JSON, diff compares the two and script renders
 * the difference. Addresses of both families are handled as 128-bit integers, so masks, ranges and
 * ordering are plain integer arithmetic. Ends are absolute times inside, and `now` converts them
 * from and to the remaining times that nft uses.
 */
#include "agent/nft_sets.hpp"

#include "core/ip_network.hpp"

#include <simdjson.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace qv::agent::nft {

namespace {

constexpr std::int64_t kSlack = 2'000'000;  // two seconds
constexpr std::size_t kPerStatement = 5000;

bool is_v4(SetId s) { return s == addr_v4 || s == net_v4; }
bool is_net(SetId s) { return s == net_v4 || s == net_v6; }
unsigned bits_of(SetId s) { return is_v4(s) ? 32 : 128; }
// Shifting a 128-bit value by 128 is undefined, so the full width is handled apart. For 32 bits
// the result is 0xffffffff, for 0 bits it is 0.
u128 all_ones(unsigned bits) { return bits == 128 ? ~u128(0) : (u128(1) << bits) - 1; }
// The bits a prefix leaves free: 0xff for an IPv4 /24, and 0 for a full-length prefix.
u128 host_mask(unsigned bits, unsigned prefix) { return prefix == 0 ? all_ones(bits) : all_ones(bits - prefix); }

u128 value_of(const IpNetwork& n) {
  u128 v = 0;
  for (std::size_t i = 0; i < n.address_size(); ++i) v = (v << 8) | n.bytes[i];
  return v;
}

std::string address_text(SetId s, u128 v) {
  if (is_v4(s)) {
    std::array<std::uint8_t, 4> b{};
    for (int i = 3; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    return IpNetwork::v4(b).address_string();
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
  return IpNetwork::v6(b).address_string();
}

bool close_enough(std::int64_t a, std::int64_t b) {
  if (a == b) return true;
  if (a == kNever || b == kNever) return false;
  return (a > b ? a - b : b - a) <= kSlack;
}

// Cuts overlapping networks into ranges that do not overlap, each with the latest end
// among the networks that cover it; neighbours with the same end are joined.
std::vector<Element> flatten(std::vector<Element> nets, unsigned bits) {
  struct Event {
    u128 pos;
    bool add;
    std::int64_t expires;
  };
  const u128 top = all_ones(bits);
  std::vector<Event> events;
  events.reserve(nets.size() * 2);
  for (const auto& n : nets) {
    events.push_back({n.lo, true, n.expires});
    // A network that reaches the last address gets no closing event, because hi + 1 would lie
    // outside the address space (for IPv6 it would wrap to 0).
    if (n.hi != top) events.push_back({n.hi + 1, false, n.expires});
  }
  // The order of events at one position does not matter, as the loop applies them all before it
  // looks at `active`. A network's add still comes before its own removal, since hi + 1 is greater
  // than lo.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.pos < b.pos; });
  std::multiset<std::int64_t> active;
  std::vector<Element> out;
  for (std::size_t i = 0; i < events.size();) {
    u128 pos = events[i].pos;
    for (; i < events.size() && events[i].pos == pos; ++i) {
      if (events[i].add) {
        active.insert(events[i].expires);
      } else {
        // Erasing through an iterator drops one copy; erasing by value would also drop equal ends
        // of other networks that still cover this position.
        active.erase(active.find(events[i].expires));
      }
    }
    if (active.empty()) continue;
    u128 end = i < events.size() ? events[i].pos - 1 : top;
    std::int64_t expires = *active.rbegin();
    if (!out.empty() && out.back().hi + 1 == pos && out.back().expires == expires) {
      out.back().hi = end;
    } else {
      out.push_back({pos, end, expires});
    }
  }
  return out;
}

result<u128> address_value(SetId s, std::string_view text) {
  auto a = IpNetwork::parse_address(text);
  if (!a || (a->family == IpNetwork::Family::v4) != is_v4(s)) {
    return Error(ErrorKind::parse, fmt::format("set {} holds {}, not an address of its family", kSetNames[s], text));
  }
  return value_of(*a);
}

// One element of a listing: "a", {"prefix":{"addr":a,"len":n}} or {"range":[a,b]}.
result<Element> element_of(SetId s, simdjson::dom::element v) {
  std::string_view text;
  if (!v.get_string().get(text)) {
    auto a = address_value(s, text);
    if (!a) return a.error();
    return Element{*a, *a, kNever};
  }
  simdjson::dom::object prefix;
  if (!v["prefix"].get_object().get(prefix)) {
    std::string_view addr;
    std::int64_t len = 0;
    if (prefix["addr"].get_string().get(addr) || prefix["len"].get_int64().get(len) || len < 0 ||
        len > static_cast<std::int64_t>(bits_of(s))) {
      return Error(ErrorKind::parse, "a prefix element without address or length");
    }
    auto a = address_value(s, addr);
    if (!a) return a.error();
    u128 mask = host_mask(bits_of(s), static_cast<unsigned>(len));
    return Element{*a & ~mask, (*a & ~mask) | mask, kNever};
  }
  simdjson::dom::array range;
  if (!v["range"].get_array().get(range) && range.size() == 2) {
    std::string_view first, last;
    if (range.at(0).get_string().get(first) || range.at(1).get_string().get(last)) {
      return Error(ErrorKind::parse, "a range element without two addresses");
    }
    auto lo = address_value(s, first);
    if (!lo) return lo.error();
    auto hi = address_value(s, last);
    if (!hi) return hi.error();
    return Element{*lo, *hi, kNever};
  }
  return Error(ErrorKind::parse, "an element of an unknown form");
}

}  // namespace

std::size_t Contents::size() const {
  std::size_t n = 0;
  for (const auto& s : sets) n += s.size();
  return n;
}

std::size_t Diff::removals() const {
  std::size_t n = 0;
  for (const auto& s : remove) n += s.size();
  return n;
}

std::size_t Diff::additions() const {
  std::size_t n = 0;
  for (const auto& s : add) n += s.size();
  return n;
}

Contents desired(const std::vector<Ban>& bans, std::int64_t now) {
  std::array<std::map<u128, std::int64_t>, 2> addrs;  // v4, v6: the latest end per address
  std::array<std::vector<Element>, 2> nets;
  for (const Ban& b : bans) {
    if (b.expires <= now) continue;
    auto parsed = IpNetwork::parse(b.ip);
    if (!parsed) continue;  // checked long before it got here
    // Unmapping has to come before the prefix is compared with the maximum, so that a mapped
    // single address is counted as an IPv4 one.
    IpNetwork n = parsed->unmapped();
    std::size_t fam = n.family == IpNetwork::Family::v4 ? 0 : 1;
    unsigned bits = n.max_prefix();
    u128 v = value_of(n);
    if (n.prefix == bits) {
      // Several bans on one address become one element with the latest end. The map also yields
      // the ascending order that Contents promises.
      auto [it, fresh] = addrs[fam].try_emplace(v, b.expires);
      if (!fresh) it->second = std::max(it->second, b.expires);
    } else {
      u128 mask = host_mask(bits, n.prefix);
      nets[fam].push_back({v & ~mask, (v & ~mask) | mask, b.expires});
    }
  }
  Contents c;
  for (std::size_t fam = 0; fam < 2; ++fam) {
    auto& out = c.sets[fam == 0 ? addr_v4 : addr_v6];
    out.reserve(addrs[fam].size());
    for (const auto& [v, expires] : addrs[fam]) out.push_back({v, v, expires});
    c.sets[fam == 0 ? net_v4 : net_v6] = flatten(std::move(nets[fam]), fam == 0 ? 32 : 128);
  }
  return c;
}

Diff diff(const Contents& have, const Contents& want, std::int64_t now) {
  Diff d;
  for (std::size_t s = 0; s < kSetCount; ++s) {
    std::map<std::pair<u128, u128>, std::int64_t> h, w;
    for (const auto& e : have.sets[s]) {
      if (e.expires > now) h.emplace(std::make_pair(e.lo, e.hi), e.expires);
    }
    for (const auto& e : want.sets[s]) w.emplace(std::make_pair(e.lo, e.hi), e.expires);
    for (const auto& [range, expires] : h) {
      auto it = w.find(range);
      if (it == w.end()) {
        // Deleting an address that times out before the script runs would make nft refuse the
        // whole transaction. Ranges get no such grace, because one left in place could overlap a
        // range being added, which an interval set refuses.
        if (!is_net(static_cast<SetId>(s)) && expires != kNever && expires - now <= kSlack) continue;
        d.remove[s].push_back({range.first, range.second, expires});
      } else if (!close_enough(expires, it->second)) {
        // An element whose end has moved goes into both lists, so that script deletes it and adds
        // it again with the new timeout.
        d.remove[s].push_back({range.first, range.second, expires});
      }
    }
    for (const auto& [range, expires] : w) {
      auto it = h.find(range);
      if (it == h.end() || !close_enough(it->second, expires)) d.add[s].push_back({range.first, range.second, expires});
    }
  }
  return d;
}

std::string element_text(SetId s, const Element& e) {
  if (e.lo == e.hi) return address_text(s, e.lo);
  unsigned bits = bits_of(s);
  for (unsigned p = 0; p <= bits; ++p) {
    u128 mask = host_mask(bits, p);
    if ((e.lo & mask) == 0 && (e.lo | mask) == e.hi) return fmt::format("{}/{}", address_text(s, e.lo), p);
  }
  return address_text(s, e.lo) + "-" + address_text(s, e.hi);
}

std::string declarations(std::string_view table) {
  std::string out = fmt::format("add table inet {}\n", table);
  for (std::size_t s = 0; s < kSetCount; ++s) {
    out += fmt::format("add set inet {} {} {{ type {}; flags {}; }}\n", table, kSetNames[s],
                       is_v4(static_cast<SetId>(s)) ? "ipv4_addr" : "ipv6_addr",
                       is_net(static_cast<SetId>(s)) ? "interval,timeout" : "timeout");
  }
  return out;
}

std::string script(std::string_view table, const Diff& d, std::int64_t now) {
  std::string out = declarations(table);
  auto statements = [&](std::string_view verb, std::size_t s, const std::vector<Element>& elements, bool timeouts) {
    // Splits long lists: 12000 elements become statements of 5000, 5000 and 2000.
    for (std::size_t i = 0; i < elements.size(); i += kPerStatement) {
      out += fmt::format("{} element inet {} {} {{ ", verb, table, kSetNames[s]);
      for (std::size_t j = i; j < elements.size() && j < i + kPerStatement; ++j) {
        if (j > i) out += ", ";
        out += element_text(static_cast<SetId>(s), elements[j]);
        if (timeouts && elements[j].expires != kNever) {
          // Rounds microseconds up to milliseconds so that a ban does not end early: 1500 left
          // gives (1500 + 999) / 1000 = 2ms. The floor of 1 covers an end that has already been
          // reached.
          out += fmt::format(" timeout {}ms", std::max<std::int64_t>(1, (elements[j].expires - now + 999) / 1000));
        }
      }
      out += " }\n";
    }
  };
  // Removals in all sets come first, since a replaced element, or a range overlapping an old one,
  // can be added only once the old one is gone.
  for (std::size_t s = 0; s < kSetCount; ++s) statements("delete", s, d.remove[s], false);
  for (std::size_t s = 0; s < kSetCount; ++s) statements("add", s, d.add[s], true);
  return out;
}

result<Contents> parse_listing(std::string_view json, std::int64_t now) {
  // The elements and string views taken below point into the parser's memory, so it must outlive
  // the loop.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json.data(), json.size());
  simdjson::dom::element doc;
  if (auto e = parser.parse(padded).get(doc); e) {
    return Error(ErrorKind::parse, fmt::format("nft's listing is not JSON: {}", simdjson::error_message(e)));
  }
  simdjson::dom::array items;
  if (doc["nftables"].get_array().get(items)) return Error(ErrorKind::parse, "nft's listing has no \"nftables\" array");
  Contents c;
  for (simdjson::dom::element item : items) {
    simdjson::dom::object set;
    std::string_view name;
    if (item["set"].get_object().get(set) || set["name"].get_string().get(name)) continue;
    auto found = std::find(kSetNames.begin(), kSetNames.end(), name);
    if (found == kSetNames.end()) continue;
    auto s = static_cast<SetId>(found - kSetNames.begin());
    simdjson::dom::array elems;
    if (set["elem"].get_array().get(elems)) continue;  // empty
    for (simdjson::dom::element el : elems) {
      simdjson::dom::object wrapped;
      std::int64_t expires = kNever;
      simdjson::dom::element value = el;
      if (!el["elem"].get_object().get(wrapped)) {
        if (wrapped["val"].get(value)) return Error(ErrorKind::parse, "an element without \"val\"");
        std::int64_t left = 0;
        // A simdjson get returns an error code, so `!` means the value was found. The remaining
        // time in "expires" is preferred to the full "timeout"; with neither, the element stays at
        // kNever. A value of 90 gives now + 90000000.
        if (!wrapped["expires"].get_int64().get(left) || !wrapped["timeout"].get_int64().get(left)) {
          expires = now + left * 1'000'000;
        }
      }
      auto e = element_of(s, value);
      if (!e) return e.error();
      e->expires = expires;
      c.sets[s].push_back(*e);
    }
    std::sort(c.sets[s].begin(), c.sets[s].end(), [](const Element& a, const Element& b) { return a.lo < b.lo; });
  }
  return c;
}

}  // namespace qv::agent::nft
