// The operators' listener of the built service: /metrics, /livez and /readyz on their own
// port, apart from the agents' routes; counters that move by exactly the requests made;
// readiness through a database outage and from the shutdown trigger on.

#include "harness.hpp"
#include "pg_cluster.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {
namespace {

PgCluster& cluster() { return PgCluster::shared(); }

const Caller A{"CN=agent-a,O=fleet", "192.0.2.1"};
const Caller unverified{"CN=x", "192.0.2.9", "NONE"};

// One sample of the exposition: its name with its labels as written, e.g.
// `quorvane_http_requests_total{code="2xx",route="POST /ban-ip"}`, and its value.
using Samples = std::map<std::string, double>;

Samples parse_samples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

Response get(int port, const std::string& path) { return http(port, "GET", path, Caller{"", "", ""}); }

Samples scrape(int admin_port) {
  auto r = get(admin_port, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
  return parse_samples(r.body);
}

// The samples of the counters a request can move, whose value differs between two scrapes.
Samples moved(const Samples& before, const Samples& after) {
  static const std::vector<std::string> counters{"quorvane_http_requests_total", "quorvane_auth_refusals_total",
                                                 "quorvane_http_refused_bodies_total", "quorvane_db_errors_total",
                                                 "quorvane_db_operation_duration_seconds_count"};
  Samples out;
  for (const auto& [name, value] : after) {
    bool counted = false;
    for (const auto& c : counters) counted = counted || name.rfind(c, 0) == 0;
    if (!counted) continue;
    auto was = before.find(name);
    double delta = value - (was == before.end() ? 0 : was->second);
    if (delta != 0) out[name] = delta;
  }
  return out;
}

// Scrapes until every sample named in `want` has its value (15 s at most: the figures are
// read at most once a second here); the last scrape.
Samples scrape_until(int admin_port, const Samples& want) {
  Samples seen;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    seen = scrape(admin_port);
    bool all = true;
    for (const auto& [name, value] : want) {
      auto it = seen.find(name);
      all = all && it != seen.end() && it->second == value;
    }
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

// The samples of `want`'s names in `seen` (absent: -1), to compare whole in one message.
Samples pick(const Samples& seen, const Samples& want) {
  Samples out;
  for (const auto& [name, value] : want) {
    auto it = seen.find(name);
    out[name] = it == seen.end() ? -1 : it->second;
  }
  return out;
}

std::int64_t first_id(const std::string& listing) {
  auto at = listing.find("\"id\":");
  return at == std::string::npos ? -1 : std::stoll(listing.substr(at + 5));
}

class OperatorsTest : public ::testing::Test {
 protected:
  std::string db = cluster().fresh_database(true);
  std::string pool() const { return "url = \"" + cluster().url(db) + "\", max_connections = 4"; }
};

TEST_F(OperatorsTest, EachListenerServesOnlyItsOwnRoutes) {
  Service svc(pool());
  ASSERT_NE(svc.admin_port(), 0);
  ASSERT_NE(svc.admin_port(), svc.port());
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/ban-ip"}, {"POST", "/unban-ip"}, {"GET", "/changes"}, {"POST", "/changes"},
           {"POST", "/confirm-action"}}) {
    EXPECT_EQ(http(svc.admin_port(), method, path, A, "{}").status, 404) << method << " " << path;
  }
  for (const std::string path : {"/metrics", "/livez", "/readyz"}) {
    EXPECT_EQ(http(svc.port(), "GET", path, A).status, 404) << path;
    EXPECT_EQ(get(svc.admin_port(), path).status, 200) << path;
  }
  EXPECT_EQ(get(svc.admin_port(), "/nothing").status, 404);
}

TEST_F(OperatorsTest, CountersMoveByExactlyTheRequestsMade) {
  Service svc(pool());
  const std::string too_large = "{\"destination_ip\":\"192.0.2.7\",\"jail\":\"" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string method, path;
    Caller caller;
    std::optional<std::string> body;
    int status;
    Samples moves;
  };
  const std::vector<Case> cases{
      {"a ban", "POST", "/ban-ip", A, R"({"destination_ip":"192.0.2.7","jail":"sshd"})", 201,
       {{R"(quorvane_http_requests_total{code="2xx",route="POST /ban-ip"})", 1},
        {R"(quorvane_db_operation_duration_seconds_count{route="POST /ban-ip"})", 1}}},
      {"a listing", "GET", "/changes", A, std::nullopt, 200,
       {{R"(quorvane_http_requests_total{code="2xx",route="GET /changes"})", 1},
        {R"(quorvane_db_operation_duration_seconds_count{route="GET /changes"})", 1}}},
      {"an unverified caller", "GET", "/changes", unverified, std::nullopt, 401,
       {{R"(quorvane_http_requests_total{code="4xx",route="GET /changes"})", 1},
        {"quorvane_auth_refusals_total", 1}}},
      {"a malformed body", "POST", "/unban-ip", A, "{", 400,
       {{R"(quorvane_http_requests_total{code="4xx",route="POST /unban-ip"})", 1},
        {R"(quorvane_http_refused_bodies_total{status="400"})", 1}}},
      {"a body over the limit", "POST", "/ban-ip", A, too_large, 413,
       {{R"(quorvane_http_requests_total{code="4xx",route="POST /ban-ip"})", 1},
        {R"(quorvane_http_refused_bodies_total{status="413"})", 1}}},
      {"no such route", "GET", "/ban-ip", A, std::nullopt, 404,
       {{R"(quorvane_http_requests_total{code="4xx",route="unmatched"})", 1}}},
      {"a confirmation", "POST", "/confirm-action", A, R"({"ids":[]})", 201,
       {{R"(quorvane_http_requests_total{code="2xx",route="POST /confirm-action"})", 1},
        {R"(quorvane_db_operation_duration_seconds_count{route="POST /confirm-action"})", 1}}},
  };
  for (const auto& c : cases) {
    auto before = scrape(svc.admin_port());
    EXPECT_EQ(http(svc.port(), c.method, c.path, c.caller, c.body).status, c.status) << c.what;
    EXPECT_EQ(moved(before, scrape(svc.admin_port())), c.moves) << c.what;
  }

