// The waiting change listing (Prefer: wait=N) of the built service against a real
// database: answered at once when something is due, "[]" when the wait runs out, the
// confirmations a waiting POST carries recorded before its listing, woken
// within a short bound by another agent's ban or unban, re-checked after the listening
// connection or the whole database went away, answered "[]" at a shutdown, hundreds of
// waiters woken by one ban exactly once, woken agents that come back together done in few
// statements (and one by one when that fails), and no waiter left behind by a client
// that leaves.

#include "harness.hpp"
#include "pg_cluster.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

PgCluster& cluster() { return PgCluster::shared(); }

Caller agent(const std::string& name, const std::string& prefer = "") {
  Caller c{"CN=" + name + ",O=fleet", "192.0.2.10"};
  if (!prefer.empty()) c.raw_headers = "Prefer: " + prefer + "\r\n";
  return c;
}

std::vector<std::string> ids_in(const std::string& body) {
  // Every "id": number of the listing, in order.
  std::vector<std::string> out;
  const std::string key = "\"id\":";
  for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
    at += key.size();
    const auto end = body.find_first_not_of("-0123456789", at);
    out.push_back(body.substr(at, end - at));
  }
  return out;
}

// True when an answer (or the end of the connection) arrives within `within`.
bool answered(const Client& client, std::chrono::milliseconds within) { return client.readable_within(within); }

void confirm(int port, const Caller& c, const std::string& body) {
  std::string ids;
  for (const auto& id : ids_in(body)) ids += (ids.empty() ? "" : ",") + id;
  ASSERT_EQ(http(port, "POST", "/confirm-action", c, "{\"ids\":[" + ids + "]}").status, 201);
}

