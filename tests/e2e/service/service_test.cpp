// The built service on a free port, talking to a real database: agents through all five
// routes, the sweep, the auth and error records as written, and the service's answers
// when the caller, the body, the routines or the database fail.

#include "harness.hpp"
#include "pg_cluster.hpp"
#include "process.hpp"
#include "server/requests/bodies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace qv::test {
namespace {

PgCluster& cluster() { return PgCluster::shared(); }

// Lines as the log writes them, without their time stamps.
std::vector<std::string> untimed_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(untimed(l));
  return out;
}

std::string auth(const std::string& text) { return "INFO auth] " + text; }

// A refused input's warning: its reason in quoted, escaped form.
std::string guard_warning(const std::string& guard, const std::string& reason) {
  std::string quoted;
  for (char ch : reason) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return "WARN quorvane_server::http::_] Data guard `" + guard + "` failed: \"" + quoted + "\".";
}

std::string action(const std::string& id, const std::string& kind, const std::string& ip, const std::string& jail) {
  return "{\"id\":" + id + ",\"action\":\"" + kind + "\",\"ip\":\"" + ip + "\",\"jail\":\"" + jail + "\"}";
}

class ServiceTest : public ::testing::Test {
 protected:
  std::string db = cluster().fresh_database(true);
  std::string pool() const { return "url = \"" + cluster().url(db) + "\", max_connections = 4"; }
  std::string sql(const std::string& q) const {
    auto out = cluster().psql(db, q);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The change feed's routine sleeps `seconds` and lists nothing.
  void make_change_feed_sleep(int seconds) const {
    sql(R"sql(
drop function list_changes_for_agent(bigint);
create function list_changes_for_agent(a bigint) returns table (id bigint, action text, ip inet, jail text)
  language plpgsql as $$ begin perform pg_sleep()sql" +
        std::to_string(seconds) + R"sql(); end $$;
)sql");
  }
};

const Caller A{"CN=agent-a,O=fleet", "192.0.2.1"};
const Caller B{"CN=agent-b,O=fleet", "192.0.2.2"};
const Caller C{"CN=agent-c,O=fleet", "192.0.2.3"};
const Caller D{"CN=agent-d,O=fleet", "192.0.2.4"};

TEST_F(ServiceTest, ThreeAgentsThroughAllRoutesThenTheSweepAndANewcomer) {
  Service svc(pool());
  const int port = svc.port();

  // A reports three bans: one with everything, one expiring, one plain IPv6 network.
  auto r = http(port, "POST", "/ban-ip", A,
                R"({"destination_ip":"198.51.100.7","jail":"sshd","description":"ssh brute force",)"
                R"("version":{"major":1,"minor":0,"patch":0}})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  r = http(port, "POST", "/ban-ip", A,
           R"({"destination_ip":"203.0.113.0/24","jail":"nginx","expire_time":"2100-01-01T00:00:00Z"})");
  EXPECT_EQ(r.status, 201);
  r = http(port, "POST", "/ban-ip", A, R"(["2001:db8::/32","sshd",null,null,null])");
  EXPECT_EQ(r.status, 201);
  auto ids = lines_of(sql("select id from ban order by id"));
  ASSERT_EQ(ids.size(), 3u);
  const std::string all = "[" + action(ids[0], "ban", "198.51.100.7", "sshd") + "," +
                          action(ids[1], "ban", "203.0.113.0/24", "nginx") + "," +
                          action(ids[2], "ban", "2001:db8::/32", "sshd") + "]";

  // B and C fetch everything (GET, and POST with a version) and confirm it.
  r = http(port, "GET", "/changes", B);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, all);
  r = http(port, "POST", "/changes", C, R"({"version":{"major":1,"minor":2,"patch":3}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, all);
  EXPECT_EQ(sql("select subject_dn, address, version_major, version_minor, version_patch from agent order by id"),
            "CN=agent-a,O=fleet|192.0.2.1|1|0|0\nCN=agent-b,O=fleet|192.0.2.2|||\nCN=agent-c,O=fleet|192.0.2.3|1|2|3");
  const std::string confirm = "{\"ids\":[" + ids[0] + "," + ids[1] + "," + ids[2] + "]}";
  r = http(port, "POST", "/confirm-action", B, confirm);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
  r = http(port, "POST", "/confirm-action", C, confirm);
  EXPECT_EQ(r.status, 201);
  r = http(port, "GET", "/changes", B);
  EXPECT_EQ(r.body, "[]");
  r = http(port, "POST", "/changes", C, "{}");
  EXPECT_EQ(r.body, "[]");

  // B lifts the first ban: everyone who holds it is told, B too (its host may hold it in
  // another jail than the one it unbanned).
  r = http(port, "POST", "/unban-ip", B, R"({"destination_ip":"198.51.100.7"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const std::string u1 = sql("select unban_id from ban where id = " + ids[0]);
  const std::string lifted = "[" + action(u1, "unban", "198.51.100.7", "sshd") + "]";
  EXPECT_EQ(http(port, "GET", "/changes", A).body, lifted);
  EXPECT_EQ(http(port, "GET", "/changes", C).body, lifted);
  EXPECT_EQ(http(port, "GET", "/changes", B).body, lifted);
  EXPECT_EQ(http(port, "POST", "/confirm-action", A, "{\"ids\":[" + u1 + "]}").status, 201);
  EXPECT_EQ(http(port, "POST", "/confirm-action", B, "{\"ids\":[" + u1 + "]}").status, 201);
  EXPECT_EQ(http(port, "POST", "/confirm-action", C, "[[" + u1 + "],null]").status, 201);

  // The expiring ban's time passes; the sweep lifts it and everyone who holds it is told.
  sql("update ban set expires_at = now() - interval '1 second' where id = " + ids[1]);
  const std::string dir = temp_dir();
  write_file(dir + "/App.toml", "[default.databases.ban_db]\nurl = \"" + cluster().url(db) + "\"\n");
  auto swept = run_process({server_binary(), "-c", dir + "/App.toml", "expired-cron"});
  EXPECT_EQ(swept.status, 0) << swept.out << swept.err;
  EXPECT_EQ(swept.out, "");
  EXPECT_EQ(swept.err, "");
  const std::string u2 = sql("select unban_id from ban where id = " + ids[1] + " and lift_reason = 'expired'");
  ASSERT_FALSE(u2.empty());
  const std::string expired = "[" + action(u2, "unban", "203.0.113.0/24", "nginx") + "]";
  EXPECT_EQ(http(port, "GET", "/changes", A).body, expired);
  EXPECT_EQ(http(port, "GET", "/changes", B).body, expired);
  EXPECT_EQ(http(port, "POST", "/changes", C, "{\"version\":null}").body, expired);

  // A newcomer gets the full sync: what is still banned.
  r = http(port, "GET", "/changes", D);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[" + action(ids[2], "ban", "2001:db8::/32", "sshd") + "]");

  const std::string a = "192.0.2.1: CN=agent-a,O=fleet", b = "192.0.2.2: CN=agent-b,O=fleet",
                    c = "192.0.2.3: CN=agent-c,O=fleet", d = "192.0.2.4: CN=agent-d,O=fleet";
  std::vector<std::string> want{
      auth(a + " auth success for /ban-ip"),         auth(a + " auth success for /ban-ip"),
      auth(a + " auth success for /ban-ip"),         auth(b + " auth success for /changes"),
      auth(c + " auth success for POST /changes"),   auth(b + " auth success for /confirm-action"),
      auth(c + " auth success for /confirm-action"), auth(b + " auth success for /changes"),
      auth(c + " auth success for POST /changes"),   auth(b + " auth success for /unban-ip"),
      auth(a + " auth success for /changes"),        auth(c + " auth success for /changes"),
      auth(b + " auth success for /changes"),        auth(a + " auth success for /confirm-action"),
      auth(b + " auth success for /confirm-action"), auth(c + " auth success for /confirm-action"),
      auth(a + " auth success for /changes"),        auth(b + " auth success for /changes"),
      auth(c + " auth success for POST /changes"),   auth(d + " auth success for /changes"),
  };
  EXPECT_EQ(untimed_lines(svc.new_lines(want.size())), want);
}

TEST_F(ServiceTest, UnverifiedCallersGet401AndReachNoDatabase) {
  Service svc(pool());
  const int port = svc.port();
  const Caller refused{"CN=mallory", "198.51.100.66", "FAILED:certificate has expired"};
  struct Route {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* logged;
  };
  const std::vector<Route> routes{
      {"POST", "/ban-ip", R"({"destination_ip":"192.0.2.7","jail":"sshd"})", "/ban-ip"},
      {"POST", "/unban-ip", R"({"destination_ip":"192.0.2.7"})", "/unban-ip"},
      {"GET", "/changes", std::nullopt, "/changes"},
      {"POST", "/changes", "{}", "POST /changes"},
      {"POST", "/confirm-action", R"({"ids":[1]})", "/confirm-action"},
  };
  std::vector<std::string> want;
  for (const auto& route : routes) {
    auto r = http(svc.port(), route.method, route.path, refused, route.body);
    EXPECT_EQ(r.status, 401) << route.method << " " << route.path;
    want.push_back(auth(std::string("198.51.100.66: CN=mallory failed cert auth for ") + route.logged));
  }
  // No proxy headers at all: the peer's address and "no cert".
  EXPECT_EQ(http(port, "GET", "/changes", Caller{"", "", ""}).status, 401);
  want.push_back(auth("127.0.0.1: no cert failed cert auth for /changes"));
  // A bad body is refused before the certificate is looked at: no auth record.
  EXPECT_EQ(http(port, "POST", "/ban-ip", refused, "not json").status, 400);
  const auto reason = server::decode_add_request("not json").error().reason;
  want.push_back(guard_warning("Json<AddRequest>", reason));

  EXPECT_EQ(untimed_lines(svc.new_lines(want.size())), want);
  EXPECT_EQ(sql("select (select count(*) from agent) + (select count(*) from report) + (select count(*) from ban)"),
            "0");
}

TEST_F(ServiceTest, ProxyAddressListsHeadRequestsAndRefusedBodies) {
  Service svc(pool());
  const int port = svc.port();
  // A forwarded list is the caller's address, whole: in the records and in the database.
  const Caller chained{"CN=edge", "203.0.113.5, 10.0.0.1,  10.0.0.2"};
  EXPECT_EQ(http(port, "POST", "/ban-ip", chained, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 201);
  EXPECT_EQ(sql("select a.address || '|' || r.address from agent a join report r on r.agent_id = a.id"),
            "203.0.113.5, 10.0.0.1,  10.0.0.2|203.0.113.5, 10.0.0.1,  10.0.0.2");
  // No X-Forwarded-For: the peer address.
  const Caller direct{"CN=direct", "", "SUCCESS"};
  EXPECT_EQ(http(port, "GET", "/changes", direct).status, 200);
  EXPECT_EQ(sql("select address from agent where subject_dn = 'CN=direct'"), "127.0.0.1");
  // HEAD runs the GET route and sends no body.
  auto head = http(port, "HEAD", "/changes", Caller{"CN=head", "192.0.2.9"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(sql("select count(*) from agent where subject_dn = 'CN=head'"), "1");
  // Refused bodies of a verified caller: the body's status, one warning, no auth record.
  EXPECT_EQ(http(port, "POST", "/confirm-action", A, R"({"ids":"1"})").status, 422);
  EXPECT_EQ(http(port, "POST", "/unban-ip", A, R"({"destination_ip":"192.0.2.300"})").status, 422);
  // A jail that no agent could apply is not handed to the fleet.
  const std::string odd_jail = R"({"destination_ip":"192.0.2.8","jail":"ssh\nd"})";
  EXPECT_EQ(http(port, "POST", "/ban-ip", A, odd_jail).status, 422);
  EXPECT_EQ(sql("select count(*) from report"), "1");

  std::vector<std::string> want{
      auth("203.0.113.5, 10.0.0.1,  10.0.0.2: CN=edge auth success for /ban-ip"),
      auth("127.0.0.1: CN=direct auth success for /changes"),
      auth("192.0.2.9: CN=head auth success for /changes"),
      guard_warning("Json<ConfirmRequest>", server::decode_confirm_request(R"({"ids":"1"})").error().reason),
      guard_warning("Json<RemoveRequest>",
                    server::decode_remove_request(R"({"destination_ip":"192.0.2.300"})").error().reason),
      guard_warning("Json<AddRequest>", server::decode_add_request(odd_jail).error().reason),
  };
  EXPECT_EQ(untimed_lines(svc.new_lines(want.size())), want);
}

TEST_F(ServiceTest, FailingRoutinesGive500WithTheDatabaseMessageAndCommitNothing) {
  sql(R"sql(
drop function create_ban(inet, text, timestamptz, timestamptz, bigint, text, text);
create function create_ban(a inet, b text, c timestamptz, d timestamptz, e bigint, f text, g text)
  returns table (ban_id bigint) language plpgsql as $$ begin raise exception 'bans are closed for %', a; end $$;
drop function create_unban(inet, timestamptz, bigint, text);
create function create_unban(a inet, b timestamptz, c bigint, d text)
  returns table (unban_id bigint) language plpgsql as $$ begin raise exception 'unbans are closed'; end $$;
drop function list_changes_for_agent(bigint);
create function list_changes_for_agent(a bigint) returns table (id bigint, action text, ip inet, jail text)
  language plpgsql as $$ begin raise exception 'the feed is closed'; end $$;
drop procedure confirm_actions(bigint, bigint[], timestamptz);
create procedure confirm_actions(a bigint, b bigint[], c timestamptz)
  language plpgsql as $$ begin raise exception 'confirmations are closed'; end $$;
)sql");
  Service svc(pool());
  const int port = svc.port();
  EXPECT_EQ(http(port, "POST", "/ban-ip", A, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 500);
  EXPECT_EQ(http(port, "POST", "/unban-ip", A, R"({"destination_ip":"192.0.2.7"})").status, 500);
  EXPECT_EQ(http(port, "GET", "/changes", A).status, 500);
  EXPECT_EQ(http(port, "POST", "/changes", A, "{}").status, 500);
  EXPECT_EQ(http(port, "POST", "/confirm-action", A, R"({"ids":[]})").status, 500);

  const std::string a = "192.0.2.1: CN=agent-a,O=fleet";
  const std::string error = "ERROR quorvane_server::http] Error error returned from database: ";
  std::vector<std::string> want{
      auth(a + " auth success for /ban-ip"),         error + "bans are closed for 192.0.2.7 on /ban-ip",
      auth(a + " auth success for /unban-ip"),       error + "unbans are closed on /unban-ip",
      auth(a + " auth success for /changes"),        error + "the feed is closed on /changes",
      auth(a + " auth success for POST /changes"),   error + "the feed is closed on /changes",
      auth(a + " auth success for /confirm-action"), error + "confirmations are closed on /confirm-action",
  };
  EXPECT_EQ(untimed_lines(svc.new_lines(want.size())), want);
  // Not even the agent's registration stays.
  EXPECT_EQ(sql("select count(*) from agent"), "0");
}

TEST(ServiceDatabaseOutage, AnswersWith503WhileTheDatabaseIsDownAndRecovers) {
  PgCluster own;
  own.create_database("outage", true);
  // Waiting turned off: the waiting feed's own records of the outage are the waiting
  // tests' concern, this test counts the requests' records.
  Service svc("url = \"" + own.url("outage") + "\", connect_timeout = 1, max_connections = 2",
              {{"APP_CHANGES", "{max_wait = 0}"}});
  const int port = svc.port();
  const std::string ban = R"({"destination_ip":"192.0.2.7","jail":"sshd"})";
  EXPECT_EQ(http(port, "POST", "/ban-ip", A, ban).status, 201);
  svc.new_lines(1);

  own.stop();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http(port, "POST", "/ban-ip", A, ban).status, 503);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);
  // Callers refused anyway never wait for a connection: the certificate and the body
  // are looked at first.
  EXPECT_EQ(http(port, "GET", "/changes", Caller{"CN=x", "192.0.2.9", "NONE"}).status, 401);
  EXPECT_EQ(http(port, "POST", "/ban-ip", Caller{"CN=x", "192.0.2.9", "NONE"}, "{").status, 400);
  EXPECT_EQ(http(port, "POST", "/ban-ip", A, "{").status, 400);
  auto lines = untimed_lines(svc.new_lines(4));
  ASSERT_EQ(lines.size(), 4u);
  const std::string warn = "WARN quorvane_server::http::_] Request guard `Connection<Db>` failed: \"";
  EXPECT_EQ(lines[0].substr(0, warn.size()), warn) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "\".") << lines[0];
  EXPECT_GT(lines[0].size(), warn.size() + 2) << lines[0];
  EXPECT_EQ(lines[1], auth("192.0.2.9: CN=x failed cert auth for /changes"));
  const auto malformed = guard_warning("Json<AddRequest>", server::decode_add_request("{").error().reason);
  EXPECT_EQ(lines[2], malformed);
  EXPECT_EQ(lines[3], malformed);

  own.start();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    status = http(port, "POST", "/ban-ip", B, ban).status;
    if (status == 201) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 201);
  EXPECT_EQ(own.psql("outage", "select count(*) from report"), "2\n");
}

TEST_F(ServiceTest, TerminationLetsTheRequestInProgressFinishAndExitsWithZero) {
  make_change_feed_sleep(1);
  Service svc(pool());
  auto waiter = http_send(svc.port(), "GET", "/changes", A);
  ASSERT_TRUE(svc.process().wait_for_output("auth success for /changes"));
  svc.process().signal(SIGTERM);
  auto r = read_response(waiter);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(svc.process().wait_exit(20s), std::optional<int>(0)) << svc.process().out() << svc.process().err();
  EXPECT_EQ(sql("select count(*) from agent"), "1");
}

TEST_F(ServiceTest, ReportsArrivingOnOpenConnectionsAfterTheTriggerAreRecordedAndAnswered) {
  // Connections a proxy made before the stop and sends on afterwards: each report is
  // recorded and answered (the pool is still open), and the answer closes its connection.
  Service svc(pool(), {{"APP_SHUTDOWN", "{grace = 2, mercy = 1}"}});
  std::vector<Client> open;
  for (int i = 0; i < 3; ++i) open.emplace_back(svc.port());
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait_for_output("shutting down")) << svc.process().out();
  std::this_thread::sleep_for(300ms);  // past the moment the listener stops accepting
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::string ban = R"({"destination_ip":"192.0.2.)" + std::to_string(10 + i) + R"(","jail":"sshd"})";
    const std::string request =
        "POST /ban-ip HTTP/1.1\r\nHost: quorvane.test\r\nX-ssl-client-verify: SUCCESS\r\n"
        "X-ssl-client-s-dn: CN=agent-a,O=fleet\r\nX-Forwarded-For: 192.0.2.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(ban.size()) + "\r\n\r\n" + ban;
    ASSERT_TRUE(open[i].send(request));
  }
  for (Client& connection : open) {
    auto r = read_response(connection);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(connection.closed_within(10s));  // the answer closes its connection
  }
  EXPECT_EQ(svc.process().wait_exit(20s), std::optional<int>(0)) << svc.process().out() << svc.process().err();
  EXPECT_EQ(sql("select string_agg(host(network), ',' order by network) from report"),
            "192.0.2.10,192.0.2.11,192.0.2.12");
}