  // A failing routine: a 500 and a database error of the server's kind.
  cluster().psql(db, "drop function create_unban(inet, timestamptz, bigint, text)");
  auto before = scrape(svc.admin_port());
  EXPECT_EQ(http(svc.port(), "POST", "/unban-ip", A, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 500);
  EXPECT_EQ(moved(before, scrape(svc.admin_port())),
            (Samples{{R"(quorvane_http_requests_total{code="5xx",route="POST /unban-ip"})", 1},
                     {R"(quorvane_db_operation_duration_seconds_count{route="POST /unban-ip"})", 1},
                     {R"(quorvane_db_errors_total{kind="server"})", 1}}));
}

TEST_F(OperatorsTest, PromtoolAcceptsTheExpositionAfterTraffic) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Service svc(pool());
  EXPECT_EQ(http(svc.port(), "POST", "/ban-ip", A, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 201);
  EXPECT_EQ(http(svc.port(), "GET", "/changes", unverified).status, 401);
  EXPECT_EQ(http(svc.port(), "POST", "/ban-ip", A, "[").status, 400);
  // The fleet's figures come with the first scrape that finds them read.
  scrape_until(svc.admin_port(), {{"quorvane_fleet_reports_total", 1}});
  auto r = get(svc.admin_port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  for (const std::string family : {"quorvane_fleet_lag_seconds", "quorvane_fleet_active_bans_by_jail",
                                   "quorvane_db_pool_connections", "quorvane_http_request_duration_seconds_bucket",
                                   "process_resident_memory_bytes", "process_open_fds", "quorvane_build_info",
                                   "quorvane_feed_waiting_requests", "quorvane_feed_notifications_total"}) {
    EXPECT_NE(r.body.find("\n" + family), std::string::npos) << family;
  }
  const std::string file = temp_dir() + "/metrics.txt";
  write_file(file, r.body);
  auto checked = run_process({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(OperatorsTest, AWaitingListingShowsInTheFeedGaugeAndABanWakesIt) {
  Service svc(pool());
  const std::string waiting = "quorvane_feed_waiting_requests";
  Caller waiting_agent = A;
  waiting_agent.raw_headers = "Prefer: wait=20\r\n";
  auto waiter = http_send(svc.port(), "GET", "/changes", waiting_agent);
  double seen = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until && seen != 1;) {
    seen = scrape(svc.admin_port())[waiting];
    if (seen != 1) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, 1);
  const double notified = scrape(svc.admin_port())["quorvane_feed_notifications_total"];
  const Caller B{"CN=agent-b,O=fleet", "192.0.2.2"};
  EXPECT_EQ(http(svc.port(), "POST", "/ban-ip", B, R"({"destination_ip":"192.0.2.8","jail":"sshd"})").status, 201);
  EXPECT_EQ(read_response(waiter).status, 200);
  auto after = scrape(svc.admin_port());
  EXPECT_EQ(after[waiting], 0);
  EXPECT_GE(after["quorvane_feed_notifications_total"], notified + 1);
  EXPECT_EQ(after["quorvane_feed_woken_total"], 1);
}

TEST_F(OperatorsTest, FleetFiguresFollowReportsListingsConfirmationsAndTime) {
  Service svc(pool(), {{"APP_FLEET_METRICS_INTERVAL", "1"}});
  const int admin = svc.admin_port();
  const Caller B{"CN=agent-b,O=fleet", "192.0.2.2"};
  const Caller C{"CN=agent-c,O=fleet", "192.0.2.3"};
  // C arrives first and is up to date; A bans; B arrives after (its full sync holds the
  // ban) and lists it; neither confirms.
  ASSERT_EQ(http(svc.port(), "GET", "/changes", C).status, 200);
  ASSERT_EQ(http(svc.port(), "POST", "/ban-ip", A, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 201);
  auto listed = http(svc.port(), "GET", "/changes", B);
  ASSERT_EQ(listed.status, 200);
  const std::int64_t ban = first_id(listed.body);
  ASSERT_GT(ban, 0) << listed.body;

  const std::string behind = "quorvane_fleet_agents_behind", lag = "quorvane_fleet_lag_seconds",
                    pending = "quorvane_fleet_pending_actions";
  // Due for under a minute: nobody is behind yet.
  Samples fresh{{R"(quorvane_fleet_agents{seen="5m"})", 3},
                {R"(quorvane_fleet_agents{seen="ever"})", 3},
                {"quorvane_fleet_reports_total", 1},
                {"quorvane_fleet_active_bans", 1},
                {R"(quorvane_fleet_active_bans_by_jail{jail="sshd"})", 1},
                {behind, 0},
                {pending, 0},
                {lag, 0}};
  EXPECT_EQ(pick(scrape_until(admin, fresh), fresh), fresh);

  // Two minutes pass (every stored time moves back): B and C have had the ban for two
  // minutes without confirming it.
  cluster().psql(db, "update ban set opened_at = opened_at - interval '2 minutes';"
                     "update agent set first_seen = first_seen - interval '2 minutes',"
                     " last_seen = last_seen - interval '2 minutes'");
  Samples late{{behind, 2}, {pending, 2}, {R"(quorvane_fleet_agents{seen="5m"})", 3}};
  auto seen = scrape_until(admin, late);
  EXPECT_EQ(pick(seen, late), late);
  EXPECT_GE(seen[lag], 120);
  EXPECT_LT(seen[lag], 180);

  // B confirms: only C is behind.
  ASSERT_EQ(http(svc.port(), "POST", "/confirm-action", B, "{\"ids\":[" + std::to_string(ban) + "]}").status, 201);
  Samples one{{behind, 1}, {pending, 1}};
  EXPECT_EQ(pick(scrape_until(admin, one), one), one);

  // C goes quiet (last seen an hour ago): it no longer counts, and the fleet has no lag.
  cluster().psql(db, "update agent set last_seen = now() - interval '1 hour' where subject_dn = 'CN=agent-c,O=fleet'");
  Samples quiet{{behind, 0}, {pending, 0}, {lag, 0}, {R"(quorvane_fleet_agents{seen="5m"})", 2},
                {R"(quorvane_fleet_agents{seen="1d"})", 3}};
  EXPECT_EQ(pick(scrape_until(admin, quiet), quiet), quiet);

  // An unban lifts the ban: no active ban left, two reports.
  ASSERT_EQ(http(svc.port(), "POST", "/unban-ip", A, R"({"destination_ip":"192.0.2.7"})").status, 200);
  Samples lifted{{"quorvane_fleet_active_bans", 0}, {"quorvane_fleet_reports_total", 2}};
  seen = scrape_until(admin, lifted);
  EXPECT_EQ(pick(seen, lifted), lifted);
  EXPECT_EQ(seen.count(R"(quorvane_fleet_active_bans_by_jail{jail="sshd"})"), 0u);
  EXPECT_GE(seen["quorvane_fleet_reads_total"], 4);
  EXPECT_EQ(seen["quorvane_fleet_read_failures_total"], 0);
}

TEST_F(OperatorsTest, FleetFiguresAreLeftOutWhenTurnedOff) {
  Service svc(pool(), {{"APP_FLEET_METRICS_INTERVAL", "0"}});
  auto seen = scrape(svc.admin_port());
  EXPECT_EQ(seen.count("quorvane_fleet_reads_total"), 0u);
  EXPECT_EQ(seen.count("quorvane_ready"), 1u);
}

// Polls /readyz until it answers `status` (20 s at most); the status last seen.
int ready_status_becomes(int admin_port, int status) {
  int seen = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    seen = get(admin_port, "/readyz").status;
    if (seen == status) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

TEST(OperatorsReadiness, NotReadyWhileTheDatabaseIsDownAndReadyAgainAfter) {
  PgCluster own;
  own.create_database("ready", true);
  Service svc("url = \"" + own.url("ready") + "\", connect_timeout = 5, max_connections = 2");
  EXPECT_EQ(get(svc.admin_port(), "/readyz").status, 200);

  own.stop();
  // Well within the pool's connect_timeout: readiness has its own, short deadline.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ready_status_becomes(svc.admin_port(), 503), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(get(svc.admin_port(), "/livez").status, 200);

  own.start();
  EXPECT_EQ(ready_status_becomes(svc.admin_port(), 200), 200);
}

TEST_F(OperatorsTest, NotReadyFromTheShutdownTriggerOnWhileStillLive) {
  cluster().psql(db, R"sql(
drop function list_changes_for_agent(bigint);
create function list_changes_for_agent(a bigint) returns table (id bigint, action text, ip inet, jail text)
  language plpgsql as $$ begin perform pg_sleep(1.5); end $$;
)sql");
  // Eight event loops whatever the machine: the stop hops from loop to loop, and a fault
  // there (the change feed's hubs freed while still held) ended the stop with heap
  // corruption more often the more loops there were.
  Service svc(pool(), {{"APP_WORKERS", "8"}});
  EXPECT_EQ(get(svc.admin_port(), "/readyz").status, 200);
  auto waiter = http_send(svc.port(), "GET", "/changes", A);
  ASSERT_TRUE(svc.process().wait_for_output("auth success for /changes"));
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait_for_output("shutting down"));
  // The request in progress keeps the copy alive: it is live, and not ready.
  EXPECT_EQ(get(svc.admin_port(), "/readyz").status, 503);
  EXPECT_EQ(get(svc.admin_port(), "/livez").status, 200);
  EXPECT_EQ(read_response(waiter).status, 200);
  EXPECT_EQ(svc.process().wait_exit(20s), std::optional<int>(0)) << svc.process().out() << svc.process().err();
}

TEST(OperatorsLaunch, AnOperatorsPortInUseFailsTheLaunchWith101) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::string db = cluster().fresh_database(true);
  auto r = run_process({server_binary(), "serve"},
                       {{"APP_CONFIG", ""},
                        {"APP_PORT", "0"},
                        {"APP_ADMIN_ADDRESS", taken},
                        {"APP_DATABASES", "{ban_db = {url = \"" + cluster().url(db) + "\"}}"}});
  ::close(fd);
  EXPECT_EQ(r.status, 101) << r.out << r.err;
  EXPECT_NE(r.out.find("launch failed: operators' endpoints: cannot bind " + taken), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::test