// Registers the agent and applies everything due to it.
void catch_up(int port, const Caller& c) {
  auto r = http(port, "GET", "/changes", c);
  ASSERT_EQ(r.status, 200);
  confirm(port, c, r.body);
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// A counter of the service's metrics (-1 when it is not there).
double metric(int admin_port, const std::string& name) {
  const auto body = http(admin_port, "GET", "/metrics", Caller{"", "", ""}).body;
  const auto at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::strtod(body.c_str() + at + name.size() + 2, nullptr);
}

// Waits until the counter reaches `least` (or 10 s pass); its last value.
double metric_at_least(int admin_port, const std::string& name, double least) {
  double value = metric(admin_port, name);
  for (auto until = Clock::now() + 10s; value < least && Clock::now() < until; value = metric(admin_port, name)) {
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

class Waiting : public ::testing::Test {
 protected:
  std::string db = cluster().fresh_database(true);
  std::string pool() const { return "url = \"" + cluster().url(db) + "\", max_connections = 4"; }
  std::map<std::string, std::string> env(int max_wait = 30) const {
    return {{"APP_CHANGES", "{max_wait = " + std::to_string(max_wait) + "}"}};
  }
  std::string sql(const std::string& q) const {
    auto out = cluster().psql(db, q);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string ban_body(const std::string& ip) {
    return "{\"destination_ip\":\"" + ip + "\",\"jail\":\"sshd\"}";
  }
};

TEST_F(Waiting, AnsweredAtOnceWhenSomethingIsDueAndWithEmptyListWhenTheWaitEnds) {
  Service svc(pool(), env(5));
  const int port = svc.port();
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("198.51.100.7")).status, 201);

  auto started = Clock::now();
  auto r = http(port, "GET", "/changes", agent("a", "wait=30"));
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ids_in(r.body).size(), 1u) << r.body;
  EXPECT_EQ(r.header("preference-applied"), "wait=5");  // capped by changes.max_wait
  confirm(port, agent("a"), r.body);

  started = Clock::now();
  r = http(port, "POST", "/changes", agent("a", "wait=1"), "{}");
  auto waited = Clock::now() - started;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("preference-applied"), "wait=1");
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(Waiting, APreferenceThatCannotBeHonouredIsAsIfThereWereNone) {
  Service svc(pool(), env(30));
  const int port = svc.port();
  catch_up(port, agent("a"));
  auto plain = http(port, "GET", "/changes", agent("a"));
  for (std::string prefer : {"wait", "wait=0", "wait=-3", "wait=soon", "wait=1.5", "wait=\"\"", "wait=5, ,=", "=5"}) {
    auto started = Clock::now();
    auto r = http(port, "GET", "/changes", agent("a", prefer));
    EXPECT_LT(Clock::now() - started, 800ms) << prefer;
    EXPECT_EQ(r.status, 200) << prefer;
    EXPECT_EQ(r.body, plain.body) << prefer;
    EXPECT_EQ(r.header("preference-applied"), std::nullopt) << prefer;
    EXPECT_EQ(r.headers.size(), plain.headers.size()) << prefer;
  }
}

TEST_F(Waiting, AWaitingListingConfirmsWhatItCarriesBeforeItLists) {
  Service svc(pool(), env(30));
  const int port = svc.port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("198.51.100.21")).status, 201);
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("198.51.100.22")).status, 201);
  const auto due = ids_in(http(port, "GET", "/changes", agent("a")).body);
  ASSERT_EQ(due.size(), 2u);

  // Without a wait the key is ignored like any unknown one: nothing confirmed, no new header.
  auto plain = http(port, "POST", "/changes", agent("b"), "{\"confirm\":[" + due[0] + "]}");
  EXPECT_EQ(ids_in(plain.body), due);
  EXPECT_EQ(plain.header("confirmed-actions"), std::nullopt);
  EXPECT_EQ(plain.header("preference-applied"), std::nullopt);

  // Waiting, with nothing carried: the list at once, and the copy says it takes confirmations.
  auto r = http(port, "POST", "/changes", agent("a", "wait=20"), "{}");
  EXPECT_EQ(ids_in(r.body), due);
  EXPECT_EQ(r.header("confirmed-actions"), "0");
  // The first one confirmed in the listing's transaction: only the second comes, at once.
  auto started = Clock::now();
  r = http(port, "POST", "/changes", agent("a", "wait=20"), "{\"confirm\":[" + due[0] + "]}");
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(ids_in(r.body), std::vector<std::string>{due[1]}) << r.body;
  EXPECT_EQ(r.header("confirmed-actions"), "1");
  // Both confirmed (one again): nothing left, so the request waits to its end.
  r = http(port, "POST", "/changes", agent("a", "wait=1"), "{\"confirm\":[" + due[0] + "," + due[1] + "],\"version\":[1,2,3]}");
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("confirmed-actions"), "2");
  EXPECT_EQ(r.header("preference-applied"), "wait=1");
  EXPECT_EQ(http(port, "GET", "/changes", agent("a")).body, "[]");
  EXPECT_EQ(sql("select version_major||'.'||version_minor||'.'||version_patch||' '||(last_confirm_at is not null) "
                "from agent where subject_dn = 'CN=a,O=fleet'"),
            "1.2.3 true");
  // b's confirmation above was ignored: both still due to it.
  EXPECT_EQ(ids_in(http(port, "GET", "/changes", agent("b")).body), due);

  // A "confirm" that cannot be read refuses a waiting request (nothing recorded); without
  // a wait the same body is served.
  for (std::string body : {"{\"confirm\":\"1\"}", "{\"confirm\":[1.5]}", "{\"confirm\":[\"7\"]}",
                           "{\"confirm\":[1],\"confirm\":[2]}", "{\"confirm\":[99999999999999999999]}"}) {
    EXPECT_EQ(http(port, "POST", "/changes", agent("b", "wait=5"), body).status, 422) << body;
    EXPECT_EQ(http(port, "POST", "/changes", agent("b"), body).status, 200) << body;
  }
  EXPECT_EQ(http(port, "POST", "/changes", agent("b", "wait=5"), "{\"confirm\":null}").header("confirmed-actions"), "0");
  EXPECT_EQ(ids_in(http(port, "GET", "/changes", agent("b")).body), due);
}

