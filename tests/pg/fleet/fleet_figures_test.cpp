// The fleet figures of the operators' metrics (the two queries as the service runs them)
// against a small model of time, over a random fleet: agents report bans and unbans,
// list and confirm all, part or nothing, newcomers join, agents go quiet, and time
// passes in steps of 130 s (every stored time is moved back). After each move the
// figures must be what the model says:
//   - agents by last seen (5 minutes, a day, all);
//   - for the recently seen agents, what is due to each (the store's own definition,
//     pending_actions, over every agent), due from the later of the action's creation
//     and the agent's arrival: the agents and actions due for over a minute, and the
//     age of the oldest (the figures list only some agents: this is where a wrongly
//     skipped agent shows);
//   - active bans by jail, and the reports recorded.
// The seed also decides how many agents a read checks: mostly every one (the figures
// above exactly), else one or two, with one full sync or none; then the agents left
// unchecked are counted and the figures are bounds: behind, pending and lag at most
// the model's, and behind plus unchecked at least the model's behind.
// Ages are sums of 130 s steps and 240 s of going quiet, at least 40 s away from every
// threshold (1 minute, 5 minutes), so the run's own seconds on top of them leave no
// threshold in doubt for 35 s; a seed that takes longer (a loaded machine) stops there.
//
// Seeded; the seed is printed on failure and taken back from the environment:
//   QV_FIGURES_SEED=N     run that seed only
//   QV_FIGURES_SEEDS=K    seeds to run (default 8), QV_FIGURES_STEPS=S steps each (default 40)

#include "database/fleet_sql.hpp"
#include "pg_cluster.hpp"
#include "sql_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {
namespace {

constexpr double step_seconds = 130;
constexpr auto exact_for = std::chrono::seconds(35);  // the margin above, less a little

struct Agent {
  std::string subject;
  std::int64_t id = 0;
  double first_age = 0;  // seconds since its first request, as the model counts
  double last_age = 0;   // seconds since its last request
};

class FiguresRun {
 public:
  FiguresRun(std::uint64_t seed, int steps)
      : rng_(seed), steps_(steps), conn_(PgCluster::shared().conninfo(schema_database())) {
    if (roll(3) != 0) {
      checks_ = 1000;
      syncs_checked_ = 1000;
    } else {
      checks_ = 1 + roll(2);
      syncs_checked_ = roll(2);
    }
    trail_ << "a read checks " << checks_ << " agents, " << syncs_checked_ << " in their full sync\n";
  }

  void run() {
    started_ = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) join();
    check("start");
    for (int step = 0; step < steps_; ++step) {
      if (std::chrono::steady_clock::now() - started_ > exact_for) {
        cut_short_ = true;
        return;
      }
      const int pick = roll(100);
      std::string what;
      if (pick < 25) what = ban();
      else if (pick < 35) what = unban();
      else if (pick < 60) what = list_and_confirm();
      else if (pick < 82) what = pass_time();
      else if (pick < 90) what = go_quiet();
      else what = agents_.size() < 5 ? join() : pass_time();
      trail_ << what << "\n";
      check(what);
    }
  }
  std::string trail() const { return trail_.str(); }
  bool cut_short() const { return cut_short_; }

 private:
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  Agent& some_agent() { return agents_[static_cast<std::size_t>(roll(static_cast<int>(agents_.size())))]; }

  // A request of the agent registers it, as every request of the service does.
  void seen(Agent& a) {
    a.id = conn_.register_agent(a.subject, "now");
    a.last_age = 0;
  }

  std::string join() {
    Agent a{"CN=host-" + std::to_string(agents_.size()), 0, 0, 0};
    seen(a);
    agents_.push_back(a);
    return "join " + a.subject;
  }

  std::string ban() {
    Agent& a = some_agent();
    seen(a);
    const std::string ip = "192.0.2." + std::to_string(1 + roll(5));
    const std::string jail = roll(3) == 0 ? "nginx" : "sshd";
    auto id = conn_.create_ban(ip, jail, a.id, "now");
    ++reports_;
    if (!id) throw std::runtime_error("ban " + ip + " " + jail + ": no ban id");
    // A report of an active ban joins it (its id again, no new action); else it opens one.
    auto active = active_.find({ip, jail});
    const bool joined = active != active_.end();
    if (joined && active->second != *id) throw std::runtime_error("ban " + ip + " " + jail + ": joined another ban");
    if (!joined) {
      if (action_age_.count(*id)) throw std::runtime_error("ban " + ip + " " + jail + ": an id used before");
      active_[{ip, jail}] = *id;
      action_age_[*id] = 0;
    }
    return a.subject + " bans " + ip + " in " + jail + (joined ? " (joins " : " (opens ") + std::to_string(*id) + ")";
  }

  std::string unban() {
    Agent& a = some_agent();
    seen(a);
    const std::string ip = "192.0.2." + std::to_string(1 + roll(5));
    auto lifted = conn_.create_unban(ip, a.id, "now");
    ++reports_;
    std::size_t expected = 0;
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->first.first == ip) {
        ++expected;
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    if (lifted.size() != expected) throw std::runtime_error("unban " + ip + ": lifted a different number of bans");
    for (auto id : lifted) action_age_[id] = 0;
    return a.subject + " unbans " + ip + " (" + std::to_string(lifted.size()) + " lifted)";
  }

