// `quorvane-admin` as an operator runs it: every command's table and JSON document on a
// small fleet, usage errors (status 2), failures (status 1, exactly one ERROR line on
// standard error, never a password), where the database URL comes from, central bans
// and unbans reaching agents through the running service, a removed agent returning as
// a newcomer, imports, and the ban policies.

#include "harness.hpp"
#include "pg_cluster.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {
namespace {

PgCluster& cluster() { return PgCluster::shared(); }

// The highest schema file, which this build of quorvane-admin needs.
constexpr int kSchemaVersion = 21;
const std::string kSchemaVersionText = std::to_string(kSchemaVersion);

std::string admin_binary() {
  const char* b = std::getenv("QV_BINARY_DIR");
  if (b == nullptr) throw std::runtime_error("QV_BINARY_DIR is not set");
  return std::string(b) + "/quorvane-admin";
}

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of every run: none of the caller's database settings leak in.
Env clean_env(Env extra = {}) {
  Env env{{"APP_DATABASES", std::nullopt}, {"PGPASSWORD", std::nullopt}, {"PGHOST", std::nullopt},
          {"PGPORT", std::nullopt}, {"PGDATABASE", std::nullopt}, {"PGSERVICE", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

ProcessResult admin(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv{admin_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, clean_env(env));
}

// A JSON document parsed, with short accessors for the test's checks.
struct Json {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};
std::unique_ptr<Json> parse_json(const std::string& text) {
  auto j = std::make_unique<Json>();
  if (j->parser.parse(text).get(j->root)) return nullptr;
  return j;
}
using El = simdjson::dom::element;
std::string str(El e, const char* key) {
  El v;
  if (e[key].get(v)) return "<missing>";
  if (v.is_null()) return "null";
  std::string_view s;
  if (v.get(s)) return simdjson::to_string(v);
  return std::string(s);
}
std::int64_t num(El e, const char* key) {
  std::int64_t n = -999;
  if (e[key].get(n)) return -999;
  return n;
}
std::vector<El> arr(El e, const char* key) {
  std::vector<El> out;
  simdjson::dom::array a;
  if (e[key].get(a)) return out;
  for (El x : a) out.push_back(x);
  return out;
}
// The values of one field over the elements of an array, joined by blanks.
std::string column(El e, const char* array, const char* key) {
  std::string out;
  for (El x : arr(e, array)) out += (out.empty() ? "" : " ") + str(x, key);
  return out;
}

// Status 1 and exactly one ERROR line on standard error that holds `message`.
void expect_failure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const std::string line = untimed(lines[0]);
  EXPECT_EQ(line.rfind("ERROR quorvane_admin] ", 0), 0u) << line;
  EXPECT_NE(line.find(message), std::string::npos) << line;
  // The database's own message, without the client's framing of it.
  EXPECT_EQ(line.find("error returned from database"), std::string::npos) << line;
}

class AdminTest : public ::testing::Test {
 protected:
  std::string db = cluster().fresh_database(true);
  std::string url = cluster().url(db);

  std::string sql(const std::string& q) const {
    auto out = cluster().psql(db, q);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  ProcessResult run(std::vector<std::string> args, const Env& env = {}) const {
    args.insert(args.begin(), {"--database-url", url});
    return admin(args, env);
  }
  std::string agent(const std::string& dn, const std::string& address, const std::string& seen,
                    const std::string& version = "null, null, null") const {
    return sql("select id from create_or_update_agent('" + dn + "', '" + address + "', " + seen + ", " + version +
               ")");
  }

  // Two agents (one not seen for two hours), two active bans, one lifted, one entry.
  void seed() {
    web = agent("CN=web-1,O=fleet", "192.0.2.10", "now()", "1, 2, 3");
    old = agent("CN=old-1,O=fleet", "192.0.2.11", "now() - interval '2 hours'");
    sql("select create_ban('198.51.100.7', 'sshd', now(), null, " + web + ", '192.0.2.10', 'brute force')");
    sql("select create_ban('203.0.113.0/24', 'nginx', now(), now() + interval '1 day', " + old +
        ", '192.0.2.11', null)");
    sql("select create_ban('198.51.100.9', 'sshd', now(), null, " + web + ", '192.0.2.10', null)");
    sql("select create_unban('198.51.100.9', now(), " + old + ", '192.0.2.11')");
    sql("select allowlist_add('10.0.0.0/8', 'office')");
  }
  std::string web, old;
};

// ---- reading ----------------------------------------------------------------------------

struct ReadCase {
  std::vector<std::string> args;
  std::vector<std::string> table_has;  // in the table (standard output)
  std::vector<std::string> table_lacks;
  std::function<void(El)> json;        // checks of the --json document
};

TEST_F(AdminTest, ReadCommandsGiveTablesAndJson) {
  seed();
  const std::vector<ReadCase> cases = {
      {{"agents", "list"},
       {"SUBJECT", "CN=web-1,O=fleet", "CN=old-1,O=fleet", "192.0.2.10", "1.2.3", "PENDING"},
       {},
       [](El j) {
         EXPECT_EQ(column(j, "agents", "subject_dn"), "CN=old-1,O=fleet CN=web-1,O=fleet");
         EXPECT_EQ(column(j, "agents", "version"), "null 1.2.3");
         // web-1 owes the ban of old-1 and the unban of its own lifted ban; old-1 the
         // active ban of web-1 (it never held the one it lifted).
         EXPECT_EQ(column(j, "agents", "pending"), "1 2");
         auto agents = arr(j, "agents");
         ASSERT_EQ(agents.size(), 2u);
         EXPECT_GE(num(agents[0], "seen_seconds_ago"), 7190);
         EXPECT_LE(num(agents[1], "seen_seconds_ago"), 60);
         EXPECT_NE(str(agents[1], "pending_since"), "null");
       }},
      {{"agents", "list", "--stale", "1h"},
       {"CN=old-1,O=fleet"},
       {"CN=web-1"},
       [](El j) {
         EXPECT_EQ(column(j, "agents", "subject_dn"), "CN=old-1,O=fleet");
         EXPECT_EQ(num(j, "stale_after_seconds"), 3600);
       }},
      {{"bans", "list"},
       {"198.51.100.7", "203.0.113.0/24", "CN=web-1,O=fleet", "active"},
       {"198.51.100.9"},
       [](El j) {
         EXPECT_EQ(column(j, "bans", "network"), "198.51.100.7 203.0.113.0/24");
         EXPECT_EQ(column(j, "bans", "opened_by"), "CN=web-1,O=fleet CN=old-1,O=fleet");
         EXPECT_EQ(column(j, "bans", "state"), "active active");
         EXPECT_EQ(column(j, "bans", "expires_at").substr(0, 5), "null ");
       }},
      {{"bans", "list", "--all"},
       {"198.51.100.9", "lifted", "CN=old-1,O=fleet", "unban"},
       {},
       [](El j) {
         EXPECT_EQ(column(j, "bans", "network"), "198.51.100.7 203.0.113.0/24 198.51.100.9");
         EXPECT_EQ(column(j, "bans", "lift_reason"), "null null unban");
         EXPECT_EQ(column(j, "bans", "lifted_by"), "null null CN=old-1,O=fleet");
       }},
      {{"bans", "list", "--jail", "nginx"},
       {"203.0.113.0/24"},
       {"198.51.100.7"},
       [](El j) { EXPECT_EQ(column(j, "bans", "network"), "203.0.113.0/24"); }},
      {{"bans", "list", "--all", "--within", "198.51.100.0/24"},
       {"198.51.100.7", "198.51.100.9"},
       {"203.0.113.0/24"},
       [](El j) { EXPECT_EQ(column(j, "bans", "network"), "198.51.100.7 198.51.100.9"); }},
      {{"bans", "list", "--jail", "postfix"}, {"No active bans match."}, {}, [](El j) {
         EXPECT_EQ(arr(j, "bans").size(), 0u);
       }},
      {{"bans", "show", "198.51.100.9"},
       {"not banned", "Reports:", "opened", "lifted", "CN=web-1,O=fleet", "CN=old-1,O=fleet"},
       {},
       [](El j) {
         EXPECT_EQ(str(j, "banned"), "false");
         EXPECT_EQ(column(j, "bans", "lift_reason"), "unban");
         EXPECT_EQ(column(j, "reports", "kind"), "ban unban");
         EXPECT_EQ(column(j, "reports", "outcome"), "opened lifted");
         EXPECT_EQ(column(j, "reports", "reporter"), "CN=web-1,O=fleet CN=old-1,O=fleet");
       }},
      // An address inside a banned network shows that network's ban.
      {{"bans", "show", "203.0.113.77"},
       {"banned (1 active ban)", "203.0.113.0/24"},
       {},
       [](El j) {
         EXPECT_EQ(str(j, "banned"), "true");
         EXPECT_EQ(column(j, "bans", "network"), "203.0.113.0/24");
         EXPECT_EQ(column(j, "reports", "reporter"), "CN=old-1,O=fleet");
       }},
      {{"bans", "show", "10.1.2.3"},
       {"not banned", "allowlisted by 10.0.0.0/8 (office)", "No ban or report has ever named it."},
       {},
       [](El j) {
         EXPECT_EQ(column(j, "allowlist", "network"), "10.0.0.0/8");
         EXPECT_EQ(arr(j, "reports").size(), 0u);
       }},
      {{"allow", "list"}, {"10.0.0.0/8", "office"}, {}, [](El j) {
         EXPECT_EQ(column(j, "allowlist", "network"), "10.0.0.0/8");
         EXPECT_EQ(column(j, "allowlist", "comment"), "office");
       }},
      {{"export", "--format", "json"}, {"\"network\":\"198.51.100.7\""}, {"198.51.100.9"}, [](El j) {
         EXPECT_EQ(column(j, "bans", "network"), "198.51.100.7 203.0.113.0/24");
       }},
      {{"status"},
       {"schema       version " + kSchemaVersionText, "agents       2 (1 not seen for 1h)", "active bans  2", "allowlist    1 entries",
        "fleet lag    "},
       {},
       [&](El j) {
         EXPECT_EQ(num(j, "schema_version"), kSchemaVersion);
         EXPECT_EQ(num(j, "agents"), 2);
         EXPECT_EQ(num(j, "stale_agents"), 1);
         EXPECT_EQ(num(j, "active_bans"), 2);
         EXPECT_EQ(num(j, "allowlist_entries"), 1);
         // Only web-1 was seen recently: the lag is its oldest waiting action.
         EXPECT_EQ(str(j, "lag_agent"), "CN=web-1,O=fleet");
         EXPECT_EQ(str(j, "database"), url);
         EXPECT_EQ(str(j, "database_source"), "--database-url");
       }},
      {{"policy", "show"}, {"repeat offenders  off", "ipv6 prefixes     off", "/64"}, {}, [](El j) {
         El r, v;
         ASSERT_FALSE(j["repeat_offenders"].get(r));
         ASSERT_FALSE(j["ipv6_prefixes"].get(v));
         EXPECT_EQ(str(r, "enabled"), "false");
         EXPECT_EQ(num(r, "window_seconds"), 7 * 86400);
         EXPECT_EQ(str(v, "enabled"), "false");
         EXPECT_EQ(num(v, "prefix"), 64);
       }},
      {{"history", "prune", "--older-than", "90d", "--dry-run"}, {"Would remove 0 lifted bans"}, {}, [](El j) {
         EXPECT_EQ(str(j, "dry_run"), "true");
         EXPECT_EQ(num(j, "bans"), 0);
       }},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto table = run(c.args);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    for (const auto& s : c.table_has) EXPECT_NE(table.out.find(s), std::string::npos) << s << "\n" << table.out;
    for (const auto& s : c.table_lacks) EXPECT_EQ(table.out.find(s), std::string::npos) << s << "\n" << table.out;

    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto json = run(args);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    ASSERT_EQ(lines_of(json.out).size(), 1u) << json.out;  // one document, one line
    auto doc = parse_json(json.out);
    ASSERT_TRUE(doc) << json.out;
    c.json(doc->root);
  }
  // The plain export: one network per line, in address order, nothing else.
  auto plain = run({"export"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "198.51.100.7\n203.0.113.0/24\n");
}

// ---- usage errors and failures ----------------------------------------------------------

TEST(AdminCommandLine, UsageErrorsExitTwoHelpExitsZero) {
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"bans"},
      {"frobnicate"},
      {"status", "extra"},
      {"ban", "198.51.100.1"},                                          // no jail
      {"ban", "not-an-address", "--jail", "sshd"},
      {"ban", "198.51.100.1", "--jail", "-sshd"},                      // no agent can apply it
      {"ban", "198.51.100.1", "--jail", "sshd", "--for", "90"},       // a bare number
      {"ban", "198.51.100.1", "--jail", "sshd", "--for", "1h", "--until", "2030-01-01T00:00:00Z"},
      {"ban", "198.51.100.1", "--jail", "sshd", "--until", "2030-01-01"},
      {"agents", "prune"},                                              // --stale is required
      {"agents", "remove"},
      {"export", "--format", "xml"},
      {"policy", "set"},                                                // nothing to set
      {"policy", "set", "--repeat-factor", "0.5"},
      {"policy", "set", "--ipv6-prefix", "8"},
      {"import", "list.txt"},                                           // no jail
      {"history", "prune", "--older-than", "90d", "--batch", "0"},
      {"--database-url", "a", "--database-url", "b", "status"},
  };
  for (const auto& args : usage) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    auto r = admin(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"ban", "--help"}, {"policy", "set", "-h"}}) {
    auto r = admin(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
}

TEST(AdminCommandLine, FailuresAreOneErrorLineWithoutThePassword) {
  RefusingPort refusing;
  const std::string secret = "s3cret-Pw";
  const std::string port = std::to_string(refusing.port);
  const std::string in_userinfo = "postgresql://admin:" + secret + "@127.0.0.1:" + port + "/fleet";
  const std::string in_query = "postgresql://admin@127.0.0.1:" + port + "/fleet?password=" + secret;
  const std::string dir = temp_dir();
  const std::string file = dir + "/App.toml";
  write_file(file, "[default.databases.ban_db]\nurl = \"" + in_userinfo + "\"\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const std::string refused = "Unable to open database postgresql://admin@127.0.0.1:" + port + "/fleet";
  const std::vector<Case> cases = {
      {"URL on the command line", {"--database-url", in_userinfo, "status"}, {}, refused + " (from --database-url)"},
      {"password as a parameter", {"--database-url", in_query, "bans", "list"}, {}, refused},
      {"URL from the environment", {"agents", "list"},
       {{"APP_DATABASES", "{ban_db={url=\"" + in_userinfo + "\"}}"}}, refused + " (from APP_DATABASES)"},
      {"URL from the file", {"-c", file, "export"}, {}, refused + " (from " + file + ")"},
      {"file missing", {"-c", dir + "/none.toml", "status"}, {}, "Could not read config file `" + dir + "/none.toml`"},
      {"environment not a table", {"status"}, {{"APP_DATABASES", "\"" + in_userinfo + "\""}}, "APP_DATABASES"},
      {"an '@' in the password", {"--database-url", "postgresql://admin:a@" + secret + "@127.0.0.1/x", "status"}, {},
       "an '@' in the password must be written as %40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = admin(c.args, c.env);
    expect_failure(r, c.message);
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

TEST_F(AdminTest, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
  RefusingPort refusing;
  const std::string bad = "postgresql://admin@127.0.0.1:" + std::to_string(refusing.port) + "/fleet";
  const std::string dir = temp_dir();
  write_file(dir + "/good.toml", "[default.databases.ban_db]\nurl = \"" + url + "\"\n");
  write_file(dir + "/bad.toml", "[default.databases.ban_db]\nurl = \"" + bad + "\"\n");
  const Env bad_env{{"APP_DATABASES", "{ban_db={url=\"" + bad + "\"}}"}};
  const Env good_env{{"APP_DATABASES", "{ban_db={url=\"" + url + "\"}}"}};

  EXPECT_EQ(admin({"--database-url", url, "-c", dir + "/bad.toml", "status"}, bad_env).status, 0);
  EXPECT_EQ(admin({"-c", dir + "/bad.toml", "status"}, good_env).status, 0);
  EXPECT_EQ(admin({"-c", dir + "/good.toml", "status"}).status, 0);
  expect_failure(admin({"-c", dir + "/good.toml", "status"}, bad_env), "(from APP_DATABASES)");
  expect_failure(admin({"--database-url", bad, "-c", dir + "/good.toml", "status"}, good_env),
                 "(from --database-url)");
  // A database without the schema is named, with the version it lacks.
  expect_failure(admin({"--database-url", cluster().url(cluster().fresh_database(false)), "status"}),
                 "has schema version 0; quorvane-admin needs version " + kSchemaVersionText);
}

// ---- writing ----------------------------------------------------------------------------

TEST_F(AdminTest, CentralDecisionsAllowlistAndAgents) {
  seed();
  // A central ban: opened as the operator's, with its expiry and reason.
  auto r = run({"--json", "ban", "192.0.2.77", "--jail", "sshd", "--for", "1h", "--reason", "seen in the logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(str(doc->root, "outcome"), "opened");
  EXPECT_EQ(str(doc->root, "network"), "192.0.2.77");
  const std::string id = std::to_string(num(doc->root, "ban_id"));
  EXPECT_EQ(sql("select opened_by is null, round(extract(epoch from expires_at - opened_at)) from ban where id = " + id),
            "t|3600");
  EXPECT_EQ(sql("select agent_id is null, operator like '%@%', outcome, description from report where ban_id = " + id),
            "t|t|opened|seen in the logs");
  // Again, permanent: joins it (no expiry wins) in table form.
  r = run({"ban", "192.0.2.77", "--jail", "sshd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Already banned, now 192.0.2.77 in sshd until never"), std::string::npos) << r.out;
  // Refused inside the allowlist, and an expiry in the past: status 1, nothing opened.
  expect_failure(run({"ban", "10.1.2.3", "--jail", "sshd"}), "overlaps the allowlist entry 10.0.0.0/8");
  expect_failure(run({"ban", "192.0.2.78", "--jail", "sshd", "--until", "2001-01-01T00:00:00Z"}),
                 "the expiry is not in the future");
  EXPECT_EQ(sql("select count(*) from ban where network in ('10.1.2.3', '192.0.2.78')"), "0");

  // A central unban lifts everything inside the network, in every jail, as the operator.
  sql("select create_ban('192.0.2.80', 'nginx', now(), null, " + web + ", '192.0.2.10', null)");
  r = run({"--json", "unban", "192.0.2.0/24", "--reason", "false alarm"});
  ASSERT_EQ(r.status, 0) << r.err;
  doc = parse_json(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(column(doc->root, "lifted", "network"), "192.0.2.77 192.0.2.80");
  EXPECT_EQ(sql("select distinct lift_reason || ' ' || (lifted_by is null) from ban where network << '192.0.2.0/24'"),
            "operator true");
  r = run({"bans", "show", "192.0.2.80"});
  EXPECT_NE(r.out.find("operator "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("false alarm"), std::string::npos) << r.out;
  r = run({"unban", "192.0.2.0/24"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No active ban equal to or inside 192.0.2.0/24."), std::string::npos) << r.out;

  // The allowlist: adding lifts what it covers; removing what is not there fails.
  r = run({"allow", "add", "198.51.100.0/24", "--comment", "partner"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 active ban lifted"), std::string::npos) << r.out;
  EXPECT_EQ(run({"allow", "remove", "198.51.100.0/24"}).status, 0);
  expect_failure(run({"allow", "remove", "198.51.100.0/24"}), "no allowlist entry for exactly 198.51.100.0/24");

  // Agents: a subject that names no agent removes nothing, not even the others.
  expect_failure(run({"agents", "remove", "CN=web-1,O=fleet", "CN=nobody"}), "CN=nobody");
  EXPECT_EQ(sql("select count(*) from agent"), "2");
  // Pruning shows what would go first; then the stale agent goes, its bans stay.
  r = run({"--json", "agents", "prune", "--stale", "1h", "--dry-run"});
  ASSERT_EQ(r.status, 0);
  doc = parse_json(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(column(doc->root, "agents", "subject_dn"), "CN=old-1,O=fleet");
  EXPECT_EQ(sql("select count(*) from agent"), "2");
  r = run({"agents", "prune", "--stale", "1h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Removed 1 agent"), std::string::npos) << r.out;
  EXPECT_EQ(sql("select subject_dn from agent"), "CN=web-1,O=fleet");
  r = run({"--json", "bans", "list"});
  doc = parse_json(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(column(doc->root, "bans", "opened_by"), "CN=old-1,O=fleet (removed)");
  r = run({"agents", "remove", "CN=web-1,O=fleet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sql("select count(*) from agent"), "0");
}

TEST_F(AdminTest, ImportCountsEveryLineOnceAndIsIdempotent) {
  seed();
  const std::string dir = temp_dir();
  const std::string file = dir + "/blocklist.txt";
  write_file(file,
             "# a blocklist\n"
             "198.51.100.20\n"
             "198.51.100.20\n"              // repeated in the same batch
             "198.51.100.7\n"               // already banned in sshd
             "10.9.9.9\n"                   // allowlisted
             "203.0.113.300\n"              // line 6: invalid
             "\n"
             "not an address\n"             // line 8: invalid
             "  198.51.100.32/27 ; range\r\n"
             "::ffff:198.51.100.21\n"       // the IPv4 address it stands for
             "198.51.100.20\n");            // repeated in a later batch
  auto r = run({"--json", "import", file, "--jail", "sshd", "--batch", "2", "--for", "2d"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(num(doc->root, "added"), 3);
  EXPECT_EQ(num(doc->root, "already_banned"), 3);
  EXPECT_EQ(num(doc->root, "allowlisted"), 1);
  EXPECT_EQ(num(doc->root, "invalid"), 2);
  EXPECT_EQ(column(doc->root, "invalid_lines", "line"), "6 8");
  EXPECT_EQ(str(doc->root, "complete"), "true");
  EXPECT_EQ(sql("select string_agg(abbrev(network), ' ' order by network) from ban "
                "where opened_import is not null and unban_id is null"),
            "198.51.100.20 198.51.100.21 198.51.100.32/27");
  EXPECT_EQ(sql("select distinct round(extract(epoch from expires_at - opened_at) / 3600) from ban "
                "where opened_import is not null"),
            "48");

  // Again, in table form: nothing added; the invalid lines are warned with their numbers.
  r = run({"import", file, "--jail", "sshd", "--for", "2d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("added           0\nalready banned  6\nallowlisted     1\ninvalid         2\n"),
            std::string::npos)
      << r.out;
  auto warnings = lines_of(r.err);
  ASSERT_EQ(warnings.size(), 2u) << r.err;
  EXPECT_EQ(untimed(warnings[0]), "WARN quorvane_admin] line 6: not an address or network: 203.0.113.300");
  EXPECT_EQ(untimed(warnings[1]), "WARN quorvane_admin] line 8: not an address or network: not an address");
  EXPECT_EQ(sql("select count(*) from ban"), "6");

  // --strict refuses the whole file; a file that cannot be read fails.
  r = run({"import", file, "--jail", "nginx", "--strict"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing imported: 2 invalid lines (the first is line 6) and --strict"), std::string::npos)
      << r.err;
  EXPECT_EQ(sql("select count(*) from ban where jail = 'nginx'"), "1");
  expect_failure(run({"import", dir + "/none.txt", "--jail", "sshd"}), "cannot read " + dir + "/none.txt");
}

// ---- through the running service --------------------------------------------------------

std::string action(const std::string& id, const std::string& kind, const std::string& ip, const std::string& jail) {
  return "{\"id\":" + id + ",\"action\":\"" + kind + "\",\"ip\":\"" + ip + "\",\"jail\":\"" + jail + "\"}";
}

TEST_F(AdminTest, CentralBansReachAgentsAndARemovedAgentReturnsAsANewcomer) {
  Service svc("url = \"" + url + "\", max_connections = 2");
  const int port = svc.port();
  const Caller a{"CN=agent-a,O=fleet", "192.0.2.1"};
  const Caller b{"CN=agent-b,O=fleet", "192.0.2.2"};
  EXPECT_EQ(http(port, "GET", "/changes", a).body, "[]");
  EXPECT_EQ(http(port, "GET", "/changes", b).body, "[]");

  // b's own ban reaches a; the operator's ban reaches both.
  ASSERT_EQ(http(port, "POST", "/ban-ip", b, R"({"destination_ip":"198.51.100.5","jail":"sshd"})").status, 201);
  auto r = run({"--json", "ban", "198.51.100.6", "--jail", "sshd"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string own = sql("select id from ban where network = '198.51.100.5'");
  const std::string central = sql("select id from ban where network = '198.51.100.6'");
  EXPECT_EQ(http(port, "GET", "/changes", a).body,
            "[" + action(own, "ban", "198.51.100.5", "sshd") + "," + action(central, "ban", "198.51.100.6", "sshd") + "]");
  EXPECT_EQ(http(port, "GET", "/changes", b).body, "[" + action(central, "ban", "198.51.100.6", "sshd") + "]");
  EXPECT_EQ(http(port, "POST", "/confirm-action", a, "{\"ids\":[" + own + "," + central + "]}").status, 201);
  EXPECT_EQ(http(port, "POST", "/confirm-action", b, "{\"ids\":[" + central + "]}").status, 201);

  // The central unban goes to every holder.
  ASSERT_EQ(run({"unban", "198.51.100.6"}).status, 0);
  const std::string unban = sql("select unban_id from ban where id = " + central);
  const std::string lifted = "[" + action(unban, "unban", "198.51.100.6", "sshd") + "]";
  EXPECT_EQ(http(port, "GET", "/changes", a).body, lifted);
  EXPECT_EQ(http(port, "GET", "/changes", b).body, lifted);
  EXPECT_EQ(http(port, "POST", "/confirm-action", a, "{\"ids\":[" + unban + "]}").status, 201);
  EXPECT_EQ(http(port, "GET", "/changes", a).body, "[]");

  // a is forgotten; when it comes back it is a newcomer and gets every active ban.
  ASSERT_EQ(run({"agents", "remove", "CN=agent-a,O=fleet"}).status, 0);
  EXPECT_EQ(http(port, "GET", "/changes", a).body, "[" + action(own, "ban", "198.51.100.5", "sshd") + "]");
  r = run({"--json", "agents", "list"});
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(column(doc->root, "agents", "subject_dn"), "CN=agent-a,O=fleet CN=agent-b,O=fleet");
  EXPECT_EQ(column(doc->root, "agents", "pending"), "1 1");
}

// ---- ban policies -----------------------------------------------------------------------

TEST_F(AdminTest, PoliciesEscalateRepeatOffendersAndWidenIpv6Addresses) {
  const std::string agent_id = agent("CN=web-1,O=fleet", "192.0.2.10", "now()");
  // One report at a fixed time with a one-hour expiry; the ban's duration in hours.
  auto report = [&](const std::string& network, const std::string& jail) {
    sql("select create_ban('" + network + "', '" + jail + "', now(), now() + interval '1 hour', " + agent_id +
        ", '192.0.2.10', null)");
    return sql("select abbrev(network) || ' ' || coalesce(round(extract(epoch from expires_at - last_report_at) / 60)::text, "
               "'never') from ban where id = (select max(id) from ban)");
  };
  auto lift = [&](const std::string& network) { sql("select create_unban('" + network + "', now(), " + agent_id + ", 'x')"); };

  // Off (the default): the same address banned again and again keeps its hour; an IPv6
  // address stays itself.
  EXPECT_EQ(report("192.0.2.60", "sshd"), "192.0.2.60 60");
  lift("192.0.2.60");
  EXPECT_EQ(report("192.0.2.60", "nginx"), "192.0.2.60 60");
  lift("192.0.2.60");
  EXPECT_EQ(report("2001:db8:1:2::5", "sshd"), "2001:db8:1:2::5 60");

  auto r = run({"policy", "set", "--repeat-offenders", "on", "--repeat-window", "1d", "--repeat-factor", "3",
                "--repeat-max", "1d", "--ipv6-prefixes", "on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("repeat offenders  on"), std::string::npos) << r.out;

  // Banned twice already within the window (in two jails): the third ban gets 1h * 3^2;
  // the next would get 27h, capped at a day. A join keeps its expiry.
  EXPECT_EQ(report("192.0.2.60", "postfix"), "192.0.2.60 540");
  EXPECT_EQ(report("192.0.2.60", "postfix"), "192.0.2.60 540");
  lift("192.0.2.60");
  EXPECT_EQ(report("192.0.2.60", "sshd"), "192.0.2.60 1440");
  // Another address has no history: its hour.
  EXPECT_EQ(report("192.0.2.61", "sshd"), "192.0.2.61 60");

  // A single IPv6 address is banned as its /64; the report keeps what the host saw; an
  // unban of the address lifts the prefix. A network is left as it is.
  EXPECT_EQ(report("2001:db8:7:8::9", "sshd"), "2001:db8:7:8::/64 60");
  EXPECT_EQ(sql("select network from report where id = (select max(id) from report)"), "2001:db8:7:8::9");
  EXPECT_EQ(report("2001:db8:7::/48", "sshd"), "2001:db8:7::/48 60");
  lift("2001:db8:7:8::1");
  EXPECT_EQ(sql("select count(*) from ban where network = '2001:db8:7:8::/64' and unban_id is null"), "0");
  // A central ban is widened too, and says so.
  r = run({"ban", "2001:db8:9::1", "--jail", "sshd"});
  EXPECT_NE(r.out.find("Banned 2001:db8:9::/64 (widened from 2001:db8:9::1)"), std::string::npos) << r.out;

  // Both off again: everything as before.
  ASSERT_EQ(run({"policy", "set", "--repeat-offenders", "off", "--ipv6-prefixes", "off"}).status, 0);
  lift("192.0.2.60");
  EXPECT_EQ(report("192.0.2.60", "sshd"), "192.0.2.60 60");
  EXPECT_EQ(report("2001:db8:7:8::9", "nginx"), "2001:db8:7:8::9 60");
  // Pruning younger than the window is refused while the policy is on.
  ASSERT_EQ(run({"policy", "set", "--repeat-offenders", "on"}).status, 0);
  expect_failure(run({"history", "prune", "--older-than", "1h"}), "shorter than the repeat-offender window");
}

}  // namespace
}  // namespace qv::test
