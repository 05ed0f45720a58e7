// The reporter and echo suppression: the host's own decisions reach the service; what
// the agent applies for the fleet (and fail2ban's end of such bans) does not come back.

#include "agent/marks.hpp"
#include "agent/queue.hpp"
#include "agent/reporter.hpp"
#include "agent/sync.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::agent {
namespace {

constexpr std::int64_t kStart = 1700000000;

class EchoTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  AgentConfig config = test::test_config(dir.path());
  test::FakeHttp http;     // the service, for the reporter and the sync program alike
  test::FakeRunner runner;  // plays fail2ban
  Timestamp now{kStart * 1000000};
  SyncEngine engine{config, http, runner, [this] { return now; }, [] { return std::chrono::steady_clock::time_point{}; }};
  std::string feed = "[]";

  void SetUp() override {
    http.answer = [this](const test::Request& r) {
      if (r.path == "/changes") return test::status(200, feed);
      if (r.path == "/ban-ip" || r.path == "/confirm-action") return test::status(201);
      return test::status(200);
    };
    // fail2ban runs the report action inside banip/unbanip, as the real action file makes it.
    // One banip/unbanip may carry many addresses: the action runs for each.
    runner.effect = [this](const std::vector<std::string>& argv) {
      for (std::size_t i = 4; i < argv.size(); ++i) {
        ReportArgs a;
        a.kind = argv[3] == "banip" ? ReportKind::ban : ReportKind::unban;
        a.jail = argv[2];
        a.ip = argv[i];
        a.bantime = "600";
        a.ban_start = std::to_string(kStart);
        auto r = run_report(config, a, http, now);
        EXPECT_TRUE(r && *r == ReportOutcome::skipped) << "fail2ban's report action was not recognised as an echo";
      }
      return test::exited(0);
    };
  }

  result<ReportOutcome> report(ReportKind kind, std::string ip, std::optional<std::string> bantime = "600",
                               std::string jail = "sshd") {
    ReportArgs a;
    a.kind = kind;
    a.jail = std::move(jail);
    a.ip = std::move(ip);
    a.bantime = std::move(bantime);
    a.ban_start = std::to_string(kStart);
    return run_report(config, a, http, now);
  }

  std::size_t reports_sent() const {
    std::size_t n = 0;
    for (const auto& r : http.requests) n += (r.path == "/ban-ip" || r.path == "/unban-ip");
    return n;
  }
};

TEST_F(EchoTest, HostsOwnBanIsReportedWithItsEnd) {
  auto r = report(ReportKind::ban, "192.0.2.7");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReportOutcome::delivered);
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].path, "/ban-ip");
  EXPECT_EQ(http.requests[0].body,
            R"({"destination_ip":"192.0.2.7","jail":"sshd","expire_time":"2023-11-14T22:23:20Z","version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_TRUE(ReportQueue(dir.path()).entries()->empty());

  auto bad = report(ReportKind::ban, "192.0.2.7; reboot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::parse);
  EXPECT_FALSE(report(ReportKind::ban, "192.0.2.7", "ten minutes"));
  EXPECT_FALSE(report(ReportKind::ban, "192.0.2.7", "600", "-sshd"));
  EXPECT_EQ(http.requests.size(), 1u);
}

TEST_F(EchoTest, UndeliverableReportsQueueAndGoOutInOrderLater) {
  http.answer = [](const test::Request&) -> result<HttpResponse> { return Error(ErrorKind::io, "refused"); };
  EXPECT_EQ(*report(ReportKind::ban, "192.0.2.1"), ReportOutcome::queued);
  EXPECT_EQ(*report(ReportKind::ban, "192.0.2.2"), ReportOutcome::queued);
  EXPECT_EQ(ReportQueue(dir.path()).entries()->size(), 2u);

  // The service is back: the next report sends the older ones first, then its own.
  http.requests.clear();
  http.answer = [](const test::Request&) { return test::status(201); };
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.1"), ReportOutcome::delivered);
  ASSERT_EQ(http.requests.size(), 3u);
  EXPECT_NE(http.requests[0].body.find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(http.requests[0].path, "/ban-ip");
  EXPECT_NE(http.requests[1].body.find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(http.requests[2].path, "/unban-ip");
  EXPECT_TRUE(ReportQueue(dir.path()).entries()->empty());
}

TEST_F(EchoTest, FleetBanIsNotReportedBackNorIsItsLocalEnd) {
  feed = R"([{"id":11,"action":"ban","ip":"192.0.2.9","jail":"sshd"},{"id":12,"action":"ban","ip":"192.0.2.10","jail":"sshd"}])";
  CycleResult c = engine.run_cycle();
  EXPECT_EQ(c.applied, 2u);
  EXPECT_EQ(c.confirmed, 2u);
  EXPECT_EQ(reports_sent(), 0u);
  ASSERT_EQ(runner.runs.size(), 1u);  // one banip for both: both marked before it ran

  // fail2ban lifts it at the end of its bantime: not the host's decision either.
  now = Timestamp{(kStart + 601) * 1000000};
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.9"), ReportOutcome::skipped);
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.10"), ReportOutcome::skipped);
  EXPECT_EQ(reports_sent(), 0u);
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());

  // From now on the address is the host's own business again.
  EXPECT_EQ(*report(ReportKind::ban, "192.0.2.9"), ReportOutcome::delivered);
  EXPECT_EQ(reports_sent(), 1u);
}

TEST_F(EchoTest, EarlyUnbanOfAFleetBanOnThisHostIsReported) {
  feed = R"([{"id":11,"action":"ban","ip":"192.0.2.9","jail":"sshd"},{"id":12,"action":"ban","ip":"192.0.2.10","jail":"sshd"}])";
  engine.run_cycle();
  // Someone unbans by hand long before the bantime ends, or lifts a permanent ban.
  now = Timestamp{(kStart + 100) * 1000000};
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.9"), ReportOutcome::delivered);
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.10", "-1"), ReportOutcome::delivered);
  EXPECT_EQ(reports_sent(), 2u);
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());
}

TEST_F(EchoTest, EndOfTheHostsOwnBantimeIsNotReported) {
  // The ban's report carried its end, so the service lifts it then by itself (and keeps
  // a longer ban that another host reported); only an unban before the end is a decision.
  struct Case {
    const char* what;
    std::optional<std::string> bantime;
    std::optional<std::string> start;
    std::int64_t at;  // seconds after kStart
    ReportOutcome want;
  };
  const Case cases[] = {
      {"bantime ended", "600", std::to_string(kStart), 600, ReportOutcome::skipped},
      {"bantime ended a while ago (fail2ban was busy)", "600", std::to_string(kStart), 900, ReportOutcome::skipped},
      {"unbanned by hand before the end", "600", std::to_string(kStart), 100, ReportOutcome::delivered},
      {"a permanent ban unbanned by hand", "-1", std::to_string(kStart), 100000, ReportOutcome::delivered},
      {"no tags: cannot tell, so reported", std::nullopt, std::nullopt, 600, ReportOutcome::delivered},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    now = Timestamp{kStart * 1000000};
    ASSERT_EQ(*report(ReportKind::ban, "192.0.2.7"), ReportOutcome::delivered);
    ++sent;
    now = Timestamp{(kStart + c.at) * 1000000};
    ReportArgs a;
    a.kind = ReportKind::unban;
    a.jail = "sshd";
    a.ip = "192.0.2.7";
    a.bantime = c.bantime;
    a.ban_start = c.start;
    auto r = run_report(config, a, http, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    if (c.want == ReportOutcome::delivered) ++sent;
    EXPECT_EQ(reports_sent(), sent);
  }
}

TEST_F(EchoTest, FleetUnbanIsNotReportedBack) {
  EXPECT_EQ(*report(ReportKind::ban, "192.0.2.7"), ReportOutcome::delivered);  // the host's own ban
  feed = R"([{"id":21,"action":"unban","ip":"192.0.2.7","jail":"sshd"}])";
  CycleResult c = engine.run_cycle();
  EXPECT_EQ(c.confirmed, 1u);
  EXPECT_EQ(reports_sent(), 1u);
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());

  // An unban of something fail2ban did not have banned runs no report action: no mark
  // may stay behind to swallow a later decision of the host.
  runner.effect = [](const std::vector<std::string>&) { return test::exited(0); };
  feed = R"([{"id":22,"action":"unban","ip":"192.0.2.8","jail":"sshd"}])";
  engine.run_cycle();
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());
}

