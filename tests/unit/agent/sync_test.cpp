// One sync cycle: queued reports first, then the change list, applied in order with the
// configured commands, outside values checked, failures backed off, confirmations kept.

#include "agent/queue.hpp"
#include "agent/sync.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace qv::agent {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  AgentConfig config = test::test_config(dir.path());  // interval 10 s, max_backoff 80 s
  test::FakeHttp http;
  test::FakeRunner runner;
  std::chrono::steady_clock::time_point clock{};
  SyncEngine engine{config, http, runner, [] { return Timestamp{1700000000'000000}; }, [this] { return clock; }};
  std::string feed = "[]";
  std::vector<std::string> confirmed;

  void SetUp() override {
    http.answer = [this](const test::Request& r) {
      if (r.path == "/changes") return test::status(200, feed);
      if (r.path == "/confirm-action") {
        confirmed.push_back(r.body);
        return test::status(201);
      }
      return test::status(201);
    };
  }
};

TEST_F(SyncTest, ChecksOutsideValuesAndConfirmsExactlyTheApplied) {
  feed = R"([)"
         R"({"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"},)"
         R"j({"id":2,"action":"ban","ip":"$(reboot)","jail":"sshd"},)j"
         R"({"id":3,"action":"ban","ip":"192.0.2.8","jail":"sshd; reboot"},)"
         R"({"id":4,"action":"ban","ip":"192.0.2.8","jail":"--all"},)"
         R"({"id":5,"action":"BAN!","ip":"192.0.2.8","jail":"sshd"},)"
         R"({"id":6,"action":"unban","ip":"2001:DB8::0:1","jail":"nginx-http-auth"},)"
         R"({"id":7,"action":"ban","ip":"10.0.0.0/255.0.0.0","jail":"sshd"},)"
         R"({"id":8,"action":"ban","ip":"192.0.2.9","jail":"sshd","expire_time":"tomorrow"})"
         R"(])";
  CycleResult c = engine.run_cycle();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.fetched, 8u);
  EXPECT_EQ(c.applied, 3u);
  EXPECT_EQ(c.failed, 5u);
  EXPECT_EQ(runner.runs, (std::vector<Args>{
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.7", "10.0.0.0/8"},
                             {"fail2ban-client", "set", "nginx-http-auth", "unbanip", "2001:db8::1"},
                         }));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0], R"({"ids":[1,7,6],"version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(http.paths(), (std::vector<std::string>{"/changes", "/confirm-action"}));
}

