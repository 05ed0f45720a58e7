// A random fleet against the real schema, checked against a small model of it.
//
// Hosts report bans (addresses and networks, several jails, expiries) and unbans (of an
// address or a network, by hand), the allowlist changes, agents list, apply and confirm
// (at once, late, in parts, after listing again, in the transaction of their next listing
// as a waiting agent does, never for a jail their host lacks; alone or several in one
// batched listing, as the waiting feed lists its waiters; several waiting agents coming back
// together in one call, as the service gathers them, newcomers and one agent twice among
// them, checked against the same requests made one by one),
// newcomers join late, the sweep and the retention routine run, and a ban or an unban
// stays in flight on a second connection while the others go on. At checkpoints and at
// the end the fleet goes quiet, and then every agent's host must hold exactly the fleet's
// active bans in its jails and be sent nothing but the bans of the jails it lacks, and
// every active ban must carry the model's expiry. The store confirms by its full settling
// or, for the actions just above an agent's position, a short way (which may stop below
// actions committed after the agent's listing or still in flight); a run of seeds must
// have drawn all of these (counted per confirmation).
//
// Each seed runs with the ban policies off or on (repeat offenders, IPv6 prefixes, or
// both; the seed decides): the model widens and escalates as the policies' rule says.
//
// The statements are the service's, with its parameter types. Every run is seeded; the
// seed is printed on failure and taken back from the environment:
//   QV_FLEET_SEED=N       run that seed only
//   QV_FLEET_SECONDS=S    run seeds one after another for about S seconds (default 45; longer,
//                         up to 4 S, until every way the run must draw has occurred)
//   QV_FLEET_STEPS=K      steps per seed (default 400)
// A replayed seed makes the same moves; when a ban's expiry passes relative to a listing
// depends on the machine's speed, so such a race may need a few replays to show again.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// ---- networks, as PostgreSQL writes them -------------------------------------------

struct Net {
  int family = 4;
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 32;
  std::string text;
};

Net parse_net(const std::string& text) {
  Net n;
  n.text = text;
  auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  n.family = addr.find(':') == std::string::npos ? 4 : 6;
  if (inet_pton(n.family == 4 ? AF_INET : AF_INET6, addr.c_str(), n.bytes.data()) != 1) {
    throw std::runtime_error("bad network " + text);
  }
  n.prefix = slash == std::string::npos ? (n.family == 4 ? 32 : 128) : std::stoi(text.substr(slash + 1));
  return n;
}