TEST_F(EchoTest, FailedApplyLeavesNoMarkBehind) {
  runner.effect = [](const std::vector<std::string>&) { return test::exited(255, "ERROR  NOK: ('nosuchjail',)"); };
  feed = R"([{"id":31,"action":"ban","ip":"192.0.2.9","jail":"nosuchjail"},{"id":32,"action":"ban","ip":"192.0.2.8","jail":"nosuchjail"}])";
  CycleResult c = engine.run_cycle();
  EXPECT_EQ(c.failed, 2u);
  EXPECT_EQ(runner.runs.size(), 3u);  // the batch, then each on its own
  EXPECT_EQ(c.confirmed, 0u);
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());
  EXPECT_EQ(*report(ReportKind::ban, "192.0.2.9", "600", "nosuchjail"), ReportOutcome::delivered);
}

TEST_F(EchoTest, MarksOfTheEarlierSingleFileLayoutStillCount) {
  ASSERT_TRUE(ReportQueue(dir.path()).prepare());
  {
    std::ofstream legacy(dir.path() / "applied");
    legacy << "banned\tsshd\t192.0.2.9\t" << kStart << "\n" << "garbage line\n";
  }
  now = Timestamp{(kStart + 601) * 1000000};
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.9"), ReportOutcome::skipped);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "applied"));
  EXPECT_TRUE(AppliedMarks(dir.path()).all()->empty());
}

TEST_F(EchoTest, StaleUnbanMarkFromACrashDoesNotSwallowTheHostsUnban) {
  AppliedMarks marks(dir.path());
  ASSERT_TRUE(ReportQueue(dir.path()).prepare());
  ASSERT_TRUE(marks.set(MarkKind::unbanning, "sshd", "192.0.2.5", kStart - 3600));
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.5"), ReportOutcome::delivered);
  // A fresh one (the agent's unban in progress) does.
  ASSERT_TRUE(marks.set(MarkKind::unbanning, "sshd", "192.0.2.6", kStart - 1));
  EXPECT_EQ(*report(ReportKind::unban, "192.0.2.6"), ReportOutcome::skipped);
  EXPECT_TRUE(marks.all()->empty());
}

TEST_F(EchoTest, MarksMatchWhateverTextFormFail2banUses) {
  feed = R"([{"id":41,"action":"ban","ip":"2001:db8::1","jail":"sshd"}])";
  runner.effect = [](const std::vector<std::string>&) { return test::exited(0); };
  engine.run_cycle();
  EXPECT_EQ(*report(ReportKind::ban, "2001:0DB8:0:0::1"), ReportOutcome::skipped);
}

}  // namespace
}  // namespace qv::agent
