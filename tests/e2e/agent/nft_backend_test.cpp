// The nftables backend against the real nft inside a network namespace of its own: a
// full sync in one transaction, expiry, unban, a flushed ruleset or a restart restored
// from the agent's record, sets edited by hand put back. Skipped where no network
// namespace can be made (not root) or nft is missing.

#include "agent/nft_sets.hpp"
#include "agent/sync.hpp"

#include "../../unit/agent/fakes.hpp"

#include <sched.h>

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <set>
#include <thread>

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

bool g_isolated = false;

class Isolation : public ::testing::Environment {
 public:
  void SetUp() override {
    // Everything this process and its children do to nftables stays in this namespace.
    g_isolated = unshare(CLONE_NEWNET) == 0 && std::system("nft list ruleset >/dev/null 2>&1") == 0;
  }
};
const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new Isolation);

// Counts the transactions (nft -f) that carry changes.
class CountingRunner final : public CommandRunner {
 public:
  using CommandRunner::run;
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::size_t cap) override {
    if (argv.size() == 3 && argv[1] == "-f") ++transactions;
    return real.run(argv, timeout, cap);
  }
  ProcessRunner real;
  int transactions = 0;
};

Timestamp wall_now() {
  return Timestamp{std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()};
}

std::string sh(const std::string& command) {
  ProcessRunner r;
  auto res = r.run({"sh", "-c", command}, 30s, 64u << 20);
  EXPECT_TRUE(res.ok()) << command << ": " << res.describe() << " " << res.output;
  return res.output;
}

class NftBackendTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  AgentConfig config = make_config();
  test::FakeHttp http;
  CountingRunner runner;
  std::string feed = "[]";
  std::vector<std::int64_t> confirmed;
  std::int64_t skew = 0;  // added to the agent's wall clock

  AgentConfig make_config() {
    AgentConfig c = test::test_config(dir.path());
    c.backend = BackendKind::nftables;
    c.nftables.rules_file = std::string(std::getenv("QV_SOURCE_DIR")) + "/agent/nftables/quorvane-drop.nft";
    c.nftables.verify_interval = 60s;
    return c;
  }

  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "no network namespace of our own with nft here (needs root and nftables)";
    sh("nft flush ruleset");
    http.answer = [this](const test::Request& r) {
      if (r.path == "/changes") return test::status(200, feed);
      if (r.path == "/confirm-action") {
        simdjson::dom::parser p;
        for (std::int64_t id : p.parse(r.body)["ids"].get_array()) confirmed.push_back(id);
        return test::status(201);
      }
      return test::status(201);
    };
  }

  std::unique_ptr<SyncEngine> engine() {
    return std::make_unique<SyncEngine>(config, http, runner, [this] {
      return Timestamp{wall_now().unix_micros + skew};
    }, [] { return std::chrono::steady_clock::now(); });
  }

  // Every element of the four sets as text, e.g. "addr_v4 192.0.2.1".
  std::set<std::string> elements() {
    auto c = nft::parse_listing(sh("nft -j list table inet quorvane"), wall_now().unix_micros);
    EXPECT_TRUE(c) << c.error().text();
    std::set<std::string> out;
    if (!c) return out;
    for (std::size_t s = 0; s < nft::kSetCount; ++s) {
      for (const auto& e : c->sets[s]) {
        out.insert(std::string(nft::kSetNames[s]) + " " + nft::element_text(static_cast<nft::SetId>(s), e));
      }
    }
    return out;
  }

  static std::string action(std::int64_t id, std::string_view kind, std::string_view ip, std::string_view jail = "sshd",
                            std::string_view expire = {}) {
    std::string e = expire.empty() ? "" : fmt::format(R"(,"expire_time":"{}")", expire);
    return fmt::format(R"({{"id":{},"action":"{}","ip":"{}","jail":"{}"{}}})", id, kind, ip, jail, e);
  }
};