// m <<= n: m equal to or inside n.
bool within(const Net& m, const Net& n) {
  if (m.family != n.family || m.prefix < n.prefix) return false;
  for (int bit = 0; bit < n.prefix; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((m.bytes[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) return false;
  }
  return true;
}
bool overlaps(const Net& a, const Net& b) { return within(a, b) || within(b, a); }

// What hosts ban and unban, and what the allowlist takes: small, so that keys collide,
// networks cover addresses, and IPv6 mixes in.
const std::vector<std::string> kBanPool = {
    "192.0.2.1",   "192.0.2.2",      "192.0.2.3",      "192.0.2.70",  "192.0.2.71",
    "192.0.2.64/28", "198.51.100.7", "198.51.100.8",   "2001:db8::1", "2001:db8::2",
    "2001:db8::/64", "203.0.113.9",  "::ffff:192.0.2.1"};
const std::vector<std::string> kUnbanPool = {"192.0.2.1", "192.0.2.70", "198.51.100.7", "2001:db8::1",
                                             "192.0.2.0/24", "192.0.2.64/28", "2001:db8::/48", "203.0.113.9"};
const std::vector<std::string> kAllowPool = {"192.0.2.64/28", "198.51.100.0/24", "2001:db8::/64"};
const std::vector<std::string> kJails = {"sshd", "nginx", "postfix"};

using Key = std::pair<std::string, std::string>;  // network text, jail

std::string at_text(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld+00", buf, static_cast<long long>(us % 1000000));
  return out;
}

// ---- the model of the fleet -----------------------------------------------------------

// The ban policies of a run. The repeat-offender window spans the whole run.
struct Policy {
  bool repeat = false;
  double factor = 2;
  std::optional<std::chrono::microseconds> max;  // nullopt: no cap
  bool prefixes = false;
  int prefix = 64;

  std::string describe() const {
    std::string out = repeat ? "repeat offenders (factor " + std::to_string(factor) + ", max " +
                                   (max ? std::to_string(max->count()) + " us" : "none") + ")"
                             : "";
    if (prefixes) out += (out.empty() ? "" : ", ") + std::string("IPv6 /") + std::to_string(prefix);
    return out.empty() ? "policies off" : out;
  }
};

std::string format_net(const Net& n) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(n.family == 4 ? AF_INET : AF_INET6, n.bytes.data(), buf, sizeof buf);
  const int full = n.family == 4 ? 32 : 128;
  return n.prefix == full ? std::string(buf) : std::string(buf) + "/" + std::to_string(n.prefix);
}

// The fleet's bans as the store must see them. A ban report's key and expiry are
// decided here, the policies included.
class Fleet {
 public:
  enum class Outcome { refused, expired, held };
  struct Banned {
    Outcome outcome;
    Key key;          // the ban's (network, jail)
    bool widened;     // its network is wider than the report's (the reporter is not its holder)
  };

  explicit Fleet(Policy policy = {}) : policy_(policy) {}
  const Policy& policy() const { return policy_; }

  // The network a report of `net` is kept under: a single IPv6 address widened to the
  // prefix, unless the prefix overlaps the IPv4-mapped or NAT64 range or an entry.
  Net network_of(const Net& net) const {
    if (!policy_.prefixes || net.family != 6 || net.prefix != 128) return net;
    Net wide = net;
    wide.prefix = policy_.prefix;
    for (int bit = wide.prefix; bit < 128; ++bit) wide.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    wide.text = format_net(wide);
    for (const char* reserved : {"::ffff:0:0/96", "64:ff9b::/96"}) {
      if (overlaps(wide, parse_net(reserved))) return net;
    }
    for (const auto& w : allowlist_) {
      if (overlaps(w, wide)) return net;
    }
    return wide;
  }

  Banned ban(const Net& reported_net, const std::string& jail, std::optional<Clock::time_point> expires,
             Clock::time_point reported) {
    const Net net = network_of(reported_net);
    Banned out{Outcome::held, Key{net.text, jail}, net.text != reported_net.text};
    for (const auto& w : allowlist_) {
      if (overlaps(w, net)) return out.outcome = Outcome::refused, out;
    }
    if (expires && *expires <= reported) return out.outcome = Outcome::expired, out;
    auto it = active_.find(out.key);
    if (it == active_.end()) {
      // A new ban: escalated by the bans of its network opened before it.
      active_[out.key] = escalated(expires, reported, opened_[net.text]++);
    } else if (!expires || !it->second) {
      it->second.reset();  // joined (also one past its expiry that no sweep has lifted)
    } else {
      it->second = std::max(*it->second, *expires);
    }
    return out;
  }

  // The repeat-offender rule: the duration times factor^n, at most the cap (none: over
  // 100 years is permanent), never shorter than reported.
  std::optional<Clock::time_point> escalated(std::optional<Clock::time_point> expires, Clock::time_point reported,
                                             int n) const {
    if (!policy_.repeat || !expires || n == 0) return expires;
    const double base = std::chrono::duration<double>(*expires - reported).count();
    const double cap = policy_.max ? std::chrono::duration<double>(*policy_.max).count() : 3155760000.0;
    double secs = 0;
    if (std::log(base) + n * std::log(policy_.factor) >= std::log(cap)) {
      if (!policy_.max) return std::nullopt;
      secs = cap;
    } else {
      secs = base * std::pow(policy_.factor, n);
    }
    secs = std::max(secs, base);
    return reported + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::microseconds(std::llround(secs * 1e6)));
  }

  // The bans an unban of `net` lifts: [those certainly still active, all the model has].
  std::pair<std::size_t, std::size_t> unban(const Net& reported_net, Clock::time_point now) {
    const Net net = network_of(reported_net);
    std::size_t sure = 0, all = 0;
    for (auto it = active_.begin(); it != active_.end();) {
      if (within(parse_net(it->first.first), net)) {
        ++all;
        if (!it->second || *it->second >= now) ++sure;
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    return {sure, all};
  }

  void allow(const Net& w) {
    allowlist_.push_back(w);
    std::erase_if(active_, [&](const auto& kv) { return overlaps(parse_net(kv.first.first), w); });
  }
  void disallow(const std::string& text) {
    std::erase_if(allowlist_, [&](const Net& n) { return n.text == text; });
  }
  bool allowed(const std::string& text) const {
    return std::any_of(allowlist_.begin(), allowlist_.end(), [&](const Net& n) { return n.text == text; });
  }

  // The sweep lifted `key`: it must have been due by `until`.
  bool swept(const Key& key, Clock::time_point until) {
    auto it = active_.find(key);
    if (it == active_.end() || !it->second || *it->second > until) return false;
    active_.erase(it);
    return true;
  }
  // The keys whose expiry passed before `t` (a sweep after `t` lifts them).
  std::vector<Key> due_before(Clock::time_point t) const {
    std::vector<Key> out;
    for (const auto& [key, exp] : active_) {
      if (exp && *exp < t) out.push_back(key);
    }
    return out;
  }
  std::optional<std::optional<Clock::time_point>> expiry(const Key& k) const {
    auto it = active_.find(k);
    if (it == active_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Clock::time_point> last_expiry_before(Clock::time_point limit) const {
    std::optional<Clock::time_point> last;
    for (const auto& [key, exp] : active_) {
      if (exp && *exp < limit && (!last || *exp > *last)) last = exp;
    }
    return last;
  }
  bool expiry_between(Clock::time_point from, Clock::time_point to) const {
    return std::any_of(active_.begin(), active_.end(),
                       [&](const auto& kv) { return kv.second && *kv.second >= from && *kv.second <= to; });
  }
  std::set<Key> active() const {
    std::set<Key> out;
    for (const auto& kv : active_) out.insert(kv.first);
    return out;
  }
  bool has(const Key& k) const { return active_.count(k) != 0; }
  bool expired_by(const Key& k, Clock::time_point t) const {
    auto it = active_.find(k);
    return it != active_.end() && it->second && *it->second <= t;
  }

 private:
  Policy policy_;
  std::map<Key, std::optional<Clock::time_point>> active_;  // nullopt: no expiry
  std::map<std::string, int> opened_;                       // bans opened per network
  std::vector<Net> allowlist_;
};

// One host: its jails, what its jails hold, and its agent's unconfirmed work.
struct Host {
  std::string name;
  std::int64_t id = 0;
  bool joined = false;
  std::set<std::string> jails;
  std::set<Key> holds;
  struct Applied {
    std::int64_t id;
    Clock::time_point listed;
  };
  std::vector<Applied> unconfirmed;
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string describe(const std::vector<Action>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : ", ") + std::to_string(a.id) + " " + a.action + " " + a.ip + " " + a.jail;
  return "[" + out + "]";
}

// ---- the run ----------------------------------------------------------------------------

class FleetRun {
 public:
  FleetRun(std::uint64_t seed, int steps)
      : rng_(seed), steps_(steps), db_(schema_database()), main_(PgCluster::shared().conninfo(db_)),
        side_(PgCluster::shared().conninfo(db_)) {
    // The seed's policies: off, repeat offenders, IPv6 prefixes, or both.
    Policy policy;
    const int which = pick(4);
    policy.repeat = which == 1 || which == 3;
    policy.prefixes = which == 2 || which == 3;
    policy.factor = pick(2) == 0 ? 2 : 1.5;
    if (pick(3) != 0) policy.max = std::chrono::milliseconds(1500);
    policy.prefix = pick(2) == 0 ? 64 : 48;
    fleet_ = Fleet(policy);
    main_.exec("update ban_policy set repeat_offenders = $1::boolean, repeat_window = '1 day', "
               "repeat_factor = $2::numeric, repeat_max = $3::bigint * interval '1 microsecond', "
               "ipv6_prefixes = $4::boolean, ipv6_prefix = $5::integer",
               {p_text(policy.repeat ? "on" : "off"), p_text(std::to_string(policy.factor)),
                p_text(policy.max ? std::optional(std::to_string(policy.max->count())) : std::nullopt),
                p_text(policy.prefixes ? "on" : "off"), p_text(std::to_string(policy.prefix))});
    int hosts = 3 + pick(2);
    for (int i = 0; i < hosts; ++i) {
      Host h;
      h.name = "host-" + std::to_string(i);
      for (const auto& j : kJails) {
        if (pick(5) != 0) h.jails.insert(j);  // now and then a host lacks a jail
      }
      if (h.jails.empty()) h.jails.insert(kJails[0]);
      hosts_.push_back(h);
    }
    // One or two newcomers join later; the others are there from the start.
    int late = 1 + pick(2);
    for (int i = late; i < hosts; ++i) join(hosts_[i]);
  }

  void run() {
    for (step_ = 1; step_ <= steps_; ++step_) {
      one_step();
      if (step_ % 100 == 0) checkpoint();
    }
    for (auto& h : hosts_) {
      if (!h.joined) join(h);
    }
    checkpoint();
  }

  std::string policies() const { return fleet_.policy().describe(); }

  struct Ways {
    long full = 0, short_way = 0;
    long short_below = 0;  // of short_way: the cursor stopped below newer or unfinished ids
    long together = 0, checked = 0, twice = 0, newcomers = 0;  // calls of agents coming back together
    // Confirmations of agents that came back once in such a call of three requests or
    // more: done for the whole call by its short way, or refused by it and settled one by one.
    long together_short = 0, together_settled = 0;
    // Calls of three requests or more in which no agent that comes once confirms anything
    // (an idle fleet's returns: the call has no confirmation to decide).
    long quiet = 0;
  };
  const Ways& ways() const { return ways_; }

  std::string trail() const {
    std::string out;
    for (const auto& line : log_) out += "  " + line + "\n";
    return out;
  }

 private:
  // ---- randomness ----
  int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
  template <class T>
  const T& any(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }
  Host* any_joined(bool except_in_flight = true) {
    std::vector<Host*> c;
    for (auto& h : hosts_) {
      if (h.joined && !(except_in_flight && in_flight_ && in_flight_->host == &h)) c.push_back(&h);
    }
    return c.empty() ? nullptr : c[static_cast<std::size_t>(pick(static_cast<int>(c.size())))];
  }

  void note(const std::string& what) {
    log_.push_back("step " + std::to_string(step_) + ": " + what);
    if (log_.size() > 60) log_.pop_front();
  }
  [[noreturn]] void fail(const std::string& what) { throw Failure("step " + std::to_string(step_) + ": " + what); }

  // ---- the moves ----
  void one_step() {
    if (in_flight_ && --in_flight_->steps_left <= 0) commit_in_flight();
    int r = pick(100);
    bool reports_allowed = !in_flight_;  // a report could wait for the transaction in flight
    if (r < 25) {
      if (reports_allowed) host_bans();
    } else if (r < 35) {
      if (reports_allowed) host_unbans();
    } else if (r < 55) {
      if (pick(3) == 0) return_together();
      else if (Host* h = any_joined()) sync(*h);
    } else if (r < 63) {
      if (Host* h = any_joined()) list_and_apply(*h, "lists and applies, confirms later");
    } else if (r < 68) {
      if (pick(2) == 0) {
        if (Host* h = any_joined()) list_only(*h);
      } else {
        list_together();
      }
    } else if (r < 78) {
      if (Host* h = any_joined()) confirm_some(*h);
    } else if (r < 81) {
      for (auto& h : hosts_) {
        if (!h.joined) { join(h); break; }
      }
    } else if (r < 86) {
      sweep();
    } else if (r < 89) {
      if (reports_allowed) change_allowlist();
    } else if (r < 92) {
      prune();
    } else if (r < 96) {
      if (!in_flight_) start_in_flight();
    } else {
      if (in_flight_) commit_in_flight(pick(2) == 0);
    }
    // Confirmations are sent within a bounded time (the retention horizon relies on it).
    for (auto& h : hosts_) {
      if (in_flight_ && in_flight_->host == &h) continue;
      if (!h.unconfirmed.empty() && Clock::now() - h.unconfirmed.front().listed > 1s) confirm_all(h);
    }
  }

  std::optional<Clock::time_point> pick_expiry(Clock::time_point now) {
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: return std::nullopt;
      case 4: case 5: case 6: return now + 1h;
      case 7: case 8: return now + std::chrono::milliseconds(100 + pick(200));  // passes during the run
      default: return now - 1h;                                                 // already over
    }
  }

  void host_bans() {
    Host* h = any_joined();
    if (!h) return;
    std::vector<std::string> jails(h->jails.begin(), h->jails.end());
    const std::string& jail = any(jails);
    Net net = parse_net(any(kBanPool));
    auto now = Clock::now();
    auto expires = pick_expiry(now);
    auto want = fleet_.ban(net, jail, expires, now);
    auto got = main_.create_ban(net.text, jail, h->id, at_text(now), expires ? std::optional(at_text(*expires)) : std::nullopt,
                                "model");
    note(h->name + " bans " + net.text + " in " + jail + (expires ? (*expires < now ? " (already over)" : " (expiring)") : "") +
         (want.widened ? " as " + want.key.first : ""));
    if (got.has_value() != (want.outcome == Fleet::Outcome::held)) {
      fail("create_ban of " + net.text + " " + jail + (got ? " opened or joined a ban" : " returned no row") +
           ", the model says otherwise");
    }
    if (want.outcome == Fleet::Outcome::held && !want.widened) h->holds.insert(want.key);
  }

  void host_unbans() {
    Host* h = any_joined();
    if (!h) return;
    Net net = parse_net(any(kUnbanPool));
    std::vector<std::string> jails(h->jails.begin(), h->jails.end());
    h->holds.erase({net.text, any(jails)});  // unbanned by hand in one of its jails
    auto now = Clock::now();
    auto [sure, all] = fleet_.unban(net, now);
    auto lifted = main_.create_unban(net.text, h->id, at_text(now));
    note(h->name + " unbans " + net.text + " (" + std::to_string(lifted.size()) + " lifted)");
    if (lifted.size() < sure || lifted.size() > all) {
      fail("create_unban of " + net.text + " lifted " + std::to_string(lifted.size()) + ", the model expects " +
           std::to_string(sure) + " to " + std::to_string(all));
    }
  }

  void join(Host& h) {
    h.id = main_.register_agent("CN=" + h.name + ",O=fleet", at_text(Clock::now()));
    h.joined = true;
    note(h.name + " joins");
  }

  // Applies a listing in order, as the agent does; actions for a jail the host lacks fail.
  std::vector<std::int64_t> apply(Host& h, const std::vector<Action>& list) {
    std::vector<std::int64_t> applied;
    for (const auto& a : list) {
      if (!h.jails.count(a.jail)) continue;
      if (a.action == "ban") h.holds.insert({a.ip, a.jail});
      else if (a.action == "unban") h.holds.erase({a.ip, a.jail});
      else fail("unknown action " + a.action);
      applied.push_back(a.id);
    }
    return applied;
  }

  std::vector<Action> list(Host& h) {
    auto l = main_.list(h.id);
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (l[i - 1].id >= l[i].id) fail("listing of " + h.name + " is not in id order: " + describe(l));
    }
    return l;
  }

  void list_and_apply(Host& h, const std::string& how) {
    auto l = list(h);
    auto now = Clock::now();
    for (auto id : apply(h, l)) h.unconfirmed.push_back({id, now});
    note(h.name + " " + how + " " + describe(l));
  }

  void sync(Host& h) {
    if (pick(2) == 0) {
      confirm_and_list(h);
      // A woken agent asks again at once, carrying what it just applied.
      if (pick(2) == 0) confirm_and_list(h);
      return;
    }
    list_and_apply(h, "syncs");
    confirm_all(h);
  }

  // A waiting agent's return: what it applied since its last listing is confirmed in the
  // transaction of its next listing, before that listing; what comes is applied and
  // confirmed the same way next time (or within the bounded time below).
  void confirm_and_list(Host& h) {
    std::vector<std::int64_t> ids;
    for (const auto& a : h.unconfirmed) ids.push_back(a.id);
    main_.exec("begin");
    const bool settled = confirm_counted(h, ids, true);
    auto l = list(h);
    main_.exec("commit");
    h.unconfirmed.clear();
    auto now = Clock::now();
    for (auto id : apply(h, l)) h.unconfirmed.push_back({id, now});
    note(h.name + " confirms " + std::to_string(ids.size()) + (settled ? "" : " (short way)") +
         " and lists in one transaction " + describe(l));
  }

  // Waiting agents that come back within one gathering window, done in one call: a host's
  // waiting POST carries what it applied since its last listing (or nothing), a GET
  // carries nothing; now and then a host comes twice, and a newcomer's first listing is
  // among them. Either the call is real and each host applies its answers in order, or
  // it is rolled back and the same requests are then made one by one, each in its own
  // transaction as the service's one-agent path makes them: every listing, every
  // position and every belief row must be the same.
  struct Return {
    Host* host;
    std::optional<std::vector<std::int64_t>> confirm;
    std::string dn() const { return "CN=" + host->name + ",O=fleet"; }
  };

  void return_together() {
    std::vector<Return> requests;
    const bool everyone = pick(2) == 0;  // a wake that brings every host back
    const bool quiet = pick(6) == 0;     // waits that ran out: nobody confirms
    for (auto& h : hosts_) {
      if (in_flight_ && in_flight_->host == &h) continue;
      if (!everyone && pick(3) == 0) continue;
      const int times = pick(5) == 0 ? 2 : 1;
      for (int t = 0; t < times; ++t) {
        Return r{&h, std::nullopt};
        if (!quiet && pick(3) != 0) {
          r.confirm.emplace();
          if (t == 0 || pick(2) == 0) {
            for (const auto& a : h.unconfirmed) r.confirm->push_back(a.id);
          }
        }
        requests.push_back(r);
      }
    }
    if (requests.empty()) return;
    std::shuffle(requests.begin(), requests.end(), rng_);
    std::string json = "[";
    for (const auto& r : requests) {
      if (json.size() > 1) json += ",";
      json += "{\"dn\":\"" + r.dn() + "\",\"address\":\"198.51.100.1\"";
      if (r.confirm) {
        std::string ids;
        for (auto id : *r.confirm) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        json += ",\"confirm\":[" + ids + "]";
      }
      json += "}";
    }
    json += "]";
    const bool real = pick(2) == 0;
    ++ways_.together;
    if (!real) ++ways_.checked;
    std::set<Host*> seen;
    bool twice = false, newcomer = false;
    for (const auto& r : requests) {
      twice = twice || !seen.insert(r.host).second;
      newcomer = newcomer || !r.host->joined;
    }
    ways_.twice += twice;
    ways_.newcomers += newcomer;
    // Confirmations the call settles one by one: those its short way refuses, and every
    // one of an agent that comes twice (every one, in a call of fewer than three requests,
    // which is done request by request).
    long once_confirming = 0, twice_confirming = 0;
    for (const auto& r : requests) {
      if (!r.confirm) continue;
      const auto n = std::count_if(requests.begin(), requests.end(), [&](const Return& o) { return o.host == r.host; });
      ++(n == 1 ? once_confirming : twice_confirming);
    }
    const std::string settle_calls =
        "select coalesce(pg_stat_get_xact_function_calls('confirm_actions(bigint, bigint[], timestamptz)'::regprocedure), 0)";
    const auto before = Clock::now();
    main_.exec("begin");
    main_.exec("set local track_functions = 'pl'");
    const auto calls_before = std::stoll(main_.value(settle_calls));
    auto rows = main_.exec("select request, agent_id, id, action, ip, jail from list_changes_for_returning_agents($1, $2::jsonb)",
                           {p_timestamptz(at_text(before)), p_text(json)});
    const long refused = static_cast<long>(std::stoll(main_.value(settle_calls)) - calls_before) - twice_confirming;
    if (refused < 0 || refused > once_confirming) {
      fail("returning agents: " + std::to_string(refused) + " of " + std::to_string(once_confirming) +
           " confirmations settled one by one");
    }
    if (requests.size() >= 3) {
      ways_.quiet += once_confirming == 0;
      ways_.together_settled += refused;
      ways_.together_short += once_confirming - refused;
    } else if (refused != once_confirming) {
      fail("returning agents: a call of " + std::to_string(requests.size()) + " requests settled " +
           std::to_string(refused) + " of " + std::to_string(once_confirming) + " confirmations one by one");
    }
    std::vector<std::optional<std::int64_t>> agents(requests.size());
    std::vector<std::vector<Action>> lists(requests.size());
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      const int n = std::stoi(PQgetvalue(rows.get(), i, 0));
      if (n < 1 || n > static_cast<int>(requests.size())) fail("returning agents: a row for request " + std::to_string(n));
      const auto at = static_cast<std::size_t>(n - 1);
      const std::int64_t agent = std::stoll(PQgetvalue(rows.get(), i, 1));
      if (agents[at] && *agents[at] != agent) fail("returning agents: request " + std::to_string(n) + " has two agents");
      agents[at] = agent;
      if (PQgetisnull(rows.get(), i, 2)) continue;
      lists[at].push_back({std::stoll(PQgetvalue(rows.get(), i, 2)), PQgetvalue(rows.get(), i, 3), PQgetvalue(rows.get(), i, 4),
                           PQgetvalue(rows.get(), i, 5)});
    }
    std::string what;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Host& h = *requests[i].host;
      if (!agents[i]) fail("returning agents: no row for " + h.name);
      if (h.joined && *agents[i] != h.id) fail("returning agents: " + h.name + " answered as agent " + std::to_string(*agents[i]));
      for (std::size_t k = 1; k < lists[i].size(); ++k) {
        if (lists[i][k - 1].id >= lists[i][k].id) fail("returning agents: " + h.name + "'s list is not in id order");
      }
      what += " " + h.name + (requests[i].confirm ? " confirming " + std::to_string(requests[i].confirm->size()) : "") + " " +
              describe(lists[i]);
    }
    if (real) {
      main_.exec("commit");
      forget_carried(requests);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        Host& h = *requests[i].host;
        if (!h.joined) {
          h.id = *agents[i];
          h.joined = true;
        }
        auto now = Clock::now();
        for (auto id : apply(h, lists[i])) h.unconfirmed.push_back({id, now});
      }
      note("came back together:" + what);
      return;
    }
    const auto together = positions(requests);
    main_.exec("rollback");
    // The same requests one by one, in the order the call takes them (by agent id, newcomers
    // last by subject, one agent's as given).
    std::vector<std::size_t> order(requests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](std::size_t i) {
      const Host& h = *requests[i].host;
      return std::make_pair(h.joined ? h.id : std::numeric_limits<std::int64_t>::max(), requests[i].dn());
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<std::vector<Action>> alone(requests.size());
    forget_carried(requests);
    for (auto i : order) {
      Host& h = *requests[i].host;
      main_.exec("begin");
      const auto agent = main_.register_agent(requests[i].dn(), at_text(Clock::now()));
      if (requests[i].confirm) main_.confirm(agent, *requests[i].confirm, at_text(Clock::now()));
      h.id = agent;
      h.joined = true;
      alone[i] = list(h);
      main_.exec("commit");
    }
    const bool expiry = fleet_.expiry_between(before - 50ms, Clock::now() + 50ms);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (describe(alone[i]) != describe(lists[i]) && !expiry) {
        fail("returning together, " + requests[i].host->name + " is sent " + describe(lists[i]) + ", one by one " +
             describe(alone[i]));
      }
      auto now = Clock::now();
      for (auto id : apply(*requests[i].host, alone[i])) requests[i].host->unconfirmed.push_back({id, now});
    }
    const auto one_by_one = positions(requests);
    if (together != one_by_one && !expiry) {
      fail("returning together leaves positions and beliefs " + together + "; one by one " + one_by_one);
    }
    note("came back together (checked one by one):" + what);
  }

  // What the requests carried is confirmed; the rest stays to be confirmed.
  static void forget_carried(const std::vector<Return>& requests) {
    for (const auto& r : requests) {
      if (!r.confirm) continue;
      std::erase_if(r.host->unconfirmed, [&](const Host::Applied& a) {
        return std::find(r.confirm->begin(), r.confirm->end(), a.id) != r.confirm->end();
      });
    }
  }

  // The requests' agents' positions and belief rows, by subject.
  std::string positions(const std::vector<Return>& requests) {
    std::set<std::string> dns;
    for (const auto& r : requests) dns.insert(r.dn());
    std::string out;
    for (const auto& dn : dns) {
      out += dn + ": " + main_.value("select a.cursor_id || ' ' || a.sync_from || ' ' || a.sync_to || ' ' || "
                                     "(a.last_confirm_at is not null) || ' [' || coalesce((select string_agg(k.ban_id || "
                                     "case when k.held then '+' else '-' end, ' ' order by k.ban_id) from agent_ban k "
                                     "where k.agent_id = a.id), '') || ']' from agent a where a.subject_dn = $1",
                                     {p_text(dn)}) +
             "; ";
    }
    return out;
  }

  void list_only(Host& h) {
    auto l = list(h);
    note(h.name + " lists only " + describe(l));
  }

  // The waiting feed's wake-up: several agents listed in one call. Each one's part is in
  // id order and is what its own listing says (compared right after, unless an expiry
  // falls between the two), or it is applied as that agent's listing.
  void list_together() {
    std::vector<Host*> group;
    for (auto& h : hosts_) {
      if (h.joined && !(in_flight_ && in_flight_->host == &h) && pick(3) != 0) group.push_back(&h);
    }
    if (group.empty()) return;
    std::vector<std::int64_t> ids;
    for (Host* h : group) ids.push_back(h->id);
    ids.push_back(ids.back() + 1000);  // an agent that does not exist is left out
    const auto before = Clock::now();
    auto batch = list_many(ids);
    const bool apply_it = pick(2) == 0;
    std::string what;
    for (Host* h : group) {
      const auto& l = batch[h->id];
      for (std::size_t i = 1; i < l.size(); ++i) {
        if (l[i - 1].id >= l[i].id) fail("batched listing of " + h->name + " is not in id order: " + describe(l));
      }
      if (apply_it) {
        auto now = Clock::now();
        for (auto id : apply(*h, l)) h->unconfirmed.push_back({id, now});
      } else {
        auto own = list(*h);
        if (describe(own) != describe(l) && !fleet_.expiry_between(before - 50ms, Clock::now() + 50ms)) {
          fail("batched listing gives " + h->name + " " + describe(l) + ", its own listing " + describe(own));
        }
      }
      what += " " + h->name + " " + describe(l);
    }
    if (batch.size() > group.size()) fail("batched listing lists an agent it was not asked for");
    note(std::string("listed together") + (apply_it ? " and applied:" : ":") + what);
  }

  std::map<std::int64_t, std::vector<Action>> list_many(const std::vector<std::int64_t>& ids) {
    auto r = main_.exec("select agent_id, id, action, ip, jail from list_changes_for_agents($1)", {p_int8_array(ids)});
    std::map<std::int64_t, std::vector<Action>> out;
    std::int64_t last = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::int64_t agent = std::stoll(PQgetvalue(r.get(), i, 0));
      if (agent < last) fail("batched listing is not ordered by agent");
      last = agent;
      out[agent].push_back({std::stoll(PQgetvalue(r.get(), i, 1)), PQgetvalue(r.get(), i, 2), PQgetvalue(r.get(), i, 3),
                            PQgetvalue(r.get(), i, 4)});
    }
    return out;
  }

  // Returns how the store took it, for the trail.
  std::string confirm(Host& h, std::vector<std::int64_t> ids) {
    return confirm_counted(h, ids, false) ? "" : " (short way)";
  }

  // Confirms and counts which way the store took: the full settling, or the short way for
  // the actions just above the agent's position. Both must occur in a run of seeds.
  bool confirm_counted(Host& h, const std::vector<std::int64_t>& ids, bool in_transaction) {
    bool below = false;
    const bool settled = main_.confirm_settled(h.id, ids, at_text(Clock::now()), in_transaction, &below);
    ++(settled ? ways_.full : ways_.short_way);
    if (!settled && below) ++ways_.short_below;
    return settled;
  }

  void confirm_all(Host& h) {
    if (h.unconfirmed.empty()) return;
    std::vector<std::int64_t> ids;
    for (const auto& a : h.unconfirmed) ids.push_back(a.id);
    h.unconfirmed.clear();
    const auto way = confirm(h, ids);
    note(h.name + " confirms all " + std::to_string(ids.size()) + way);
  }

  void confirm_some(Host& h) {
    std::vector<std::int64_t> ids;
    std::string how;
    switch (pick(4)) {
      case 0: {  // the oldest part (batched confirmation)
        std::size_t n = h.unconfirmed.empty() ? 0 : 1 + static_cast<std::size_t>(pick(static_cast<int>(h.unconfirmed.size())));
        for (std::size_t i = 0; i < n; ++i) ids.push_back(h.unconfirmed[i].id);
        h.unconfirmed.erase(h.unconfirmed.begin(), h.unconfirmed.begin() + static_cast<long>(n));
        how = "the oldest " + std::to_string(n);
        break;
      }
      case 1: {  // any part, in any order
        std::vector<Host::Applied> keep;
        for (const auto& a : h.unconfirmed) (pick(2) ? ids.push_back(a.id) : keep.push_back(a));
        std::shuffle(ids.begin(), ids.end(), rng_);
        h.unconfirmed = keep;
        how = std::to_string(ids.size()) + " at random";
        break;
      }
      case 2:  // nothing: a confirmation that carries no id
        how = "nothing";
        break;
      default: {  // all, with ids the store must ignore
        for (const auto& a : h.unconfirmed) ids.push_back(a.id);
        std::size_t n = ids.size();
        h.unconfirmed.clear();
        ids.push_back(987654321);
        ids.push_back(-1);
        if (n > 0) ids.push_back(ids[0]);
        how = "all " + std::to_string(n) + " with unknown and repeated ids";
      }
    }
    const auto way = confirm(h, ids);
    note(h.name + " confirms " + how + way);
  }

  // The sweep lifts what has expired: every ban due before it started (unless a
  // transaction in flight holds it) and nothing that was not due when it ended. Which of
  // the bans due in between it lifted is read back, so that the model knows whether a
  // later report of such a key joins it or opens a new ban.
  void sweep() {
    const auto before = Clock::now();
    auto lifted = main_.sweep();
    const auto after = Clock::now();
    note("sweep (" + std::to_string(lifted.size()) + " lifted)");
    auto r = main_.exec("select network, jail from ban where unban_id = any($1)", {p_int8_array(lifted)});
    std::set<Key> keys;
    for (int i = 0; i < PQntuples(r.get()); ++i) keys.insert({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)});
    for (const auto& k : fleet_.due_before(before)) {
      if (!in_flight_ && !keys.count(k)) fail("the sweep left " + k.first + " " + k.second + ", expired before it");
    }
    for (const auto& k : keys) {
      if (!fleet_.swept(k, after)) fail("the sweep lifted " + k.first + " " + k.second + ", which was not due");
    }
  }

  void change_allowlist() {
    const std::string& w = any(kAllowPool);
    if (fleet_.allowed(w)) {
      main_.exec("select allowlist_remove($1)", {{650, w}});
      fleet_.disallow(w);
      note("allowlist drops " + w);
    } else {
      main_.exec("select allowlist_add($1, 'model')", {{650, w}});
      fleet_.allow(parse_net(w));
      note("allowlist takes " + w);
    }
  }

  // Retention may remove only what no agent can be sent again: every listing stays the same.
  void prune() {
    auto now = Clock::now();
    auto oldest = now;
    for (const auto& h : hosts_) {
      for (const auto& a : h.unconfirmed) oldest = std::min(oldest, a.listed);
    }
    // Older than anything an agent listed and has not yet confirmed.
    double age = std::chrono::duration<double>(now - oldest).count() + 0.2;
    // The repeat-offender window counts lifted bans too: retention keeps what it counts.
    if (fleet_.policy().repeat) age = std::max(age, 86400.0);
    std::map<std::string, std::vector<Action>> before;
    for (auto& h : hosts_) {
      if (h.joined && !(in_flight_ && in_flight_->host == &h)) before[h.name] = list(h);
    }
    auto r = main_.exec("call prune_history(make_interval(secs => $1::float8), 7, null, null, null)",
                        {p_text(std::to_string(age))});
    note("prune older than " + std::to_string(age) + " s: " + PQgetvalue(r.get(), 0, 0) + " bans, " +
         PQgetvalue(r.get(), 0, 1) + " reports");
    for (auto& h : hosts_) {
      auto it = before.find(h.name);
      if (it == before.end()) continue;
      auto after = list(h);
      // A ban whose expiry passed meanwhile is no longer offered, pruning or not.
      auto now_after = Clock::now();
      for (auto* l : {&it->second, &after}) {
        std::erase_if(*l, [&](const Action& a) { return a.action == "ban" && fleet_.expired_by({a.ip, a.jail}, now_after); });
      }
      if (describe(after) != describe(it->second)) {
        fail("pruning changed what " + h.name + " is sent: " + describe(it->second) + " before, " + describe(after) +
             " after");
      }
    }
  }

  // A ban report (of a key no ban holds), an unban or an allowlist entry that stays open
  // on the second connection while listings, confirmations, sweeps, newcomers and pruning
  // go on; and now and then a report or an entry that races it on the first.
  void start_in_flight() {
    Host* h = any_joined();
    if (!h) return;
    InFlight f;
    f.host = h;
    f.steps_left = 1 + pick(6);
    int kind = pick(6);
    if (kind == 0) {
      const std::string& w = any(kAllowPool);
      if (fleet_.allowed(w)) return;
      f.host = nullptr;
      f.allow = parse_net(w);
      side_.exec("begin");
      side_.exec("select allowlist_add($1, 'model')", {{650, w}});
      note("allowlist takes " + w + ", in flight");
    } else if (kind <= 3) {
      std::vector<std::string> jails(h->jails.begin(), h->jails.end());
      Net net = parse_net(any(kBanPool));
      std::string jail = any(jails);
      const Net kept = fleet_.network_of(net);
      bool blocked = fleet_.has({kept.text, jail});
      for (const auto& w : kAllowPool) blocked = blocked || (fleet_.allowed(w) && overlaps(parse_net(w), kept));
      if (blocked) return;
      auto now = Clock::now();
      f.expires = pick_expiry(now);
      if (f.expires && *f.expires <= now) f.expires = now + 1h;
      f.ban = Key{net.text, jail};
      f.at = now;
      side_.exec("begin");
      auto got = side_.create_ban(net.text, jail, h->id, at_text(now),
                                  f.expires ? std::optional(at_text(*f.expires)) : std::nullopt, "in flight");
      if (!got) fail("the ban in flight was not opened");
      note(h->name + " bans " + net.text + " in " + jail + ", in flight");
    } else {
      Net net = parse_net(any(kUnbanPool));
      std::vector<std::string> jails(h->jails.begin(), h->jails.end());
      h->holds.erase({net.text, any(jails)});
      f.unban = net;
      side_.exec("begin");
      side_.create_unban(net.text, h->id, at_text(Clock::now()));
      note(h->name + " unbans " + net.text + ", in flight");
    }
    in_flight_ = f;
  }

  // Commits what is in flight; first, when asked, starts a report or an allowlist entry on
  // the first connection that must wait for it (a ban in flight and an entry covering it,
  // in either order): the store must end as if the one in flight came first.
  void commit_in_flight(bool race = false) {
    InFlight f = *in_flight_;
    std::optional<std::string> entry;
    std::optional<Key> report;
    Host* reporter = nullptr;
    std::optional<Clock::time_point> expires;
    Clock::time_point reported;
    if (race && f.ban) {
      Net net = parse_net(f.ban->first);
      for (const auto& w : kAllowPool) {
        if (!fleet_.allowed(w) && overlaps(parse_net(w), net)) entry = w;
      }
      if (entry) main_.send("select allowlist_add($1, 'model')", {{650, *entry}});
    } else if (race && f.allow) {
      reporter = any_joined();
      std::vector<std::string> inside;
      for (const auto& n : kBanPool) {
        if (overlaps(parse_net(n), *f.allow)) inside.push_back(n);
      }
      if (reporter && !inside.empty()) {
        std::vector<std::string> jails(reporter->jails.begin(), reporter->jails.end());
        report = Key{any(inside), any(jails)};
        reported = Clock::now();
        expires = pick_expiry(reported);
        main_.send(kCreateBanSql, {p_inet(report->first), p_text(report->second), p_timestamptz(at_text(reported)),
                                   p_timestamptz(expires ? std::optional(at_text(*expires)) : std::nullopt),
                                   p_int8(reporter->id), p_text("198.51.100.1"), p_text("racing")});
      }
    }
    in_flight_.reset();
    side_.exec("commit");
    if (f.ban) {
      auto want = fleet_.ban(parse_net(f.ban->first), f.ban->second, f.expires, f.at);
      if (want.outcome != Fleet::Outcome::held) fail("model: the ban in flight is not held");
      if (!want.widened) f.host->holds.insert(want.key);
    } else if (f.unban) {
      fleet_.unban(*f.unban, Clock::now());
    } else {
      fleet_.allow(*f.allow);
    }
    note("in flight committed");
    if (entry) {
      if (!main_.ready(10s)) fail("the allowlist entry racing the ban does not finish");
      main_.finish();
      fleet_.allow(parse_net(*entry));
      note("allowlist takes " + *entry + ", after waiting for the ban in flight");
    }
    if (report) {
      if (!main_.ready(10s)) fail("the ban racing the allowlist entry does not finish");
      auto rows = PQntuples(main_.finish().get());
      auto want = fleet_.ban(parse_net(report->first), report->second, expires, reported);
      note(reporter->name + " bans " + report->first + " in " + report->second + ", after waiting for the entry");
      if ((rows == 1) != (want.outcome == Fleet::Outcome::held)) fail("the ban racing the allowlist entry was not refused");
      if (want.outcome == Fleet::Outcome::held && !want.widened) reporter->holds.insert(want.key);
    }
  }

  // ---- quiet and check ----
  void checkpoint() {
    if (in_flight_) commit_in_flight();
    for (auto& h : hosts_) {
      if (h.joined) confirm_all(h);
    }
    // Let every short expiry pass, then sweep: what is left is the fleet's for good.
    auto horizon = Clock::now() + 2s;
    if (auto last = fleet_.last_expiry_before(horizon)) {
      std::this_thread::sleep_until(*last + 20ms);
    }
    sweep();
    check_expiries();
    for (auto& h : hosts_) {
      if (!h.joined) continue;
      for (int round = 0; round < 4; ++round) {
        auto l = list(h);
        auto applied = apply(h, l);
        if (applied.empty()) break;
        confirm(h, applied);
      }
    }
    note("checkpoint");
    auto active = fleet_.active();
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::vector<Action>> listed;
    for (auto& h : hosts_) {
      if (!h.joined) continue;
      std::set<Key> want, holds, owed, sent;
      for (const auto& k : active) {
        (h.jails.count(k.second) ? want : owed).insert(k);
      }
      for (const auto& k : h.holds) {
        if (h.jails.count(k.second)) holds.insert(k);
      }
      if (holds != want) fail(h.name + " holds " + keys(holds) + ", the fleet's active bans are " + keys(want));
      auto l = list(h);
      for (const auto& a : l) {
        if (a.action != "ban") fail(h.name + " is still sent " + describe(l));
        sent.insert({a.ip, a.jail});
      }
      if (sent != owed) fail(h.name + " is sent " + describe(l) + ", it lacks the jails of " + keys(owed));
      check_rows(h);
      ids.push_back(h.id);
      listed[h.id] = l;
    }
    // The set-based listing of all of them says the same as each one's own listing.
    auto r = main_.exec("select agent_id, id, action, ip, jail from pending_actions($1) order by agent_id, id", {p_int8_array(ids)});
    std::map<std::int64_t, std::vector<Action>> batch;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      batch[std::stoll(PQgetvalue(r.get(), i, 0))].push_back(
          {std::stoll(PQgetvalue(r.get(), i, 1)), PQgetvalue(r.get(), i, 2), PQgetvalue(r.get(), i, 3),
           PQgetvalue(r.get(), i, 4)});
    }
    auto together = list_many(ids);
    for (auto id : ids) {
      if (describe(batch[id]) != describe(listed[id])) {
        fail("pending_actions for agent " + std::to_string(id) + " gives " + describe(batch[id]) + ", its listing " +
             describe(listed[id]));
      }
      if (describe(together[id]) != describe(listed[id])) {
        fail("list_changes_for_agents gives agent " + std::to_string(id) + " " + describe(together[id]) +
             ", its listing " + describe(listed[id]));
      }
    }
  }

  // Every active ban is the model's, with the model's expiry (to the millisecond: the
  // store computes an escalated one in floating point).
  void check_expiries() {
    auto r = main_.exec(
        "select network, jail, (extract(epoch from expires_at) * 1000000)::bigint from ban where unban_id is null");
    if (PQntuples(r.get()) != static_cast<int>(fleet_.active().size())) {
      fail("the store has " + std::to_string(PQntuples(r.get())) + " active bans, the model " + keys(fleet_.active()));
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Key key{PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)};
      auto want = fleet_.expiry(key);
      if (!want) fail("the store has an active ban of " + key.first + " " + key.second + ", the model has none");
      const bool none = PQgetisnull(r.get(), i, 2);
      std::string what = key.first + " " + key.second + " expires " + (none ? "never" : PQgetvalue(r.get(), i, 2));
      if (none != !want->has_value()) fail(what + ", the model says otherwise");
      if (!none) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>((*want)->time_since_epoch()).count();
        if (std::llabs(std::stoll(PQgetvalue(r.get(), i, 2)) - us) > 1000) {
          fail(what + ", the model says " + std::to_string(us));
        }
      }
    }
  }

  // What the store keeps of an agent is what it has not confirmed: each row's belief is
  // true of the host (an action it cannot apply, or a ban it does hold), and says what
  // the agent's position does not already say.
  void check_rows(const Host& h) {
    auto r = main_.exec(
        "select k.held, b.id is not null, b.unban_id is null, b.network, b.jail, "
        "       assumed_held(b.id, b.unban_id, b.opened_by, a.id, a.cursor_id, a.sync_from, a.sync_to) = k.held "
        "from agent_ban k join agent a on a.id = k.agent_id left join ban b on b.id = k.ban_id "
        "where k.agent_id = $1",
        {p_int8(h.id)});
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      bool held = PQgetvalue(r.get(), i, 0)[0] == 't';
      bool exists = PQgetvalue(r.get(), i, 1)[0] == 't';
      bool active = PQgetvalue(r.get(), i, 2)[0] == 't';
      Key key{PQgetvalue(r.get(), i, 3), PQgetvalue(r.get(), i, 4)};
      std::string what = h.name + " has a row (" + (held ? "held" : "not held") + ") for " + key.first + " " +
                         key.second + (active ? ", active" : ", lifted");
      if (!exists) fail(h.name + " has a row for a ban that is gone");
      if (held && !h.holds.count(key)) fail(what + ", which its host does not hold");
      if (!held && active && h.jails.count(key.second)) fail(what + ", an action it has applied");
      if (PQgetvalue(r.get(), i, 5)[0] == 't') fail(what + ", which its position already implies");
    }
  }

  static std::string keys(const std::set<Key>& s) {
    std::string out;
    for (const auto& k : s) out += (out.empty() ? "" : ", ") + k.first + " " + k.second;
    return "{" + out + "}";
  }

  struct InFlight {
    Host* host = nullptr;
    int steps_left = 0;
    std::optional<Key> ban;
    std::optional<Clock::time_point> expires;
    Clock::time_point at;
    std::optional<Net> unban;
    std::optional<Net> allow;
  };

  std::mt19937_64 rng_;
  int steps_;
  int step_ = 0;
  std::string db_;
  Conn main_, side_;
  Fleet fleet_;
  std::vector<Host> hosts_;
  std::optional<InFlight> in_flight_;
  std::deque<std::string> log_;
  Ways ways_;
};

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stol(v) : fallback;
}