TEST_F(Waiting, AnotherAgentsBanWakesTheWaitersWhileItsReporterKeepsWaiting) {
  Service svc(pool(), env(30));
  const int port = svc.port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));

  auto a = http_send(port, "GET", "/changes", agent("a", "wait=20"));
  auto b = http_send(port, "POST", "/changes", agent("b", "wait=20"), "{}");
  auto c = http_send(port, "GET", "/changes", agent("c", "wait=4"));
  ASSERT_FALSE(answered(a, 300ms));  // all three are waiting
  ASSERT_FALSE(answered(c, 0ms));

  auto banned = Clock::now();
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("203.0.113.5")).status, 201);
  for (Client* waiter : {&a, &b}) {
    ASSERT_TRUE(answered(*waiter, 2s));
    auto r = read_response(*waiter);
    EXPECT_LT(Clock::now() - banned, 2s);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"203.0.113.5\""), std::string::npos) << r.body;
    EXPECT_EQ(ids_in(r.body).size(), 1u) << r.body;
    EXPECT_EQ(r.header("preference-applied"), "wait=20");
  }
  // The reporter holds its own ban: nothing for it, until its wait ends.
  EXPECT_FALSE(answered(c, 1s));
  auto r = read_response(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(Waiting, AnUnbanWakesTheHoldersOnly) {
  Service svc(pool(), env(30));
  const int port = svc.port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("203.0.113.6")).status, 201);
  catch_up(port, agent("a"));                                   // a holds it
  ASSERT_EQ(ids_in(http(port, "GET", "/changes", agent("b")).body).size(), 1u);  // b never applies it

  auto a = http_send(port, "GET", "/changes", agent("a", "wait=20"));
  ASSERT_FALSE(answered(a, 300ms));
  auto lifted = Clock::now();
  ASSERT_EQ(http(port, "POST", "/unban-ip", agent("c"), "{\"destination_ip\":\"203.0.113.6\"}").status, 200);
  ASSERT_TRUE(answered(a, 2s));
  auto r = read_response(a);
  EXPECT_LT(Clock::now() - lifted, 2s);
  EXPECT_NE(r.body.find("\"action\":\"unban\""), std::string::npos) << r.body;

  // b never held it: neither the ban nor its unban is due, so b waits to the end.
  r = http(port, "GET", "/changes", agent("b", "wait=1"));
  EXPECT_EQ(r.body, "[]");
  // The unban's reporter opened the ban, so it holds it and is sent the unban too.
  r = http(port, "GET", "/changes", agent("c", "wait=5"));
  EXPECT_NE(r.body.find("\"action\":\"unban\""), std::string::npos) << r.body;
}

TEST_F(Waiting, AfterTheListeningConnectionIsTerminatedEveryWaiterIsListedAgain) {
  Service svc(pool(), env(30));
  const int port = svc.port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));
  const std::string reporter = sql("select id from agent where subject_dn = 'CN=c,O=fleet'");
  const std::string listener_pid =
      "(select pid from pg_stat_activity where datname = current_database() and query = 'LISTEN quorvane_actions')";
  for (auto until = Clock::now() + 10s; sql("select count(*) from pg_stat_activity where pid = " + listener_pid) != "1";) {
    ASSERT_LT(Clock::now(), until) << "no listening connection";
    std::this_thread::sleep_for(50ms);
  }
  auto a = http_send(port, "GET", "/changes", agent("a", "wait=25"));
  auto b = http_send(port, "GET", "/changes", agent("b", "wait=25"));
  ASSERT_FALSE(answered(a, 300ms));

  // The ban commits right after the listener is gone, before a new one can listen: its
  // notification reaches no one, and only listing everyone again finds it.
  sql("begin; select pg_terminate_backend(" + listener_pid + ", 5000); "
      "select create_ban('192.0.2.99', 'sshd', now(), null, " + reporter + ", '192.0.2.10', null); commit;");
  for (Client* waiter : {&a, &b}) {
    ASSERT_TRUE(answered(*waiter, 10s));
    auto r = read_response(*waiter);
    EXPECT_NE(r.body.find("\"192.0.2.99\""), std::string::npos) << r.body;
  }
  ASSERT_TRUE(svc.process().wait_for_output("listening for new actions again"));
  EXPECT_NE(svc.process().out().find("lost the connection that listens for new actions"), std::string::npos);
}

TEST(WaitingDatabaseRestart, WaitersSurviveARestartAndGetTheNextBan) {
  PgCluster own;
  own.create_database("restart", true);
  Service svc("url = \"" + own.url("restart") + "\", connect_timeout = 1, max_connections = 2",
              {{"APP_CHANGES", "{max_wait = 60}"}});
  const int port = svc.port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));
  auto a = http_send(port, "GET", "/changes", agent("a", "wait=45"));
  auto b = http_send(port, "GET", "/changes", agent("b", "wait=45"));
  ASSERT_FALSE(answered(a, 300ms));

  own.stop();
  own.start();
  int status = 0;
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    status = http(port, "POST", "/ban-ip", agent("c"), "{\"destination_ip\":\"192.0.2.98\",\"jail\":\"sshd\"}").status;
    if (status == 201) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 201);
  for (Client* waiter : {&a, &b}) {
    ASSERT_TRUE(answered(*waiter, 15s));
    auto r = read_response(*waiter);
    EXPECT_NE(r.body.find("\"192.0.2.98\""), std::string::npos) << r.body;
  }
}

