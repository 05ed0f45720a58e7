// The waiting change feed on two event loops against PostgreSQL: a request takes its
// ticket, lists (finding nothing) and then registers its waiter, while bans commit and
// their notifications reach the listener at any point of that, also while a loop is busy
// and the listener's wake for it is still queued. Whatever a request's own listing missed
// must wake its waiter; nothing else may.
//
// Steps run one at a time from the test's thread (a ban commits before the next step
// begins); a "synced" ban also waits until the listener has read its notification and
// passed it on, an unsynced one lets it race the next steps. Loop 1 can be held busy (a
// task that blocks it), so that wakes posted to it queue up.

#include "database/action.hpp"
#include "feed/feed.hpp"
#include "pg/connection.hpp"
#include "pg/pool.hpp"
#include "pg_cluster.hpp"
#include "run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv::feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

test::PgCluster& cluster() { return test::PgCluster::shared(); }

// The time any one wait of the test may take before it counts as lost.
constexpr auto kPatience = 10s;

// One waiting request on a loop: its outcome once it has ended.
struct Slot {
  std::promise<void> registered;
  std::promise<WaitOutcome> ended;
  std::future<WaitOutcome> outcome = ended.get_future();
  Waiter* waiter = nullptr;  // while it waits; touched on its loop only
};

asio::awaitable<void> wait_on_loop(Feed& feed, Ticket ticket, std::int64_t agent, std::shared_ptr<Slot> slot) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter waiter(feed, ticket, agent, Clock::now() + 60s, executor);
  slot->waiter = &waiter;
  slot->registered.set_value();
  WaitOutcome outcome = co_await waiter.wait();
  slot->waiter = nullptr;
  slot->ended.set_value(std::move(outcome));
}

// Two event loops with their threads, a pool on each, the feed over both, and a
// connection of the test's own for bans and the requests' own listings.
class Rig {
 public:
  explicit Rig(const std::string& db, std::chrono::milliseconds idle_read = FeedOptions{}.idle_read)
      : url_(cluster().url(db)) {
    for (int i = 0; i < 2; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      executors_.push_back(ios_.back()->get_executor());
      guards_.emplace_back(asio::make_work_guard(*ios_.back()));
    }
    for (auto& io : ios_) threads_.emplace_back([io = io.get()] { io->run(); });
    pg::PoolOptions o;
    o.url = url_;
    o.max_connections = 4;
    o.connect_timeout = kPatience;
    pools_ = std::make_shared<pg::PoolSet>(executors_, o);
    auto started = on(0, pools_->start());
    if (!started) throw std::runtime_error("pools: " + started.error().text());
    FeedOptions f;
    f.url = url_;
    f.gather = 2ms;
    f.idle_read = idle_read;
    feed_ = std::make_unique<Feed>(executors_, pools_, f);
    feed_->start();
    own_ = test::run_task(own_io_, pg::Connection::open(url_, pg::Clock::now() + kPatience)).value();
    until([&] { return feed_->counters().listening; }, "the listener is up");
    // The first connection's "list everyone" has been passed on before the steps begin.
    sync_listener();
  }

  ~Rig() {
    unblock();
    on(0, feed_->shut_down());
    on(0, pools_->close());
    for (auto& g : guards_) g.reset();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    feed_->stopped();
    pools_->close_stopped();
  }

  Feed& feed() { return *feed_; }

  template <class T>
  T on(int loop, asio::awaitable<T> task) {
    return asio::co_spawn(*ios_[std::size_t(loop)], std::move(task), asio::use_future).get();
  }
  template <class F>
  auto run_on(int loop, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(*ios_[std::size_t(loop)], [&task] { task(); });
    return result.get();
  }

  // A request's ticket, taken on its loop.
  Ticket ticket(int loop) {
    return run_on(loop, [&] { return feed_->ticket(executors_[std::size_t(loop)]); });
  }

  // The request's own listing, after it confirmed whatever it had been sent before (a
  // newcomer is sent the bans in force): its agent id, and whether it found nothing.
  std::pair<std::int64_t, bool> own_listing(const std::string& dn) {
    auto first = test::run_task(own_io_, db::list_agent_changes_of(*own_, std::nullopt, dn, "192.0.2.10"));
    if (!first) throw std::runtime_error(first.error().text());
    std::vector<std::int64_t> ids;
    for (const auto& a : first->actions) ids.push_back(a.id);
    auto listed = test::run_task(own_io_, db::list_agent_changes_of(*own_, std::nullopt, dn, "192.0.2.10", &ids));
    if (!listed) throw std::runtime_error(listed.error().text());
    return {listed->agent, listed->actions.empty()};
  }