// How a change list turns into apply commands: one run per kind and jail, in the list's
// order wherever the same jail and address come back.
TEST_F(SyncTest, BatchesByKindAndJailWithoutReorderingAnAddress) {
  struct Case {
    std::string_view name;
    std::vector<std::string> actions;  // "ban sshd 192.0.2.1"
    std::size_t batch;
    std::vector<Args> runs;  // "jail verb addresses..."
  };
  const std::vector<Case> cases = {
      {"ban, ban, unban, ban of one jail",
       {"ban sshd 192.0.2.1", "ban sshd 192.0.2.2", "unban sshd 192.0.2.1", "ban sshd 192.0.2.1"},
       500,
       {{"sshd", "banip", "192.0.2.1", "192.0.2.2"}, {"sshd", "unbanip", "192.0.2.1"}, {"sshd", "banip", "192.0.2.1"}}},
      {"ban, ban, unban, ban for mixed jails",
       {"ban sshd 192.0.2.1", "ban web 192.0.2.2", "unban sshd 192.0.2.3", "ban sshd 192.0.2.4"},
       500,
       {{"sshd", "banip", "192.0.2.1", "192.0.2.4"}, {"web", "banip", "192.0.2.2"}, {"sshd", "unbanip", "192.0.2.3"}}},
      {"a full sync of interleaved jails: one run per jail",
       {"ban sshd 192.0.2.1", "ban web 192.0.2.2", "ban sshd 192.0.2.3", "ban web 2001:db8::/32", "ban mail 192.0.2.5"},
       500,
       {{"sshd", "banip", "192.0.2.1", "192.0.2.3"}, {"web", "banip", "192.0.2.2", "2001:db8::/32"},
        {"mail", "banip", "192.0.2.5"}}},
      {"the same address in two jails is two keys",
       {"ban sshd 192.0.2.1", "unban web 192.0.2.1", "ban web 192.0.2.1", "unban sshd 192.0.2.1"},
       500,
       {{"sshd", "banip", "192.0.2.1"}, {"web", "unbanip", "192.0.2.1"}, {"web", "banip", "192.0.2.1"},
        {"sshd", "unbanip", "192.0.2.1"}}},
      {"at most apply_batch addresses per run",
       {"ban sshd 192.0.2.1", "ban sshd 192.0.2.2", "ban sshd 192.0.2.3", "unban sshd 192.0.2.2"},
       2,
       {{"sshd", "banip", "192.0.2.1", "192.0.2.2"}, {"sshd", "banip", "192.0.2.3"}, {"sshd", "unbanip", "192.0.2.2"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ScratchDir scratch;
    AgentConfig cfg = test::test_config(scratch.path());
    cfg.apply_batch = tc.batch;
    test::FakeRunner fake;
    SyncEngine e{cfg, http, fake, [] { return Timestamp{1700000000'000000}; }, [this] { return clock; }};
    feed = "[";
    for (std::size_t i = 0; i < tc.actions.size(); ++i) {
      std::istringstream words(tc.actions[i]);
      std::string kind, jail, ip;
      words >> kind >> jail >> ip;
      feed += fmt::format(R"({}{{"id":{},"action":"{}","ip":"{}","jail":"{}"}})", i ? "," : "", i + 1, kind, ip, jail);
    }
    feed += "]";
    CycleResult c = e.run_cycle();
    EXPECT_EQ(c.applied, tc.actions.size());
    std::vector<Args> runs;
    for (const auto& argv : fake.runs) runs.emplace_back(argv.begin() + 2, argv.end());
    EXPECT_EQ(runs, tc.runs);
  }
}

TEST_F(SyncTest, AFailedRunIsRetriedOneAddressAtATimeToIsolateTheBadAction) {
  feed = R"([{"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"},)"
         R"({"id":2,"action":"ban","ip":"192.0.2.2","jail":"sshd"},)"
         R"({"id":3,"action":"ban","ip":"192.0.2.3","jail":"sshd"},)"
         R"({"id":4,"action":"unban","ip":"192.0.2.2","jail":"sshd"},)"
         R"({"id":5,"action":"unban","ip":"192.0.2.9","jail":"sshd"}])";
  runner.effect = [](const Args& argv) {
    bool bad = std::find(argv.begin(), argv.end(), "192.0.2.2") != argv.end() && argv[3] == "banip";
    return bad ? test::exited(255, "NOK") : test::exited(0);
  };
  CycleResult c = engine.run_cycle();
  EXPECT_EQ(runner.runs, (std::vector<Args>{
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.1", "192.0.2.2", "192.0.2.3"},
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.1"},
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.2"},
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.3"},
                             {"fail2ban-client", "set", "sshd", "unbanip", "192.0.2.9"},
                         }));
  EXPECT_EQ(c.applied, 3u);
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.deferred, 1u);  // the unban of the address whose ban failed waits behind it
  EXPECT_EQ(confirmed.back(), R"({"ids":[1,3,5],"version":{"major":1,"minor":2,"patch":3}})");
}

// More ids than one body of the service's 1 MiB limit holds: a newcomer's full sync of
// 200,000 bans is confirmed whole, in bodies under the limit; a service with a smaller
// limit makes the agent halve its bodies until they pass.
TEST_F(SyncTest, AFullSyncLargerThanTheBodyLimitIsConfirmedInBatches) {
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{40000}}) {
    SCOPED_TRACE(limit);
    test::ScratchDir scratch;
    AgentConfig cfg = test::test_config(scratch.path());
    cfg.backend = BackendKind::nftables;  // one transaction; the sets are not what this is about
    test::FakeRunner fake;
    SyncEngine e{cfg, http, fake, [] { return Timestamp{1700000000'000000}; }, [this] { return clock; }};
    constexpr std::int64_t kFirst = 1000000, kCount = 200000;
    feed = "[";
    for (std::int64_t i = 0; i < kCount; ++i) {
      std::uint32_t a = 0x0a000000u + static_cast<std::uint32_t>(i);
      feed += fmt::format(R"({}{{"id":{},"action":"ban","ip":"{}.{}.{}.{}","jail":"sshd"}})", i ? "," : "",
                          kFirst + i, a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    }
    feed += "]";
    std::vector<std::int64_t> ids;
    std::size_t largest = 0;
    http.answer = [&](const test::Request& r) {
      if (r.path == "/changes") return test::status(200, feed);
      if (r.body.size() > limit) return test::status(413);
      largest = std::max(largest, r.body.size());
      simdjson::dom::parser parser;
      simdjson::dom::element doc = parser.parse(r.body);
      for (std::int64_t id : doc["ids"].get_array()) ids.push_back(id);
      return test::status(201);
    };
    CycleResult c = e.run_cycle();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.applied, static_cast<std::size_t>(kCount));
    EXPECT_EQ(c.confirmed, static_cast<std::size_t>(kCount));
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCount));
    for (std::int64_t i = 0; i < kCount; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], kFirst + i);
    EXPECT_LE(largest, limit);
  }
}

// Applied before a crash, confirmed after the restart, never applied twice; the crash
// came in the middle of a list, so the rest of it is applied then.
TEST_F(SyncTest, ARestartConfirmsWhatWasAppliedAndAppliesTheRest) {
  config.apply_batch = 2;
  std::map<std::int64_t, std::string> pending = {
      {1, R"({"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"})"},
      {2, R"({"id":2,"action":"ban","ip":"192.0.2.2","jail":"sshd"})"},
      {3, R"({"id":3,"action":"ban","ip":"192.0.2.3","jail":"sshd"})"},
  };
  http.answer = [&](const test::Request& r) {
    if (r.path == "/changes") {
      std::string out = "[";
      for (const auto& [id, json] : pending) out += (out.size() > 1 ? "," : "") + json;
      return test::status(200, out + "]");
    }
    simdjson::dom::parser parser;
    for (std::int64_t id : parser.parse(r.body)["ids"].get_array()) pending.erase(id);
    return test::status(201);
  };
  struct Crash {};
  runner.effect = [](const Args& argv) -> CommandResult {
    if (argv[4] == "192.0.2.3") throw Crash{};
    return test::exited(0);
  };
  {
    SyncEngine first{config, http, runner, [] { return Timestamp{1700000000'000000}; }, [this] { return clock; }};
    EXPECT_THROW(first.run_cycle(), Crash);
  }
  EXPECT_EQ(pending.size(), 3u);  // nothing confirmed yet
  runner.effect = [](const Args&) { return test::exited(0); };
  runner.runs.clear();
  SyncEngine second{config, http, runner, [] { return Timestamp{1700000000'000000}; }, [this] { return clock; }};
  CycleResult c = second.run_cycle();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.confirmed, 3u);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(runner.runs, (std::vector<Args>{{"fail2ban-client", "set", "sshd", "banip", "192.0.2.3"}}));
}

TEST_F(SyncTest, DeliversQueuedReportsBeforeFetching) {
  ReportQueue queue(dir.path());
  ASSERT_TRUE(queue.prepare());
  ASSERT_TRUE(queue.enqueue(Report{ReportKind::ban, "sshd", "192.0.2.1", std::nullopt, Timestamp{}}));
  ASSERT_TRUE(queue.enqueue(Report{ReportKind::unban, "sshd", "192.0.2.1", std::nullopt, Timestamp{}}));
  CycleResult c = engine.run_cycle();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.queued_reports, 0u);
  EXPECT_EQ(http.paths(), (std::vector<std::string>{"/ban-ip", "/unban-ip", "/changes"}));
}

TEST_F(SyncTest, AFailingActionIsBackedOffAndHoldsBackLaterOnesForTheSameAddress) {
  // The unban names the same address in another form: it is still the same address.
  feed = R"([{"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"},)"
         R"({"id":2,"action":"unban","ip":"192.0.2.7/32","jail":"sshd"},)"
         R"({"id":3,"action":"ban","ip":"192.0.2.9","jail":"sshd"}])";
  bool fail_first = true;
  runner.effect = [&](const Args& argv) {
    bool has = std::find(argv.begin() + 4, argv.end(), "192.0.2.7") != argv.end();
    return (fail_first && has) ? test::exited(255, "NOK") : test::exited(0);
  };

  CycleResult c1 = engine.run_cycle();
  EXPECT_EQ(c1.failed, 1u);
  EXPECT_EQ(c1.deferred, 1u);  // the unban must not overtake the ban that failed
  EXPECT_EQ(c1.applied, 1u);
  EXPECT_EQ(runner.runs.size(), 3u);  // the batch of two, then each ban on its own
  EXPECT_EQ(confirmed.back(), R"({"ids":[3],"version":{"major":1,"minor":2,"patch":3}})");

  // Next cycle, a moment later: no tight retry.
  feed = R"([{"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"},)"
         R"({"id":2,"action":"unban","ip":"192.0.2.7","jail":"sshd"}])";
  clock += 10s;
  CycleResult c2 = engine.run_cycle();
  EXPECT_EQ(c2.deferred, 2u);
  EXPECT_EQ(runner.runs.size(), 3u);

  // Its back-off (2 x interval after the first failure) has passed: retried, in order.
  fail_first = false;
  clock += 11s;
  CycleResult c3 = engine.run_cycle();
  EXPECT_EQ(c3.applied, 2u);
  ASSERT_EQ(runner.runs.size(), 5u);
  EXPECT_EQ(runner.runs[3][3], "banip");
  EXPECT_EQ(runner.runs[4][3], "unbanip");
  EXPECT_EQ(confirmed.back(), R"({"ids":[1,2],"version":{"major":1,"minor":2,"patch":3}})");
}

TEST_F(SyncTest, OutagesFailTheCycleAndUnconfirmedWorkIsConfirmedFirst) {
  http.answer = [](const test::Request&) -> result<HttpResponse> { return Error(ErrorKind::io, "refused"); };
  EXPECT_FALSE(engine.run_cycle().ok);
  http.answer = [](const test::Request&) { return test::status(500); };
  EXPECT_FALSE(engine.run_cycle().ok);
  http.answer = [](const test::Request& r) { return test::status(200, r.path == "/changes" ? "<html>" : ""); };
  EXPECT_FALSE(engine.run_cycle().ok);
  EXPECT_TRUE(runner.runs.empty());

  // Applied, but the confirmation does not get through.
  feed = R"([{"id":8,"action":"ban","ip":"192.0.2.7","jail":"sshd"}])";
  http.answer = [this](const test::Request& r) {
    return r.path == "/changes" ? test::status(200, feed) : test::status(503);
  };
  CycleResult c = engine.run_cycle();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.applied, 1u);

  // Next cycle: the confirmation goes first, then the list; nothing is applied twice.
  SetUp();
  http.requests.clear();
  feed = "[]";
  CycleResult next = engine.run_cycle();
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(http.paths(), (std::vector<std::string>{"/confirm-action", "/changes"}));
  EXPECT_EQ(confirmed.back(), R"({"ids":[8],"version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(runner.runs.size(), 1u);
}

TEST_F(SyncTest, TheFetchAsksToWaitForTheIntervalAndNotesWhetherTheServiceDid) {
  std::string applied;  // the service's Preference-Applied, if any
  http.answer = [&](const test::Request& r) {
    auto answer = test::status(200, r.path == "/changes" ? "[]" : "");
    answer->preference_applied = applied;
    return answer;
  };
  EXPECT_FALSE(engine.run_cycle().waited);  // a service without the waiting form
  applied = "wait=10";
  CycleResult c = engine.run_cycle();
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.waited);
  ASSERT_EQ(http.requests.size(), 2u);
  for (const auto& r : http.requests) {
    EXPECT_EQ(r.prefer, "wait=10");
    EXPECT_EQ(r.timeout, config.request_timeout + config.interval);  // the wait and the answer
  }
  http.requests.clear();
  engine.run_cycle(false);  // a single cycle by hand ends at once
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].prefer, "");
  EXPECT_EQ(http.requests[0].timeout, config.request_timeout);
}

TEST_F(SyncTest, ConfirmationsRideTheNextListingOfAServiceThatTakesThem) {
  const std::string ban8 = R"([{"id":8,"action":"ban","ip":"192.0.2.8","jail":"sshd"}])";
  std::string takes = "0";  // the service's Confirmed-Actions ("": a service without it)
  std::vector<std::string> carried_bodies;
  http.answer = [&](const test::Request& r) {
    if (r.path == "/confirm-action") {
      confirmed.push_back(r.body);
      return test::status(201);
    }
    carried_bodies.push_back(r.body);
    auto answer = test::status(200, feed);
    answer->confirmed_actions = takes;
    return answer;
  };
  // Applied, and kept for the next listing (on disk too) instead of a request of its own.
  feed = ban8;
  CycleResult first = engine.run_cycle();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.applied, 1u);
  EXPECT_EQ(first.confirmed, 0u);
  EXPECT_TRUE(confirmed.empty());
  // The next listing carries it; the service lists the rest.
  feed = "[]";
  CycleResult second = engine.run_cycle();
  EXPECT_EQ(carried_bodies.back(), R"({"version":{"major":1,"minor":2,"patch":3},"confirm":[8]})");
  EXPECT_EQ(second.confirmed, 1u);
  engine.run_cycle();
  EXPECT_EQ(carried_bodies.back(), R"({"version":{"major":1,"minor":2,"patch":3}})");  // nothing left to carry
  EXPECT_TRUE(confirmed.empty());
  EXPECT_EQ(runner.runs.size(), 1u);

  // A copy that ignores them (no header) lists the action again: it is confirmed on its
  // own, never applied twice, and later ones are confirmed on their own until a copy
  // says it takes them again.
  feed = R"([{"id":9,"action":"ban","ip":"192.0.2.9","jail":"sshd"}])";
  engine.run_cycle();  // 9 applied, carried next
  takes = "";
  feed = R"([{"id":9,"action":"ban","ip":"192.0.2.9","jail":"sshd"}])";
  CycleResult ignored = engine.run_cycle();
  EXPECT_EQ(carried_bodies.back(), R"({"version":{"major":1,"minor":2,"patch":3},"confirm":[9]})");
  EXPECT_EQ(ignored.applied, 0u);
  EXPECT_EQ(ignored.fetched, 0u);
  EXPECT_EQ(confirmed, std::vector<std::string>{R"({"ids":[9],"version":{"major":1,"minor":2,"patch":3}})"});
  EXPECT_EQ(runner.runs.size(), 2u);
  // A single cycle by hand never carries: it confirms on its own.
  takes = "0";
  feed = R"([{"id":10,"action":"ban","ip":"192.0.2.10","jail":"sshd"}])";
  engine.run_cycle(false);
  EXPECT_EQ(confirmed.size(), 2u);
}

TEST(SyncPace, AWaitingServiceIsAskedAgainAtOnceUnlessThatBringsTheSameAnswerAtOnce) {
  test::ScratchDir dir;
  AgentConfig config = test::test_config(dir.path());  // interval 10 s, max_backoff 80 s
  auto cycle = [](bool waited, std::size_t fetched, std::size_t applied, std::chrono::milliseconds took) {
    CycleResult c;
    c.waited = waited;
    c.fetched = fetched;
    c.applied = applied;
    c.fetch_took = took;
    return c;
  };
  struct Case {
    const char* what;
    CycleResult cycle;
    int failures;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"a plain poll", cycle(false, 0, 0, 5ms), 0, 10s},
      {"a plain poll with actions", cycle(false, 3, 3, 5ms), 0, 10s},
      {"woken with actions", cycle(true, 2, 2, 300ms), 0, 0s},
      {"the wait ran out", cycle(true, 0, 0, 10s), 0, 0s},
      {"some applied, some held back", cycle(true, 3, 1, 5ms), 0, 0s},
      {"all held back or refused", cycle(true, 2, 0, 5ms), 0, 10s},
      {"\"[]\" at once: a copy shutting down", cycle(true, 0, 0, 20ms), 0, 1s},
      {"failed", cycle(true, 0, 0, 5ms), 2, 40s},
  };
  for (const auto& c : cases) EXPECT_EQ(next_pause(config, c.cycle, c.failures), c.pause) << c.what;
}

TEST(SyncBackoff, DoublesUpToTheBound) {
  test::ScratchDir dir;
  AgentConfig c = test::test_config(dir.path());  // interval 10 s, max_backoff 80 s
  EXPECT_EQ(backoff_delay(c, 1), 20s);
  EXPECT_EQ(backoff_delay(c, 2), 40s);
  EXPECT_EQ(backoff_delay(c, 3), 80s);
  EXPECT_EQ(backoff_delay(c, 4), 80s);
  EXPECT_EQ(backoff_delay(c, 1000), 80s);
}

}  // namespace
}  // namespace qv::agent