TEST_F(Waiting, AShutdownAnswersEveryWaiterWithAnEmptyListAtOnce) {
  Service svc(pool(), env(60));
  const int port = svc.port();
  std::vector<Client> waiters;
  for (int i = 0; i < 6; ++i) {
    catch_up(port, agent("s" + std::to_string(i)));
    waiters.push_back(http_send(port, "GET", "/changes", agent("s" + std::to_string(i), "wait=50")));
  }
  ASSERT_FALSE(answered(waiters[0], 300ms));
  auto stopped = Clock::now();
  svc.process().signal(SIGTERM);
  for (Client& waiter : waiters) {
    ASSERT_TRUE(answered(waiter, 2s));
    auto r = read_response(waiter);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.header("connection"), "close");
  }
  EXPECT_LT(Clock::now() - stopped, 2s);
  EXPECT_EQ(svc.process().wait_exit(20s), std::optional<int>(0)) << svc.process().err();
}

TEST_F(Waiting, HundredsOfWaitersGetOneBanExactlyOnce) {
  Service svc(pool(), env(60));
  const int port = svc.port();
  constexpr int kAgents = 300;
  auto name = [](int i) { return "w" + std::to_string(i); };
  for (int i = 0; i < kAgents; ++i) catch_up(port, agent(name(i)));
  catch_up(port, agent("reporter"));
  std::vector<Client> waiters;
  for (int i = 0; i < kAgents; ++i) waiters.push_back(http_send(port, "GET", "/changes", agent(name(i), "wait=40")));
  ASSERT_FALSE(answered(waiters.back(), 500ms));

  auto banned = Clock::now();
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("reporter"), ban_body("198.51.100.200")).status, 201);
  const std::string ban_id = sql("select id from ban");
  std::vector<std::string> bodies;
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(answered(waiters[i], 10s)) << name(i);
    auto r = read_response(waiters[i]);
    EXPECT_EQ(ids_in(r.body), std::vector<std::string>{ban_id}) << name(i) << " " << r.body;
    bodies.push_back(r.body);
  }
  EXPECT_LT(Clock::now() - banned, 10s);  // all delivered (the confirmations below are not timed)
  for (int i = 0; i < kAgents; ++i) confirm(port, agent(name(i)), bodies[i]);
  // Confirmed: never delivered again.
  for (int i = 0; i < kAgents; i += 30) {
    EXPECT_EQ(http(port, "GET", "/changes", agent(name(i), "wait=1")).body, "[]") << name(i);
  }
}