TEST_F(NftBackendTest, AFullSyncOfTenThousandBansLandsInOneTransaction) {
  auto agent = engine();
  agent->run_cycle();  // creates the table and loads the drop rule
  EXPECT_NE(sh("nft list chain inet quorvane input").find("ip saddr @addr_v4 drop"), std::string::npos);

  std::set<std::string> expected;
  feed = "[";
  std::int64_t id = 0;
  std::string later = format_rfc3339_utc(Timestamp{wall_now().unix_micros + 3600'000000});
  for (int i = 0; i < 9000; ++i) {
    std::string ip = fmt::format("198.18.{}.{}", i / 250, i % 250 + 1);
    ++id;
    feed += (id > 1 ? "," : "") + action(id, "ban", ip, i % 2 ? "sshd" : "web", i % 3 ? "" : later);
    expected.insert("addr_v4 " + ip);
  }
  for (int i = 0; i < 900; ++i) {
    std::string ip = fmt::format("2001:db8::{:x}", i + 1);
    feed += "," + action(++id, "ban", ip);
    expected.insert("addr_v6 " + ip);
  }
  for (int i = 0; i < 99; ++i) {
    std::string net = fmt::format("203.0.{}.0/24", 2 * i);  // apart: neighbours would be joined
    feed += "," + action(++id, "ban", net, "web");
    expected.insert("net_v4 " + net);
  }
  feed += "," + action(++id, "ban", "2001:db8:1::/48") + "]";
  expected.insert("net_v6 2001:db8:1::/48");

  runner.transactions = 0;
  CycleResult c = agent->run_cycle();
  EXPECT_EQ(c.applied, 10000u);
  EXPECT_EQ(c.confirmed, 10000u);
  EXPECT_EQ(runner.transactions, 1);
  EXPECT_EQ(elements(), expected);
}

TEST_F(NftBackendTest, ExpiryUnbanFlushAndRestartAreHandled) {
  auto agent = engine();
  // Far enough ahead that a cycle on a loaded machine lists the ban before it ends.
  constexpr auto ban_length = 5s;
  const auto banned_at = std::chrono::steady_clock::now();
  std::string soon = format_rfc3339_utc(
      Timestamp{wall_now().unix_micros + std::chrono::duration_cast<std::chrono::microseconds>(ban_length).count()});
  feed = "[" + action(1, "ban", "192.0.2.1", "sshd", soon) + "," + action(2, "ban", "192.0.2.2") + "," +
         action(3, "ban", "10.0.0.0/8", "web") + "," + action(4, "ban", "192.0.2.2", "web") + "]";
  EXPECT_EQ(agent->run_cycle().applied, 4u);
  EXPECT_EQ(elements(), (std::set<std::string>{"addr_v4 192.0.2.1", "addr_v4 192.0.2.2", "net_v4 10.0.0.0/8"}));

  // The kernel lifts the ban at its end, with or without the agent.
  auto deadline = banned_at + ban_length + 10s;
  while (elements().contains("addr_v4 192.0.2.1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(elements(), (std::set<std::string>{"addr_v4 192.0.2.2", "net_v4 10.0.0.0/8"}));

  // An unban in one jail leaves the address banned for the other.
  feed = "[" + action(5, "unban", "192.0.2.2", "sshd") + "]";
  agent->run_cycle();
  EXPECT_EQ(elements(), (std::set<std::string>{"addr_v4 192.0.2.2", "net_v4 10.0.0.0/8"}));
  feed = "[" + action(6, "unban", "192.0.2.2", "web") + "," + action(7, "unban", "198.51.100.1", "web") + "]";
  EXPECT_EQ(agent->run_cycle().applied, 2u);
  EXPECT_EQ(elements(), (std::set<std::string>{"net_v4 10.0.0.0/8"}));

  // A flush of the whole ruleset is healed within one cycle, drop rule included, even
  // while the service cannot be reached; nothing is reported to the fleet.
  sh("nft flush ruleset");
  http.answer = [](const test::Request&) -> result<HttpResponse> { return Error(ErrorKind::io, "refused"); };
  http.requests.clear();
  EXPECT_FALSE(agent->run_cycle().ok);
  EXPECT_EQ(elements(), (std::set<std::string>{"net_v4 10.0.0.0/8"}));
  EXPECT_NE(sh("nft list chain inet quorvane input").find("ip saddr @net_v4 drop"), std::string::npos);

  // So is a reboot: a new agent process on an empty ruleset, from its record alone.
  agent.reset();
  sh("nft flush ruleset");
  auto restarted = engine();
  restarted->run_cycle();
  EXPECT_EQ(elements(), (std::set<std::string>{"net_v4 10.0.0.0/8"}));
  for (const auto& r : http.requests) EXPECT_TRUE(r.path == "/changes" || r.path == "/confirm-action") << r.path;
  EXPECT_EQ(confirmed, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(NftBackendTest, SetsEditedByHandArePutBackAtTheNextComparison) {
  auto agent = engine();
  feed = "[" + action(1, "ban", "192.0.2.1") + "," + action(2, "ban", "192.0.2.2") + "]";
  agent->run_cycle();
  feed = "[]";
  sh("nft delete element inet quorvane addr_v4 '{ 192.0.2.1 }'; nft add element inet quorvane addr_v4 '{ 192.0.2.99 }'");
  agent->run_cycle();  // the table is there: not compared yet
  EXPECT_EQ(elements(), (std::set<std::string>{"addr_v4 192.0.2.2", "addr_v4 192.0.2.99"}));
  skew = 61'000000;  // past verify_interval
  agent->run_cycle();
  EXPECT_EQ(elements(), (std::set<std::string>{"addr_v4 192.0.2.1", "addr_v4 192.0.2.2"}));
}

}  // namespace
}  // namespace qv::agent