  std::string list_and_confirm() {
    Agent& a = some_agent();
    seen(a);
    auto listed = conn_.list(a.id);
    std::vector<std::int64_t> ids;
    const int how = roll(3);  // all, part, nothing
    for (const auto& action : listed) {
      if (how == 0 || (how == 1 && roll(2) == 0)) ids.push_back(action.id);
    }
    if (!ids.empty()) {
      seen(a);
      conn_.confirm(a.id, ids, "now");
    }
    return a.subject + " lists " + std::to_string(listed.size()) + ", confirms " + std::to_string(ids.size());
  }

  // Every stored time moves back by one step: the same as waiting that long.
  std::string pass_time() {
    conn_.exec("update ban set opened_at = opened_at - interval '130 seconds', "
               "lifted_at = lifted_at - interval '130 seconds'");
    conn_.exec("update agent set first_seen = first_seen - interval '130 seconds', "
               "last_seen = last_seen - interval '130 seconds'");
    for (auto& [id, age] : action_age_) age += step_seconds;
    for (auto& a : agents_) {
      a.first_age += step_seconds;
      a.last_age += step_seconds;
    }
    return "130 s pass";
  }

  // The agent's last request lies four minutes further back (one more step: not recent).
  std::string go_quiet() {
    Agent& a = some_agent();
    conn_.exec("update agent set last_seen = last_seen - interval '240 seconds' where id = $1", {p_int8(a.id)});
    a.last_age += 240;
    return a.subject + " goes quiet";
  }

  void check(const std::string& after) {
    // The model: what is due to each recently seen agent, by the store's definition.
    std::vector<std::int64_t> all;
    for (const auto& a : agents_) all.push_back(a.id);
    auto due = conn_.exec("select agent_id, id from pending_actions($1)", {p_int8_array(all)});
    auto due_agents = int8_column(due.get(), 0);
    auto due_ids = int8_column(due.get(), 1);
    std::int64_t recent = 0, today = 0, pending = 0;
    std::set<std::int64_t> behind;
    double oldest = 0;
    for (const auto& a : agents_) {
      recent += a.last_age < 300;
      today += a.last_age < 86400;
    }
    for (std::size_t i = 0; i < due_ids.size(); ++i) {
      const auto& a = *std::find_if(agents_.begin(), agents_.end(), [&](const Agent& x) { return x.id == due_agents[i]; });
      if (a.last_age >= 300) continue;
      const double age = std::min(action_age_.at(due_ids[i]), a.first_age);
      if (age > 60) {
        ++pending;
        behind.insert(a.id);
        oldest = std::max(oldest, age);
      }
    }

    auto figures = conn_.exec(db::fleet_agents_sql, {p_int8(checks_), p_int8(syncs_checked_)});
    auto got = [&](int col) { return int8_column(figures.get(), col).at(0); };
    std::ostringstream diff;
    auto expect = [&](const char* name, std::int64_t want, std::int64_t have) {
      if (want != have) diff << " " << name << ": expected " << want << ", got " << have << ";";
    };
    expect("agents", static_cast<std::int64_t>(agents_.size()), got(0));
    expect("agents_recent", recent, got(1));
    expect("agents_today", today, got(2));
    expect("reports", reports_, got(6));
    const std::int64_t unchecked = got(7);
    const auto behind_n = static_cast<std::int64_t>(behind.size());
    // The run's own seconds come on top of the model's ages.
    const std::int64_t lag = got(5);
    const auto oldest_ms = static_cast<std::int64_t>(oldest * 1000);
    if (checks_ >= static_cast<std::int64_t>(agents_.size()) && syncs_checked_ >= checks_) {
      expect("agents_unchecked", 0, unchecked);
    }
    if (unchecked == 0) {
      expect("agents_behind", behind_n, got(3));
      expect("pending_actions", pending, got(4));
      if (behind.empty() ? lag != 0 : lag < oldest_ms || lag > oldest_ms + 40'000) {
        diff << " lag_ms: expected " << oldest_ms << " (+ up to 40 s), got " << lag << ";";
      }
    } else {
      if (unchecked > recent) diff << " agents_unchecked: " << unchecked << " of " << recent << " recently seen;";
      if (got(3) > behind_n || got(3) + unchecked < behind_n) {
        diff << " agents_behind: expected " << behind_n << " within " << got(3) << " + " << unchecked
             << " unchecked;";
      }
      if (got(4) > pending) diff << " pending_actions: expected at most " << pending << ", got " << got(4) << ";";
      if (lag > oldest_ms + 40'000 || (got(3) > 0) != (lag >= 60'000)) {
        diff << " lag_ms: expected at most " << oldest_ms << " (+ up to 40 s) and over a minute with "
             << got(3) << " behind, got " << lag << ";";
      }
    }