// A ban wakes many waiting agents; they come back at once, each confirming it (one agent
// twice) but one that does not confirm, and a newcomer comes too: all within the service's window,
// so a few statements do them all, and each is answered as on its own.
TEST_F(Waiting, WokenAgentsComingBackTogetherAreDoneTogetherEachAsOnItsOwn) {
  Service svc(pool(), {{"APP_CHANGES", "{max_wait = 60, return_ms = 300}"}});
  const int port = svc.port();
  const int admin = svc.admin_port();
  constexpr int kAgents = 40;
  auto name = [](int i) { return "r" + std::to_string(i); };
  for (int i = 0; i < kAgents; ++i) catch_up(port, agent(name(i)));
  catch_up(port, agent("reporter"));
  std::vector<Client> waiters;
  for (int i = 0; i < kAgents; ++i) waiters.push_back(http_send(port, "GET", "/changes", agent(name(i), "wait=40")));
  ASSERT_FALSE(answered(waiters.back(), 500ms));
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("reporter"), ban_body("198.51.100.201")).status, 201);
  const std::string first = sql("select id from ban");
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(answered(waiters[i], 10s)) << name(i);
    EXPECT_EQ(ids_in(read_response(waiters[i]).body), std::vector<std::string>{first}) << name(i);
  }

  const double statements = metric(admin, "quorvane_feed_gathered_statements_total");
  const double listings = metric(admin, "quorvane_feed_gathered_listings_total");
  ASSERT_GE(statements, 1);  // the waits above were gathered too
  const std::string confirming = "{\"confirm\":[" + first + "]}";
  waiters.clear();
  for (int i = 2; i < kAgents; ++i) {
    waiters.push_back(http_send(port, "POST", "/changes", agent(name(i), "wait=40"), confirming));
  }
  waiters.push_back(http_send(port, "POST", "/changes", agent(name(0), "wait=40"), confirming));
  waiters.push_back(http_send(port, "POST", "/changes", agent(name(0), "wait=40"), confirming));  // r0 twice
  auto unconfirmed = http_send(port, "GET", "/changes", agent(name(1), "wait=40"));
  auto newcomer = http_send(port, "GET", "/changes", agent("newcomer", "wait=40"));
  // What is still due comes at once: r1's GET carries no confirmation, and the newcomer's
  // first listing holds every active ban.
  for (Client* c : {&unconfirmed, &newcomer}) {
    ASSERT_TRUE(answered(*c, 5s));
    auto r = read_response(*c);
    EXPECT_EQ(ids_in(r.body), std::vector<std::string>{first}) << r.body;
    EXPECT_EQ(r.header("preference-applied"), "wait=40");
  }
  // The others confirmed it: nothing due, they wait.
  EXPECT_FALSE(answered(waiters.back(), 500ms));
  const double gathered = metric_at_least(admin, "quorvane_feed_gathered_listings_total", listings + kAgents + 2);
  EXPECT_GE(gathered - listings, kAgents + 2);
  // Per loop, one statement per window at least; with the requests sent at once, a few.
  EXPECT_LE(metric(admin, "quorvane_feed_gathered_statements_total") - statements, 8);
  EXPECT_EQ(metric(admin, "quorvane_feed_gathered_alone_total"), 0);

  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("reporter"), ban_body("198.51.100.202")).status, 201);
  const std::string second = sql("select max(id) from ban");
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_TRUE(answered(waiters[i], 10s)) << i;
    auto r = read_response(waiters[i]);
    EXPECT_EQ(ids_in(r.body), std::vector<std::string>{second}) << i << " " << r.body;
    EXPECT_EQ(r.header("confirmed-actions"), "1") << i;
  }
  // Confirmed there, never sent again: r5 is sent the second ban only; r1 confirmed nothing.
  EXPECT_EQ(ids_in(http(port, "GET", "/changes", agent(name(5))).body), std::vector<std::string>{second});
  EXPECT_EQ(ids_in(http(port, "GET", "/changes", agent(name(1))).body), (std::vector<std::string>{first, second}));
}

// A waiting request that comes alone is done by its own statement, not the gathered one;
// when the gathered statement fails, each of its listings is done on its own (answered as
// always), and the service says so once.
TEST_F(Waiting, WhenGatheredListingsFailEachIsDoneOnItsOwn) {
  // One loop, and a window long enough that two requests sent together share it.
  Service svc(pool(), {{"APP_WORKERS", "1"}, {"APP_CHANGES", "{max_wait = 30, return_ms = 500}"}});
  const int port = svc.port();
  const int admin = svc.admin_port();
  for (auto name : {"a", "b", "c"}) catch_up(port, agent(name));
  sql("drop function list_changes_for_returning_agents(timestamptz, jsonb)");
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("c"), ban_body("198.51.100.77")).status, 201);
  const std::string id = sql("select id from ban");

  // Alone (c opened the ban: nothing due, it waits): never needs the gathered statement.
  const double statements = metric(admin, "quorvane_feed_gathered_statements_total");
  auto r = http(port, "POST", "/changes", agent("c", "wait=1"), "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("confirmed-actions"), "0");
  EXPECT_EQ(metric(admin, "quorvane_feed_gathered_statements_total") - statements, 1);
  EXPECT_EQ(metric(admin, "quorvane_feed_gathered_alone_total"), 0);

  // Together: the gathered statement fails, and each is done on its own.
  auto both = [&](const std::string& a_body, const std::string& b_body, const char* wait) {
    std::vector<Client> pair;
    pair.push_back(http_send(port, "POST", "/changes", agent("a", wait), a_body));
    pair.push_back(http_send(port, "POST", "/changes", agent("b", wait), b_body));
    std::vector<Response> answers;
    for (auto& c : pair) {
      EXPECT_TRUE(answered(c, 10s));
      answers.push_back(read_response(c));
    }
    return answers;
  };
  for (const auto& a : both("{}", "{}", "wait=20")) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ids_in(a.body), std::vector<std::string>{id}) << a.body;
    EXPECT_EQ(a.header("confirmed-actions"), "0");
  }
  const std::string confirming = "{\"confirm\":[" + id + "]}";
  for (const auto& a : both(confirming, confirming, "wait=1")) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
    EXPECT_EQ(a.header("confirmed-actions"), "1");
  }
  EXPECT_GE(metric_at_least(admin, "quorvane_feed_gathered_alone_total", 4), 4);
  EXPECT_TRUE(svc.process().wait_for_output("waiting requests together"));
  EXPECT_NE(svc.process().out().find("each lists on its own"), std::string::npos);
}

