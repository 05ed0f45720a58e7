// A seeded random run of the sync program against a small model of the service and of
// fail2ban: actions arrive at random, runs fail at random (whole runs, or every run that
// holds a cursed address), the service refuses listings and confirmations at random,
// the agent restarts or crashes mid-list; the service takes confirmations carried in the
// listing never, always, or on some copies only (the seed decides). At every step no id
// is confirmed that was not applied after it was issued; once the failures stop, the
// host's jails hold exactly what the fleet decided and nothing stays unconfirmed.
//
// QV_SEED=N reruns one seed; QV_SEEDS=N runs N seeds (default 8; more by hand).

#include "agent/sync.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using Key = std::pair<std::string, std::string>;

struct Crash {};

struct Issued {
  bool ban;
  Key key;
  std::uint64_t at;  // model time when the service issued it
};

class Model {
 public:
  explicit Model(std::uint64_t seed) : rng(seed) {}

  std::mt19937_64 rng;
  std::uint64_t time = 0;
  std::map<std::int64_t, Issued> issued;
  std::set<std::int64_t> pending;                        // issued, not yet confirmed
  std::map<Key, bool> fleet;                             // what the fleet decided last
  std::set<Key> host;                                    // what fail2ban holds
  std::map<std::tuple<bool, std::string, std::string>, std::uint64_t> last_applied;  // by kind and key
  std::set<std::string> cursed;
  bool failures = true;
  // Whether the service takes the confirmations a listing carries: never, always, or
  // copies of both kinds answering at random (a rolling upgrade). The seed decides.
  int carrying = 0;
  std::size_t carried = 0;  // ids it took that way
  std::int64_t next_id = 1;

  bool coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  }

  void issue() {
    static const std::vector<std::string> jails = {"sshd", "web"};
    static const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1", "10.0.0.0/8"};
    Key key{pick(jails), pick(ips)};
    bool ban = coin(0.6);
    ++time;
    issued[next_id] = {ban, key, time};
    pending.insert(next_id++);
    fleet[key] = ban;
  }

  std::string listing() const {
    std::string out = "[";
    for (std::int64_t id : pending) {
      const Issued& a = issued.at(id);
      out += fmt::format(R"({}{{"id":{},"action":"{}","ip":"{}","jail":"{}"}})", out.size() > 1 ? "," : "", id,
                         a.ban ? "ban" : "unban", a.key.second, a.key.first);
    }
    return out + "]";
  }

  void confirm(simdjson::dom::array ids) {
    for (std::int64_t id : ids) {
      auto it = issued.find(id);
      EXPECT_NE(it, issued.end()) << "confirmed an id never issued: " << id;
      if (it == issued.end()) continue;
      auto done = last_applied.find({it->second.ban, it->second.key.first, it->second.key.second});
      EXPECT_TRUE(done != last_applied.end() && done->second >= it->second.at)
          << "id " << id << " confirmed but never applied after it was issued";
      pending.erase(id);
    }
  }

  result<HttpResponse> answer(const test::Request& r) {
    if (failures && coin(0.1)) return test::status(503);
    simdjson::dom::parser p;
    if (r.path == "/changes") {
      const bool takes = carrying == 1 || (carrying == 2 && coin(0.5));
      if (!takes) return test::status(200, listing());
      // Recorded in the listing's transaction, before it lists.
      simdjson::dom::array ids;
      std::size_t n = 0;
      if (!p.parse(r.body)["confirm"].get_array().get(ids)) {
        confirm(ids);
        n = ids.size();
        carried += n;
        // Committed, but the answer is lost: the agent sends them again later.
        if (failures && coin(0.05)) return Error(ErrorKind::io, "connection reset");
      }
      auto listed = test::status(200, listing());
      listed->confirmed_actions = std::to_string(n);
      return listed;
    }
    if (r.path == "/confirm-action") {
      confirm(p.parse(r.body)["ids"].get_array());
      return test::status(201);
    }
    return test::status(201);
  }

  CommandResult run(const std::vector<std::string>& argv) {
    if (failures && coin(0.02)) throw Crash{};
    bool ban = argv.at(3) == "banip";
    std::vector<std::string> ips(argv.begin() + 4, argv.end());
    bool bad = failures && (coin(0.1) || std::any_of(ips.begin(), ips.end(), [&](const auto& ip) {
                              return cursed.contains(ip) && ips.size() > 1;
                            }));
    if (bad) return test::exited(255, "NOK");
    ++time;
    for (const auto& ip : ips) {
      Key key{argv.at(2), ip};
      if (ban) {
        host.insert(key);
      } else {
        host.erase(key);
      }
      last_applied[{ban, key.first, key.second}] = time;
    }
    return test::exited(0);
  }
};

void run_seed(std::uint64_t seed) {
  SCOPED_TRACE(fmt::format("seed {} (rerun with QV_SEED={})", seed, seed));
  Model m(seed);
  m.carrying = static_cast<int>(seed % 3);
  test::ScratchDir dir;
  AgentConfig config = test::test_config(dir.path());
  config.apply_batch = 3;
  test::FakeHttp http;
  http.answer = [&](const test::Request& r) { return m.answer(r); };
  test::FakeRunner runner;
  runner.effect = [&](const std::vector<std::string>& argv) { return m.run(argv); };
  std::chrono::steady_clock::time_point clock{};
  auto make = [&] {
    return std::make_unique<SyncEngine>(config, http, runner, [] { return Timestamp{1700000000'000000}; },
                                        [&] { return clock; });
  };
  auto engine = make();
  auto cycle = [&] {
    try {
      engine->run_cycle();
    } catch (const Crash&) {
      engine = make();  // the process died mid-list; systemd starts it again
    }
  };
  for (int step = 0; step < 150; ++step) {
    int n = std::uniform_int_distribution<int>(0, 4)(m.rng);
    for (int i = 0; i < n; ++i) m.issue();
    m.cursed.clear();
    if (m.coin(0.3)) m.cursed.insert(m.coin(0.5) ? "192.0.2.2" : "2001:db8::1");
    if (m.coin(0.05)) engine = make();  // a restart between cycles
    clock += 10s;
    cycle();
    if (::testing::Test::HasFailure()) return;
  }
  // Quiet from now on: every back-off runs out, everything is applied and confirmed.
  m.failures = false;
  m.cursed.clear();
  for (int i = 0; i < 20 && !m.pending.empty(); ++i) {
    clock += 80s;
    cycle();
  }
  EXPECT_TRUE(m.pending.empty()) << m.pending.size() << " action(s) still unconfirmed";
  std::set<Key> decided;
  for (const auto& [key, banned] : m.fleet) {
    if (banned) decided.insert(key);
  }
  EXPECT_EQ(m.host, decided);
  if (m.carrying == 1) {
    EXPECT_GT(m.carried, 0u) << "a service that takes them never got a carried confirmation";
  }
}

TEST(SyncModel, RandomFleetActionsFailuresAndRestartsConverge) {
  if (const char* one = std::getenv("QV_SEED")) {
    run_seed(std::strtoull(one, nullptr, 10));
    return;
  }
  const char* count = std::getenv("QV_SEEDS");
  int seeds = count ? std::atoi(count) : 8;
  std::uint64_t base = std::random_device{}();
  for (int i = 0; i < seeds && !HasFailure(); ++i) run_seed(base + static_cast<std::uint64_t>(i));
}

}  // namespace
}  // namespace qv::agent
