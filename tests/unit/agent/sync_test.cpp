// One sync cycle: queued reports first, then the change list, applied in order with the
// configured commands, outside values checked, failures backed off, confirmations kept.

#include "agent/queue.hpp"
#include "agent/sync.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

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

TEST_F(SyncTest, AppliesInOrderWithArgumentVectorsAndConfirmsExactlyTheApplied) {
  feed = R"([)"
         R"({"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"},)"
         R"j({"id":2,"action":"ban","ip":"$(reboot)","jail":"sshd"},)j"
         R"({"id":3,"action":"ban","ip":"192.0.2.8","jail":"sshd; reboot"},)"
         R"({"id":4,"action":"ban","ip":"192.0.2.8","jail":"--all"},)"
         R"({"id":5,"action":"BAN!","ip":"192.0.2.8","jail":"sshd"},)"
         R"({"id":6,"action":"unban","ip":"2001:DB8::0:1","jail":"nginx-http-auth"},)"
         R"({"id":7,"action":"ban","ip":"10.0.0.0/255.0.0.0","jail":"sshd"})"
         R"(])";
  CycleResult c = engine.run_cycle();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.fetched, 7u);
  EXPECT_EQ(c.applied, 3u);
  EXPECT_EQ(c.failed, 4u);
  EXPECT_EQ(runner.runs, (std::vector<Args>{
                             {"fail2ban-client", "set", "sshd", "banip", "192.0.2.7"},
                             {"fail2ban-client", "set", "nginx-http-auth", "unbanip", "2001:db8::1"},
                             {"fail2ban-client", "set", "sshd", "banip", "10.0.0.0/8"},
                         }));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0], R"({"ids":[1,6,7],"version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(http.paths(), (std::vector<std::string>{"/changes", "/confirm-action"}));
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
    return (fail_first && argv[4] == "192.0.2.7") ? test::exited(255, "NOK") : test::exited(0);
  };

  CycleResult c1 = engine.run_cycle();
  EXPECT_EQ(c1.failed, 1u);
  EXPECT_EQ(c1.deferred, 1u);  // the unban must not overtake the ban that failed
  EXPECT_EQ(c1.applied, 1u);
  EXPECT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(confirmed.back(), R"({"ids":[3],"version":{"major":1,"minor":2,"patch":3}})");

  // Next cycle, a moment later: no tight retry.
  feed = R"([{"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"},)"
         R"({"id":2,"action":"unban","ip":"192.0.2.7","jail":"sshd"}])";
  clock += 10s;
  CycleResult c2 = engine.run_cycle();
  EXPECT_EQ(c2.deferred, 2u);
  EXPECT_EQ(runner.runs.size(), 2u);

  // Its back-off (2 x interval after the first failure) has passed: retried, in order.
  fail_first = false;
  clock += 11s;
  CycleResult c3 = engine.run_cycle();
  EXPECT_EQ(c3.applied, 2u);
  ASSERT_EQ(runner.runs.size(), 4u);
  EXPECT_EQ(runner.runs[2][3], "banip");
  EXPECT_EQ(runner.runs[3][3], "unbanip");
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