// The feed's statements never hold every connection of a loop: while gathered listings
// run slowly on one, waiting listings that come later wait their turn (and are done then),
// and a ban report is answered at once on the connection left.
TEST_F(Waiting, ABanReportIsNotKeptWaitingBehindTheFeedsStatements) {
  Service svc("url = \"" + cluster().url(db) + "\", max_connections = 2",
              {{"APP_WORKERS", "1"}, {"APP_CHANGES", "{max_wait = 60, return_ms = 50}"}});
  const int port = svc.port();
  constexpr int kAgents = 6;
  auto name = [](int i) { return "slow" + std::to_string(i); };
  for (int i = 0; i < kAgents; ++i) catch_up(port, agent(name(i)));
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("reporter"), ban_body("198.51.100.31")).status, 201);
  const std::string due = sql("select id from ban");
  // Every gathered statement now takes three seconds, and does what it did.
  sql("do $$ declare r text := pg_get_function_result("
      "'list_changes_for_returning_agents(timestamptz, jsonb)'::regprocedure); begin "
      "alter function list_changes_for_returning_agents(timestamptz, jsonb) rename to returning_at_speed; "
      "execute format('create function list_changes_for_returning_agents(p_seen timestamptz, p_requests jsonb) "
      "returns %s language plpgsql as $f$ begin perform pg_sleep(3); "
      "return query select * from returning_at_speed(p_seen, p_requests); end $f$', r); end $$");
  // Two batches, one window apart: each would hold a connection of the loop's two.
  std::vector<Client> waiters;
  for (int i = 0; i < kAgents / 2; ++i) waiters.push_back(http_send(port, "GET", "/changes", agent(name(i), "wait=30")));
  std::this_thread::sleep_for(300ms);
  for (int i = kAgents / 2; i < kAgents; ++i) {
    waiters.push_back(http_send(port, "GET", "/changes", agent(name(i), "wait=30")));
  }
  std::this_thread::sleep_for(300ms);
  const auto sent = Clock::now();
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("reporter"), ban_body("198.51.100.32")).status, 201);
  EXPECT_LT(Clock::now() - sent, 1500ms);
  // The first batch is done after its three seconds, the second after its turn and three more.
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(answered(waiters[i], 15s)) << name(i);
    auto r = read_response(waiters[i]);
    EXPECT_EQ(r.status, 200) << name(i);
    EXPECT_EQ(ids_in(r.body).front(), due) << name(i) << " " << r.body;
  }
  EXPECT_EQ(metric(svc.admin_port(), "quorvane_feed_gathered_alone_total"), 0);
}

TEST_F(Waiting, AClientThatLeavesWhileWaitingLeavesNoWaiterBehind) {
  Service svc(pool(), env(60));
  const int port = svc.port();
  catch_up(port, agent("gone"));
  std::vector<Client> waiters;
  for (int i = 0; i < 20; ++i) waiters.push_back(http_send(port, "GET", "/changes", agent("gone", "wait=55")));
  ASSERT_FALSE(answered(waiters.back(), 500ms));
  const std::size_t waiting = open_descriptors(svc.process().pid());  // 20 sockets among them
  waiters.clear();  // closes them
  // Each waiting request ends as its client leaves, and its connection with it.
  auto until = Clock::now() + 5s;
  while (open_descriptors(svc.process().pid()) > waiting - 20 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(open_descriptors(svc.process().pid()), waiting - 20);
  // The feed lists nobody for them any more: a ban is still served normally.
  ASSERT_EQ(http(port, "POST", "/ban-ip", agent("other"), ban_body("198.51.100.9")).status, 201);
  EXPECT_EQ(ids_in(http(port, "GET", "/changes", agent("gone", "wait=5")).body).size(), 1u);
}

}  // namespace
}  // namespace qv::test