TEST_F(ServiceTest, SocketsHoldingBackTheirBodiesTakeNoDatabaseConnection) {
  // Twice as many callers as the pool has connections announce a ban and send one byte
  // of it, half of them with a verified identity; none of them may hold a connection
  // while its body is on its way (the body deadline is 30 s), so agents are served at once.
  Service svc("url = \"" + cluster().url(db) + "\", max_connections = 4, connect_timeout = 3");
  const int port = svc.port();
  std::vector<Client> held;
  for (int i = 0; i < 8; ++i) {
    const std::string identity = i % 2 == 0 ? "" : "X-ssl-client-verify: SUCCESS\r\nX-ssl-client-s-dn: CN=slow\r\n";
    held.push_back(send_raw(port, "POST /ban-ip HTTP/1.1\r\nHost: quorvane.test\r\n" + identity +
                                      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  }
  std::this_thread::sleep_for(300ms);  // their heads are in: each waits for its body
  const Caller agents[] = {A, B, C, D};
  for (const auto& agent : agents) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(http(port, "POST", "/ban-ip", agent, R"({"destination_ip":"192.0.2.7","jail":"sshd"})").status, 201)
        << agent.dn;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << agent.dn;  // never the pool's wait
  }
  EXPECT_EQ(http(port, "GET", "/changes", A).status, 200);
  EXPECT_EQ(sql("select count(*) from report"), "4");
  held.clear();  // closes them
}

TEST_F(ServiceTest, CallersWithoutAUsableIdentityAreRefusedAndTheirTextIsLoggedEscaped) {
  Service svc(pool());
  const int port = svc.port();
  const std::string ban = R"({"destination_ip":"192.0.2.7","jail":"sshd"})";
  const std::string long_dn = "CN=" + std::string(15000, 'x');
  const std::string guard = "WARN quorvane_server::http::_] Request guard `RequestIpAddr` failed: ";
  struct Case {
    const char* name;
    Caller caller;
    int status;
    std::string record;
  };
  const Case cases[] = {
      {"a failure whose reason reads SUCCESS", {"CN=a", "192.0.2.1", "FAILED:SUCCESS"}, 401,
       auth("192.0.2.1: CN=a failed cert auth for /ban-ip")},
      {"no certificate", {"CN=a", "192.0.2.1", "NONE"}, 401, auth("192.0.2.1: CN=a failed cert auth for /ban-ip")},
      {"verified without a DN", {"", "192.0.2.1", "SUCCESS"}, 401,
       auth("192.0.2.1: no cert failed cert auth for /ban-ip")},
      {"verified with an empty DN", {"", "192.0.2.1", "SUCCESS", "X-ssl-client-s-dn: \r\n"}, 401,
       auth("192.0.2.1:  failed cert auth for /ban-ip")},
      {"a DN of 15 KB", {long_dn, "192.0.2.1"}, 401,
       auth("192.0.2.1: " + long_dn.substr(0, 4096) + "...(15003 bytes in all) failed cert auth for /ban-ip")},
      {"a DN that is not UTF-8", {"CN=caf\xe9", "192.0.2.1"}, 401,
       auth("192.0.2.1: CN=caf\\xe9 failed cert auth for /ban-ip")},
      {"a forwarded address of 15,000 bytes", {"CN=a", std::string(15000, '1')}, 400,
       guard + "\"X-Forwarded-For of 15000 bytes is over the limit of 512 bytes\"."},
      {"a forwarded address that is not UTF-8", {"CN=a", "192.0.2.1\xff"}, 400,
       guard + "\"X-Forwarded-For is not valid UTF-8\"."},
      // Accepted, with the tabs escaped in the record: nothing in it reads as a record
      // of its own, and the rows keep the text as it came.
      {"a DN and an address with tabs", {"CN=a\tb", "192.0.2.1\t[2024-01-01 00:00:00 INFO auth] 6.6.6.6"}, 201,
       auth("192.0.2.1\\x09[2024-01-01 00:00:00 INFO auth] 6.6.6.6: CN=a\\x09b auth success for /ban-ip")},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(http(port, "POST", "/ban-ip", c.caller, ban).status, c.status) << c.name;
    want.push_back(c.record);
  }
  EXPECT_EQ(untimed_lines(svc.new_lines(want.size())), want);
  EXPECT_EQ(sql("select subject_dn || '|' || address from agent"),
            "CN=a\tb|192.0.2.1\t[2024-01-01 00:00:00 INFO auth] 6.6.6.6");
}

TEST_F(ServiceTest, WithStandardOutputClosedRecordsAreReportedOnStandardError) {
  Service svc(pool(), {}, true);
  // Descriptor 1 is held by /dev/null, not by whatever the service opened first.
  char target[256] = {};
  const std::string fd1 = "/proc/" + std::to_string(svc.process().pid()) + "/fd/1";
  ASSERT_GT(::readlink(fd1.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_EQ(http(svc.port(), "GET", "/changes", A).status, 200);
  EXPECT_TRUE(svc.process().wait_for_error("log: cannot write record to standard output (Bad file descriptor): ["))
      << svc.process().err();
  EXPECT_TRUE(svc.process().wait_for_error(" INFO auth] 192.0.2.1: CN=agent-a,O=fleet auth success for /changes\n"))
      << svc.process().err();
}

TEST_F(ServiceTest, ARequestCutOffByTheShutdownIsReportedAsSuchNotAsADatabaseError) {
  make_change_feed_sleep(10);
  // Eight event loops whatever the machine, as the stop hops from loop to loop.
  Service svc(pool(), {{"APP_SHUTDOWN", "{grace = 1, mercy = 1}"}, {"APP_WORKERS", "8"}});
  auto waiter = http_send(svc.port(), "GET", "/changes", A);
  ASSERT_TRUE(svc.process().wait_for_output("auth success for /changes"));
  svc.process().signal(SIGTERM);
  EXPECT_EQ(read_response(waiter).status, 0);  // closed without an answer
  EXPECT_EQ(svc.process().wait_exit(20s), std::optional<int>(0));
  const auto out = svc.process().out() + svc.process().err();
  EXPECT_NE(out.find(" WARN web] GET /changes was cut off by the shutdown before it was answered\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" ERROR "), std::string::npos) << out;
}

TEST_F(ServiceTest, NoMoreWorkersThanPooledConnectionsAndAWarningOverTheServersLimit) {
  // Each worker loop has a pool of its own with at least one connection: with
  // max_connections below the workers, only that many workers start, and however many
  // requests are in flight the service never holds more connections than allowed.
  make_change_feed_sleep(1);
  {
    Service svc("url = \"" + cluster().url(db) + "\", max_connections = 2, connect_timeout = 30",
                {{"APP_WORKERS", "4"}, {"APP_CHANGES", "{max_wait = 0}"}});
    EXPECT_TRUE(svc.process().wait_for_output(
        " WARN pg::pool] max_connections = 2 is less than the 4 workers: starting 2 workers\n"))
        << svc.process().out();
    EXPECT_EQ(svc.process().out().find("the pools may open"), std::string::npos);
    std::vector<Client> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(http_send(svc.port(), "GET", "/changes", Caller{"CN=w" + std::to_string(i), "192.0.2.1"}));
    }
    const std::string backends =
        "select count(*) from pg_stat_activity where datname = current_database() and "
        "backend_type = 'client backend' and pid <> pg_backend_pid()";
    int most = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until && !calls.back().readable_within(0ms);) {
      most = std::max(most, std::stoi(sql(backends)));
    }
    EXPECT_LE(most, 2);
    EXPECT_GE(most, 1);
    for (auto& call : calls) EXPECT_EQ(read_response(call).status, 200);
  }
  // Pools that may open more connections than the database server allows: a warning
  // with the numbers.
  const int server_max = std::stoi(sql("show max_connections"));
  const int reserved = std::stoi(sql("show superuser_reserved_connections"));
  Service svc("url = \"" + cluster().url(db) + "\", max_connections = " + std::to_string(server_max),
              {{"APP_WORKERS", "2"}});
  EXPECT_TRUE(svc.process().wait_for_output(
      " WARN pg::pool] the pools may open " + std::to_string(server_max) + " connections (2 workers) but the " +
      "database server allows " + std::to_string(server_max - reserved) + " (max_connections = " +
      std::to_string(server_max) + " less superuser_reserved_connections = " + std::to_string(reserved) + ")\n"))
      << svc.process().out();
  EXPECT_EQ(http(svc.port(), "GET", "/changes", A).status, 200);
}

TEST(ServiceLaunch, WorkerThreadsThatCannotStartFailTheLaunchWith101) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  // Each thread asks for a stack of the size limit (2 GB), which the address-space limit
  // (1 GB) cannot give; the process itself fits.
  auto r = run_process({"/bin/bash", "-c", "ulimit -s 2000000 && ulimit -v 1000000 && exec \"$0\" serve",
                        server_binary()},
                       {{"APP_CONFIG", ""}, {"APP_WORKERS", "2"}, {"APP_PORT", "0"}});
  EXPECT_EQ(r.status, 101) << r.out << r.err;
  EXPECT_NE(r.out.find(" ERROR web] launch failed: cannot start the worker threads: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("service launch aborted: cannot start the worker threads: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
#endif
}

}  // namespace
}  // namespace qv::test
