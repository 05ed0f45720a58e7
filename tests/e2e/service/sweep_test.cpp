// `quorvane-server -c FILE expired-cron` as the scheduler runs it: status 0 and silence on
// success; on every failure status 1 and exactly one ERROR line, which never shows a
// password; nothing committed when the routine misbehaves; runs started together on
// several hosts lift each ban once while the service keeps answering.

#include "harness.hpp"
#include "pg_cluster.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace qv::test {
namespace {

PgCluster& cluster() { return PgCluster::shared(); }

// Compared byte for byte after untimed() has been applied to the line. The trailing space belongs
// to it, so a row's message must begin right where this ends.
const std::string kTarget = "ERROR quorvane_server::expire_cron] ";

// Passes nothing but the config path, so whatever a run does differently comes from the file's
// contents. Status, stdout and stderr all come back for the caller to judge.
ProcessResult sweep(const std::string& config_path) {
  return run_process({server_binary(), "-c", config_path, "expired-cron"});
}

// The URL goes between TOML double quotes as it stands, so a caller must not pass one that holds a
// quote or a backslash.
std::string url_file(const std::string& url) { return "[default.databases.ban_db]\nurl = \"" + url + "\"\n"; }

// One row of a failure table. The constructor's defaults let a row stop after the message: it then
// asks nothing special of the cause, hides nothing, and still requires some text after the
// message.
struct Failure {
  Failure(std::string n, std::optional<std::string> f, std::string m, std::string has = "",
          std::vector<std::string> h = {}, bool whole = false)
      : name(std::move(n)), file(std::move(f)), message(std::move(m)), rest_has(std::move(has)),
        hidden(std::move(h)), exact(whole) {}
  std::string name;
  std::optional<std::string> file;  // nullopt: no file at all
  std::string message;              // the ERROR record's message starts so (PATH: the file's path)
  std::string rest_has;             // and what follows holds this
  std::vector<std::string> hidden;  // never shown
  bool exact;                       // the message is exactly `message`
};

// The ASSERT lines return from this function only, so after a failed row the caller's loop still
// runs the rows that follow; SCOPED_TRACE names the row in each report.
void expect_one_error(const Failure& f, const std::string& path) {
  SCOPED_TRACE(f.name);
  std::optional<std::string> text = f.file;
  // With nullopt nothing is written, so the row works only if the path does not exist yet. Callers
  // therefore give each row a file name of its own.
  if (text) write_file(path, *text);
  auto r = sweep(path);
  EXPECT_EQ(r.status, 1);
  // The record belongs on stdout; stderr must stay empty even when the run fails.
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  // Has to be an ASSERT because lines[0] is read below. The check for empty output likewise comes
  // before back(), which is undefined on an empty string.
  ASSERT_EQ(lines.size(), 1u) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::string message = f.message;
  // Puts the real path wherever the row wrote PATH. Each search starts again from the front, so
  // the path itself must not contain the word PATH.
  for (auto at = message.find("PATH"); at != std::string::npos; at = message.find("PATH")) {
    message.replace(at, 4, path);
  }
  const std::string line = untimed(lines[0]);
  // Stops here on a mismatch because the next substr starts at this combined length and would
  // throw if the line were shorter.
  ASSERT_EQ(line.substr(0, kTarget.size() + message.size()), kTarget + message) << line;
  const std::string rest = line.substr(kTarget.size() + message.size());
  // A row that is not exact must have something after its message, so a record that ends at ",
  // Error " without giving a cause fails.
  if (f.exact) EXPECT_EQ(rest, "") << line;
  else EXPECT_FALSE(rest.empty()) << line;
  // Searches only the part after the message, so a word in the fixed prefix or in the path cannot
  // satisfy it. An empty rest_has is found at position 0 and always passes.
  EXPECT_NE(rest.find(f.rest_has), std::string::npos) << line;
  // Searches the whole output rather than the cause alone, since the echoed URL could show a
  // password just as well.
  for (const auto& secret : f.hidden) EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in " << line;
}

TEST(Sweep, EveryFailureWritesOneErrorRecordAndExitsWith1) {
  const std::string dir = temp_dir();
  // Must live until the last row has run, because the database rows below point at its port and
  // expect the connection to fail.
  RefusingPort closed;
  const std::string hostport = "127.0.0.1:" + std::to_string(closed.port);
  // The rows go from reading the file, through parsing it, to opening the database. In the last
  // group the URL is echoed without its password: "?password=s3cret-pw&connect_timeout=5" must
  // come back as "?connect_timeout=5". With a bare @, cutting "qvuser:p@ss-s3cret@" at the first @
  // would leave "ss-s3cret" in view, so the tail "s3cret" is listed as hidden too, and the cause
  // must mention "%40".
  const std::vector<Failure> failures{
      {"no file", std::nullopt, "Could not read config file `PATH`", "", {}, true},
      {"not UTF-8", "[default.databases.ban_db]\nurl = \"\xff\xfe\"\n", "Could not read config file `PATH`", "", {},
       true},
      {"not TOML", "this is = = not toml\n", "Unable to load data from config file `PATH` ", ""},
      {"url only under [release]", "[release.databases.ban_db]\nurl = \"postgresql://x@/y\"\n",
       "Unable to load data from config file `PATH` ", "default"},
      {"url a number", "[default.databases.ban_db]\nurl = 5432\n", "Unable to load data from config file `PATH` ",
       "url"},
      {"databases a string", "[default]\ndatabases = \"ban_db\"\n", "Unable to load data from config file `PATH` ",
       "databases"},
      {"default twice",
       "[default]\nport = 1\n[default.databases.ban_db]\nurl = \"postgresql://x@/y\"\n[default]\nport = 2\n",
       "Unable to load data from config file `PATH` ", ""},
      {"url twice", "[default.databases.ban_db]\nurl = \"postgresql://x@/y\"\nurl = \"postgresql://x@/z\"\n",
       "Unable to load data from config file `PATH` ", ""},
      {"password in the user information", url_file("postgresql://qvuser:s3cret-pw@" + hostport + "/quorvane"),
       "Unable to open database postgresql://qvuser@" + hostport + "/quorvane, Error ", "", {"s3cret-pw"}},
      {"password as a query parameter",
       url_file("postgresql://qvuser@" + hostport + "/quorvane?password=s3cret-pw&connect_timeout=5"),
       "Unable to open database postgresql://qvuser@" + hostport + "/quorvane?connect_timeout=5, Error ", "",
       {"s3cret-pw"}},
      {"password with an encoded @", url_file("postgresql://qvuser:p%40ss-s3cret@" + hostport + "/quorvane"),
       "Unable to open database postgresql://qvuser@" + hostport + "/quorvane, Error ", "",
       {"p%40ss-s3cret", "p@ss-s3cret", "s3cret"}},
      {"password with a bare @", url_file("postgresql://qvuser:p@ss-s3cret@" + hostport + "/quorvane"),
       "Unable to open database postgresql://qvuser@" + hostport + "/quorvane, Error ", "%40",
       {"p@ss-s3cret", "s3cret"}},
      {"key/value connection string",
       url_file("host=127.0.0.1 port=" + std::to_string(closed.port) + " user=qvuser password=s3cret-pw dbname=quorvane"),
       "Unable to open database host=127.0.0.1 port=" + std::to_string(closed.port) +
           " user=qvuser dbname=quorvane, Error ",
       "", {"s3cret-pw"}},
      {"malformed URL", url_file("postgresql://[::1"), "Unable to open database postgresql://[::1, Error ", ""},
  };
  int n = 0;
  for (const auto& f : failures) expect_one_error(f, dir + "/App" + std::to_string(n++) + ".toml");
}

// The routine breaks its contract: the sweep fails and nothing it did is committed.
TEST(Sweep, MisbehavingRoutineFailsAndCommitsNothing) {
  struct Routine {
    const char* name;
    const char* body;  // after "perform note();"
    const char* rest_has;
  };
  // The first two routines finish normally and only their result is wrong: a column of the wrong
  // type, and a null that comes after a good row with id 3. The third fails inside the server.
  const std::vector<Routine> routines{
      {"unban_id as integer", "return query select 3::int;", "expected bigint, found integer"},
      {"NULL unban_id", "return query values (3::bigint), (null);", "unexpected NULL"},
      {"raises", "raise exception 'sweep refused';", "error returned from database: sweep refused"},
  };
  const std::string dir = temp_dir();
  for (const auto& r : routines) {
    SCOPED_TRACE(r.name);
    // The routine is made below with a plain "create function", which would fail if this database
    // already had one with the same signature.
    auto db = cluster().fresh_database(false);
    // "return query" needs the declared column type to match the query, so the integer case must
    // also declare int; otherwise the routine itself would raise and the sweep would never see a
    // wrong type. "3::bigint" does not contain "::int;", so the other cases stay bigint.
    const bool returns_int = std::string(r.body).find("::int;") != std::string::npos;
    // note() inserts its row before the body runs, so in every case there is a write that a commit
    // would leave behind.
    cluster().psql(db, std::string("create table calls (what text);"
                                   "create function note() returns void language sql as "
                                   "$$ insert into calls values ('expired') $$;"
                                   "create function create_unban_expired() returns table (unban_id ") +
                           (returns_int ? "int" : "bigint") +
                           ") language plpgsql as $$ begin perform note(); " + r.body + " end $$;");
    expect_one_error(Failure{r.name, url_file(cluster().url(db)), "Unable to expire bans: ", r.rest_has},
                     dir + "/" + db + ".toml");
    // Read from outside the sweep after it has ended, so a row here would mean it had committed.
    // The newline is part of what psql() returns.
    EXPECT_EQ(cluster().psql(db, "select count(*) from calls"), "0\n");
  }
}

TEST(Sweep, NothingToDoIsSilentAndOtherKeysAreIgnored) {
  auto db = cluster().fresh_database(true);
  const std::string dir = temp_dir();
  // The [release] URL could not be opened, so status 0 also shows that the [default] one was used.
  write_file(dir + "/App.toml",
             "[default]\naddress = \"127.0.0.1\"\nport = 8000\n"
             "[default.databases.ban_db]\nurl = \"" + cluster().url(db) + "\"\nmax_connections = 4\n"
             "[global.limits]\njson = 1024\n"
             "[release.databases.ban_db]\nurl = \"postgresql://nobody@/nowhere\"\n");
  auto r = sweep(dir + "/App.toml");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A relative path is taken from the working directory.
  auto rel = run_process({server_binary(), "-c", "App.toml", "expired-cron"}, {}, dir);
  EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  EXPECT_EQ(rel.out, "");

  // Several hosts, the one that takes writes wanted: the first has no server.
  write_file(dir + "/Hosts.toml",
             url_file("postgresql://" + cluster().user() + "@/" + db + "?host=" + dir + "/nothing-here," +
                      cluster().host() + "&port=" + cluster().port() + "&target_session_attrs=read-write"));
  // The first host is a directory that this test never creates, so success means the sweep went on
  // to the second and accepted it as writable.
  auto hosts = sweep(dir + "/Hosts.toml");
  EXPECT_EQ(hosts.status, 0) << hosts.out << hosts.err;
  EXPECT_EQ(hosts.out, "");
}

// The timer runs on every host: two sweeps started together over many expired bans each
// exit 0 in silence, every ban is lifted exactly once (one unban action each), and the
// service answers agents throughout. A trigger holds the lifting transaction open for a
// second after its first lift, so the runs overlap each other and the agents' requests
// for certain, not only on a slow machine.
TEST(Sweep, RunsStartedTogetherLiftEachBanOnceAndNeverStopTheService) {
  constexpr int kBans = 3000;
  auto db = cluster().fresh_database(true);
  // Drops the final newline so that a result can be pasted into another statement, as the agent id
  // is, or compared with plain text.
  auto sql = [&](const std::string& q) {
    auto out = cluster().psql(db, q);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  Service svc("url = \"" + cluster().url(db) + "\", max_connections = 4");
  const Caller reporter{"CN=reporter,O=fleet", "192.0.2.1"};
  const Caller watcher{"CN=watcher,O=fleet", "192.0.2.2"};
  // These requests must come before the agent query below, which needs the reporter's row to exist
  // in this fresh database.
  ASSERT_EQ(http(svc.port(), "GET", "/changes", reporter).status, 200);
  ASSERT_EQ(http(svc.port(), "GET", "/changes", watcher).status, 200);
  const std::string agent = sql("select id from agent where subject_dn = 'CN=reporter,O=fleet'");
  // Each i gives its own address: 3000 becomes 10.0.11.184. The update has no where clause, so it
  // must run before any other ban is opened. The trigger's setting is local to the transaction:
  // the first lifted row finds it unset, sets it and sleeps, and the other 2999 rows pass straight
  // through.
  sql("select create_ban(('10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256))::inet, 'sshd', "
      "now(), now() + interval '1 day', " + agent + ", 'x', null) from generate_series(1, " +
      std::to_string(kBans) + ") i;"
      "update ban set expires_at = now() - interval '1 second';"
      "create function hold_sweep() returns trigger language plpgsql as $$ begin "
      "  if current_setting('test.held', true) is distinct from 'yes' then "
      "    perform set_config('test.held', 'yes', true); perform pg_sleep(1); "
      "  end if; return null; end $$;"
      "create trigger hold_sweep after update on ban for each row "
      "  when (new.lift_reason = 'expired') execute function hold_sweep();");
  // The agents' requests must not touch the expired bans' keys: a report on one of those
  // rightly waits for the lift in flight.
  const std::string dir = temp_dir();
  write_file(dir + "/App.toml", url_file(cluster().url(db)));
  // launch::async gives each sweep a thread at once; with the default policy it might not start
  // until get(). If an ASSERT returns early, the futures' destructors wait for their sweeps, and
  // dir, declared earlier, outlives them.
  auto start = [&] { return std::async(std::launch::async, [&] { return sweep(dir + "/App.toml"); }); };
  auto one = start();
  auto two = start();
  auto running = [](std::future<ProcessResult>& f) { return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int answered_while_running = 0;
  // Ends when both sweeps are done; the round count and the deadline bound the loop if one hangs.
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until && (running(one) || running(two)); ++i) {
    // Addresses repeat after 250 rounds, and a repeated report must still get 201. After 300
    // rounds there are 250 distinct networks, and the last check then wants 250 open bans and 250
    // in all.
    const std::string ip = "198.51.100." + std::to_string(i % 250 + 1);
    auto ban = http(svc.port(), "POST", "/ban-ip", reporter, "{\"destination_ip\":\"" + ip + "\",\"jail\":\"web\"}");
    EXPECT_EQ(ban.status, 201) << ban.body;
    auto listed = http(svc.port(), "GET", "/changes", watcher);
    EXPECT_EQ(listed.status, 200) << listed.body;
    // Asked again after both answers are in, so a round counts only if a sweep was still running
    // when the service had finished replying.
    if (running(one) || running(two)) ++answered_while_running;
  }
  // get() has no time limit of its own, so a sweep that takes too long is reported here first.
  ASSERT_EQ(one.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(two.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (auto* f : {&one, &two}) {
    auto r = f->get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_GT(answered_while_running, 0) << "the sweeps held their transaction for a second";
  // Expects "3000 3000 3000": every sshd ban has an unban_id, no two share one, and each was
  // lifted as expired.
  EXPECT_EQ(sql("select count(*) || ' ' || count(distinct unban_id) || ' ' || count(*) filter (where lift_reason = "
                "'expired') from ban where jail = 'sshd' and unban_id is not null"),
            std::to_string(kBans) + " " + std::to_string(kBans) + " " + std::to_string(kBans));
  EXPECT_EQ(sql("select count(*) from ban where jail = 'sshd' and unban_id is null"), "0");
  // The bans reported meanwhile were opened and left alone.
  EXPECT_EQ(sql("select count(*) filter (where unban_id is null) || ' ' || count(*) from ban where jail = 'web'"),
            sql("select count(distinct network) || ' ' || count(distinct network) from ban where jail = 'web'"));
}

}  // namespace
}  // namespace qv::test