  std::shared_ptr<Slot> wait(int loop, Ticket ticket, std::int64_t agent) {
    auto slot = std::make_shared<Slot>();
    asio::co_spawn(*ios_[std::size_t(loop)], wait_on_loop(*feed_, ticket, agent, slot), asio::detached);
    // Registered on a held loop only once it is let go: the caller does not wait for it.
    if (!blocked_ || loop != 1) slot->registered.get_future().get();
    return slot;
  }

  // Ends a waiter that is still waiting (on its loop).
  void cancel(int loop, const std::shared_ptr<Slot>& slot) {
    run_on(loop, [&] {
      if (slot->waiter) slot->waiter->cancel();
    });
  }

  // A ban from an agent of its own (every other agent is to apply it); with `synced`,
  // returns once the listener has read its notification and passed it on.
  void ban(const std::string& ip, bool synced) {
    const db::AddRequest request{test::net(ip), "sshd", std::nullopt, std::nullopt, std::nullopt};
    auto made = test::run_task(own_io_, db::record_ban(*own_, "CN=reporter", "192.0.2.1", request));
    if (!made || !made->has_value()) throw std::runtime_error("ban " + ip + " not made");
    ++bans_;
    if (synced) {
      until([&] { return feed_->counters().notifications >= bans_; }, "the listener reads the ban's notification");
      sync_listener();
    }
  }

  // Holds loop 1 busy until unblock().
  void block() {
    if (blocked_) return;
    blocked_ = true;
    gate_ = std::promise<void>();
    std::promise<void> entered;
    asio::post(*ios_[1], [&entered, let_go = gate_.get_future().share()] {
      entered.set_value();
      let_go.wait();
    });
    entered.get_future().get();
  }
  void unblock() {
    if (!blocked_) return;
    blocked_ = false;
    gate_.set_value();
  }
  bool blocked() const { return blocked_; }

 private:
  // The listener passes a notification on in the turn of its loop that read it.
  void sync_listener() {
    run_on(0, [] { return 0; });
  }
  void until(const std::function<bool()>& done, const char* what) {
    const auto end = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string url_;
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::any_io_executor> executors_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::shared_ptr<pg::PoolSet> pools_;
  std::unique_ptr<Feed> feed_;
  asio::io_context own_io_;
  std::unique_ptr<pg::Connection> own_;
  std::uint64_t bans_ = 0;
  bool blocked_ = false;
  std::promise<void> gate_;
};

// ---------------------------------------------------------------------------------------
// Scripts

enum class Do { ticket, list, wait, ban, ban_unsynced, block, unblock };
struct Step {
  Do what;
  int request = -1;  // ticket, list, wait
  bool operator==(const Step&) const = default;
};

// Runs the script's steps for requests on the given loops and checks every request at
// the end: one that bans came after its own listing ends with those bans (the first of
// them at least, in order); any other is still waiting. Returns a trail for failures.
class Player {
 public:
  Player(Rig& rig, std::string name, std::vector<int> loops)
      : rig_(rig), name_(std::move(name)), loops_(std::move(loops)), requests_(loops_.size()) {}

  void step(const Step& s) {
    trail_ += describe(s) + "\n";
    auto& r = s.request >= 0 ? requests_[std::size_t(s.request)] : requests_.front();
    const int loop = s.request >= 0 ? loops_[std::size_t(s.request)] : 0;
    switch (s.what) {
      case Do::ticket: r.ticket = rig_.ticket(loop); break;
      case Do::list: {
        auto [agent, empty] = rig_.own_listing(name_ + "-" + std::to_string(s.request));
        ASSERT_TRUE(empty) << "the request's own listing found something\n" << trail_;
        r.agent = agent;
        r.bans_seen = bans_.size();
        break;
      }
      case Do::wait: r.slot = rig_.wait(loop, r.ticket, r.agent); break;
      case Do::ban:
      case Do::ban_unsynced: {
        const std::string ip = "10." + std::to_string(number_ / 250) + "." + std::to_string(number_ % 250) + ".1";
        ++number_;
        rig_.ban(ip, s.what == Do::ban);
        bans_.push_back(ip);
        break;
      }
      case Do::block: rig_.block(); break;
      case Do::unblock: rig_.unblock(); break;
    }
  }