TEST(FleetModel, EveryHostEndsWithExactlyTheFleetsActiveBans) {
  const int steps = static_cast<int>(env_number("QV_FLEET_STEPS", 400));
  const char* fixed = std::getenv("QV_FLEET_SEED");
  const auto budget = std::chrono::seconds(env_number("QV_FLEET_SECONDS", 45));
  std::uint64_t seed = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  const auto started = std::chrono::steady_clock::now();
  int runs = 0;
  FleetRun::Ways ways;
  do {
    FleetRun run(seed, steps);
    try {
      run.run();
    } catch (const std::exception& e) {
      FAIL() << "seed " << seed << " (" << run.policies() << ") failed at " << e.what() << "\nlast moves:\n"
             << run.trail() << "replay: QV_FLEET_SEED=" << seed << " QV_FLEET_STEPS=" << steps
             << " (with QV_SOURCE_DIR set) " << ::testing::internal::GetArgvs()[0];
    }
    ways.full += run.ways().full;
    ways.short_way += run.ways().short_way;
    ways.short_below += run.ways().short_below;
    ways.together += run.ways().together;
    ways.checked += run.ways().checked;
    ways.twice += run.ways().twice;
    ways.newcomers += run.ways().newcomers;
    ways.together_short += run.ways().together_short;
    ways.together_settled += run.ways().together_settled;
    ways.quiet += run.ways().quiet;
    ++runs;
    ++seed;
    // Past the budget only while a way the checks below need has not occurred yet (a slow
    // machine may finish a single seed in the budget), up to four budgets.
    const bool covered = ways.full > 0 && ways.short_way > 0 && ways.short_below > 0 && ways.checked > 0 &&
                         ways.twice > 0 && ways.newcomers > 0 && ways.together_short > 0 && ways.together_settled > 0 &&
                         ways.quiet > 0;
    const auto spent = std::chrono::steady_clock::now() - started;
    if (fixed && *fixed) break;
    if (spent >= budget && (covered || spent >= 4 * budget)) break;
  } while (true);
  const auto first = static_cast<unsigned long long>(seed - static_cast<std::uint64_t>(runs));
  std::printf("fleet model: %d seed(s) of %d steps, from seed %llu, in %.1f s; confirmations: %ld by the full "
              "settling, %ld the short way (%ld of them stopping below newer or unfinished actions); agents "
              "coming back together: %ld calls, %ld checked one by one, %ld with an agent twice, %ld with a "
              "newcomer, %ld of three or more with nothing to confirm; their confirmations of agents that came "
              "once: %ld the call's short way, %ld settled one by one\n",
              runs, steps, first, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              ways.full, ways.short_way, ways.short_below, ways.together, ways.checked, ways.twice, ways.newcomers, ways.quiet,
              ways.together_short, ways.together_settled);
  // Both ways of confirming were checked against the model.
  EXPECT_GT(ways.full, 0) << "seeds from " << first;
  EXPECT_GT(ways.short_way, 0) << "seeds from " << first;
  EXPECT_GT(ways.short_below, 0) << "seeds from " << first;
  // Agents coming back together were checked one by one, with an agent twice and a newcomer.
  if (!(fixed && *fixed)) {
    EXPECT_GT(ways.checked, 0) << "seeds from " << first;
    EXPECT_GT(ways.twice, 0) << "seeds from " << first;
    EXPECT_GT(ways.newcomers, 0) << "seeds from " << first;
    // The call's own short way and its refusals (settled one by one) both occurred.
    EXPECT_GT(ways.together_short, 0) << "seeds from " << first;
    EXPECT_GT(ways.together_settled, 0) << "seeds from " << first;
    EXPECT_GT(ways.quiet, 0) << "seeds from " << first;
  }
}

}  // namespace
}  // namespace qv::test