    std::map<std::string, std::int64_t> jails;
    for (const auto& [key, id] : active_) ++jails[key.second];
    auto bans = conn_.exec(db::fleet_bans_sql);
    std::map<std::string, std::int64_t> by_jail;
    auto counts = int8_column(bans.get(), 1);
    for (int r = 0; r < PQntuples(bans.get()); ++r) by_jail[PQgetvalue(bans.get(), r, 0)] = counts[r];
    if (by_jail != jails) diff << " active bans by jail differ;";
    if (!diff.str().empty()) throw std::runtime_error("after \"" + after + "\":" + diff.str());
  }

  std::mt19937_64 rng_;
  int steps_;
  std::int64_t checks_ = 0;         // the most agents a read checks
  std::int64_t syncs_checked_ = 0;  // the most of those in their full sync
  Conn conn_;
  std::vector<Agent> agents_;
  std::map<std::int64_t, double> action_age_;  // action id -> seconds since it was created
  std::map<std::pair<std::string, std::string>, std::int64_t> active_;  // (ip, jail) -> ban
  std::int64_t reports_ = 0;
  std::chrono::steady_clock::time_point started_;
  bool cut_short_ = false;
  std::ostringstream trail_;
};

// When a read cannot check every agent that can be behind, it checks those whose oldest
// due action may be the oldest first. C's cursor is as far as B's and C registered first,
// but B left the fleet's first ban unconfirmed (a row of its own): B has waited longest.
// D is a newcomer in its full sync.
TEST(FleetFigures, ChecksTheAgentsThatMayHaveWaitedLongestFirst) {
  Conn c(PgCluster::shared().conninfo(schema_database()));
  const auto a = c.register_agent("CN=a", "now");
  const auto cc = c.register_agent("CN=c", "now");
  const auto b = c.register_agent("CN=b", "now");
  const auto ban1 = c.create_ban("192.0.2.1", "sshd", a, "now");
  const auto ban2 = c.create_ban("192.0.2.2", "sshd", a, "now");
  ASSERT_TRUE(ban1 && ban2);
  c.confirm(cc, {*ban1, *ban2}, "now");
  c.confirm(b, {*ban2}, "now");
  auto pass = [&](int seconds) {
    const auto back = "interval '" + std::to_string(seconds) + " seconds'";
    c.exec("update ban set opened_at = opened_at - " + back);
    c.exec("update agent set first_seen = first_seen - " + back + ", last_seen = last_seen - " + back);
  };
  pass(600);
  ASSERT_TRUE(c.create_ban("192.0.2.3", "sshd", a, "now"));
  const auto d = c.register_agent("CN=d", "now");
  pass(120);
  for (const char* subject : {"CN=a", "CN=b", "CN=c", "CN=d"}) c.register_agent(subject, "now");
  ASSERT_TRUE(c.list(a).empty());  // and moves A's cursor past its own bans
  ASSERT_EQ(c.list(b).size(), 2u);
  ASSERT_EQ(c.list(cc).size(), 1u);
  ASSERT_EQ(c.list(d).size(), 3u);

  struct Case {
    std::int64_t checks, syncs;
    std::int64_t behind, pending, unchecked, lag_s;
  };
  const Case cases[] = {
      {1000, 1000, 3, 6, 0, 720},  // B: ban 1 and 3; C: ban 3; D: its full sync, for 2 minutes
      {1000, 0, 2, 3, 1, 720},     // no full sync: D unchecked
      {2, 1000, 2, 3, 1, 720},     // B and C
      {1, 1000, 1, 2, 2, 720},     // B (by cursor and registration alone it would be C: 120 s)
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("checks " + std::to_string(k.checks) + ", full syncs " + std::to_string(k.syncs));
    auto figures = c.exec(db::fleet_agents_sql, {p_int8(k.checks), p_int8(k.syncs)});
    auto got = [&](int col) { return int8_column(figures.get(), col).at(0); };
    EXPECT_EQ(got(3), k.behind);
    EXPECT_EQ(got(4), k.pending);
    EXPECT_EQ(got(7), k.unchecked);
    EXPECT_GE(got(5), k.lag_s * 1000);
    EXPECT_LT(got(5), (k.lag_s + 40) * 1000);
  }
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stol(v) : fallback;
}

TEST(FleetFigures, FollowARandomFleetAsTheModelSays) {
  const char* fixed = std::getenv("QV_FIGURES_SEED");
  const int steps = static_cast<int>(env_number("QV_FIGURES_STEPS", 40));
  const long seeds = fixed && *fixed ? 1 : env_number("QV_FIGURES_SEEDS", 8);
  int short_runs = 0;
  std::uint64_t seed = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  for (long n = 0; n < seeds; ++n, ++seed) {
    FiguresRun run(seed, steps);
    try {
      run.run();
      short_runs += run.cut_short();
    } catch (const std::exception& e) {
      FAIL() << "seed " << seed << " failed: " << e.what() << "\nmoves:\n"
             << run.trail() << "replay: QV_FIGURES_SEED=" << seed << " QV_FIGURES_STEPS=" << steps;
    }
  }
  std::printf("fleet figures: %ld seed(s) of %d steps, %d cut short by the machine's speed\n", seeds, steps,
              short_runs);
}

}  // namespace
}  // namespace qv::test