  void check(const std::string& context) {
    rig_.unblock();
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      auto& r = requests_[i];
      if (!r.slot) continue;
      const bool due = bans_.size() > r.bans_seen;
      if (due) {
        ASSERT_EQ(r.slot->outcome.wait_for(kPatience), std::future_status::ready)
            << context << "request " << i << " was not woken for the bans after its listing (lost wake)\n" << trail_;
        auto outcome = r.slot->outcome.get();
        ASSERT_EQ(outcome.end, WaitEnd::actions) << context << "request " << i << "\n" << trail_;
        ASSERT_FALSE(outcome.actions.empty());
        ASSERT_LE(outcome.actions.size(), bans_.size() - r.bans_seen) << context << "request " << i << "\n" << trail_;
        for (std::size_t k = 0; k < outcome.actions.size(); ++k) {
          EXPECT_EQ(outcome.actions[k].ip, bans_[r.bans_seen + k]) << context << "request " << i << "\n"
                                                                            << trail_;
        }
      } else {
        rig_.cancel(loops_[i], r.slot);
        ASSERT_EQ(r.slot->outcome.wait_for(kPatience), std::future_status::ready) << context << trail_;
        EXPECT_EQ(r.slot->outcome.get().end, WaitEnd::cancelled)
            << context << "request " << i << " ended though nothing came after its listing\n" << trail_;
      }
    }
  }

 private:
  struct Request {
    Ticket ticket;
    std::int64_t agent = 0;
    std::size_t bans_seen = 0;
    std::shared_ptr<Slot> slot;
  };
  std::string describe(const Step& s) const {
    static const char* names[] = {"ticket", "list", "wait", "ban", "ban (unsynced)", "block loop 1", "unblock loop 1"};
    std::string out = names[int(s.what)];
    if (s.request >= 0) out += " request " + std::to_string(s.request) + " (loop " + std::to_string(loops_[std::size_t(s.request)]) + ")";
    return out;
  }

  Rig& rig_;
  std::string name_;
  std::vector<int> loops_;
  std::vector<Request> requests_;
  std::vector<std::string> bans_;
  inline static int number_ = 0;  // ban addresses, unique in the database
  std::string trail_;
};

class FeedRace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new std::string(cluster().fresh_database(true)); }
  static std::string* db_;
};
std::string* FeedRace::db_ = nullptr;

TEST_F(FeedRace, WhatARequestsOwnListingMissedWakesItsWaiter) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Step t{Do::ticket, 0}, l{Do::list, 0}, w{Do::wait, 0}, ban{Do::ban}, raced{Do::ban_unsynced};
  const Step block{Do::block}, unblock{Do::unblock};
  const std::vector<Case> cases = {
      {"ban after the waiter", {t, l, w, ban}},
      {"ban between the listing and the waiter", {t, l, ban, w}},
      {"ban racing the waiter", {t, l, raced, w}},
      {"ban between the ticket and the listing: seen by it", {t, ban, l, w}},
      {"two bans while the loop is held", {t, l, w, block, ban, ban, unblock}},
      {"ban while the loop is held, waiter queued behind it", {t, l, block, ban, w, unblock}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int loop : {0, 1}) {
      if (loop == 0 && (std::find(c.steps.begin(), c.steps.end(), block) != c.steps.end())) continue;
      Rig rig(*db_);
      Player p(rig, "CN=case" + std::to_string(n++), {loop});
      for (const auto& s : c.steps) {
        p.step(s);
        if (HasFatalFailure()) return;
      }
      p.check(std::string(c.name) + ", loop " + std::to_string(loop) + ": ");
      if (HasFatalFailure()) return;
    }
  }
}

// The listener wakes a loop only when it has waiters, and once for all the notifications
// it reads while that wake is still queued; a wake that has run lets the next one through.
TEST_F(FeedRace, ALoopIsWokenOnlyForWaitersAndOnceWhileItsWakeIsQueued) {
  Rig rig(*db_);
  Player p(rig, "CN=wakes", {1, 1});
  const auto wakes = [&] { return rig.feed().counters().hub_wakes; };
  const auto before = wakes();
  p.step({Do::ban});
  EXPECT_EQ(wakes(), before) << "a loop without waiters was woken";
  for (Do d : {Do::ticket, Do::list, Do::wait, Do::block, Do::ban, Do::ban, Do::ban}) p.step({d, d <= Do::wait ? 0 : -1});
  EXPECT_EQ(wakes(), before + 1) << "three notifications read while the loop was held";
  p.step({Do::unblock});
  // The wake ran: the next notification for a waiter of the loop wakes it again.
  for (Do d : {Do::ticket, Do::list, Do::wait, Do::ban}) p.step({d, d <= Do::wait ? 1 : -1});
  p.check("");
  EXPECT_EQ(wakes(), before + 2);
}

// While nobody waits and notifications keep coming, the listener reads only now and then:
// a listening connection lost in such a pause is still found and made again, and what it
// missed wakes a later waiter.
TEST_F(FeedRace, AListeningConnectionLostWhileNobodyWaitsIsMadeAgain) {
  Rig rig(*db_, 2s);
  Player warm(rig, "CN=lost-before", {0});
  // Two bans within the pause: the listener reads in bulk and pauses before each read.
  warm.step({Do::ban});
  warm.step({Do::ban});
  const std::string terminated = cluster().psql(
      *db_, "select count(pg_terminate_backend(pid)) from pg_stat_activity "
            "where datname = current_database() and query = 'LISTEN quorvane_actions'");
  ASSERT_EQ(terminated, "1\n");
  const auto end = Clock::now() + kPatience;
  while (rig.feed().counters().connects < 2 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.feed().counters().connects, 2u) << "the listener did not connect again";
  Player p(rig, "CN=lost", {1});
  for (Do d : {Do::ticket, Do::list, Do::ban, Do::wait}) p.step({d, d <= Do::wait ? 0 : -1});
  p.check("");
}

// Random scripts: a few requests on either loop, each taking its ticket, listing and
// waiting in that order, with bans (read by the listener before the next step or racing
// it) and loop 1 held and let go anywhere between. QV_FEED_SEED=N replays a run.
TEST_F(FeedRace, RandomScripts) {
  const char* fixed = std::getenv("QV_FEED_SEED");
  const std::uint64_t seed = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return int(rng() % std::uint64_t(n)); };
  // One feed for every round: what a round leaves in it (a wake still marked queued, a
  // waiter count off by one) shows in the rounds after.
  Rig rig(*db_);
  for (int round = 0; round < 60; ++round) {
    const int n = 1 + pick(4);
    std::vector<int> loops;
    for (int i = 0; i < n; ++i) loops.push_back(pick(2));
    Player p(rig, "CN=random" + std::to_string(seed % 100000) + "-" + std::to_string(round), loops);
    std::vector<int> next(std::size_t(n), 0);  // 0 ticket, 1 list, 2 wait, 3 done
    int bans = pick(4), left = 3 * n;
    while (left > 0 || bans > 0) {
      const int roll = pick(8);
      Step s{Do::ban};
      if (roll < 5 && left > 0) {
        int r = pick(n);
        while (next[std::size_t(r)] == 3) r = (r + 1) % n;
        const Do what[] = {Do::ticket, Do::list, Do::wait};
        s = {what[next[std::size_t(r)]++], r};
        --left;
        // A ticket is taken on the loop itself, which must be running for it.
        if (s.what == Do::ticket && loops[std::size_t(r)] == 1 && rig.blocked()) p.step({Do::unblock});
      } else if (roll < 7 && bans > 0) {
        s = {pick(2) ? Do::ban : Do::ban_unsynced};
        --bans;
      } else if (roll == 7) {
        s = {rig.blocked() ? Do::unblock : Do::block};
      } else {
        continue;
      }
      p.step(s);
      if (HasFatalFailure()) break;
    }
    if (!HasFatalFailure()) p.check("round " + std::to_string(round) + ": ");
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " (replay: QV_FEED_SEED=" << seed << ")";
      return;
    }
  }
}

}  // namespace
}  // namespace qv::feed
