// The ban store against PostgreSQL: the schema's own routines end to end, and small
// substitute routines that each break the routine contract in one way. Every substitute
// first writes a line into a log table, so a failed operation shows whether anything of
// it was committed; a sequence (not transactional) counts the routine calls made.

#include "core/datetime.hpp"
#include "database/action.hpp"
#include "database/agent.hpp"
#include "pg/connection.hpp"
#include "pg/pool.hpp"
#include "pg_cluster.hpp"
#include "run_task.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <chrono>
#include <exception>
#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// All tests share this one server. They are kept apart by what they create on it: a database of
// its own for each test of the real schema, a schema of its own for each substitute case.
test::PgCluster& cluster() { return test::PgCluster::shared(); }

using test::net;
// Unwraps the parse result without a check, so it is meant for literals that are known to parse.
Timestamp at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Where a test works: a database, and a schema of it when the test has one of its own.
struct Place {
  std::string db;
  // Empty means the database's default search path is used, which is what the tests of the real
  // schema want.
  std::string schema;
  // The search path travels as a server option inside the connection URL, so the store's
  // unqualified routine names resolve to the case's own schema. With schema "case3" the suffix is
  // "&options=-c%20search_path%3Dcase3", which the server reads as "-c search_path=case3". The
  // blank and the equals sign must stay percent-encoded, and the leading "&" relies on the
  // cluster's URL already having a query part.
  std::string url() const {
    return cluster().url(db) + (schema.empty() ? "" : "&options=-c%20search_path%3D" + schema);
  }
};

// One io_context for the life of a connection (the connection is bound to it).
class Session {
 public:
  // Reads place_, not the parameter, which has been moved from by then. The open gets an absolute
  // deadline ten seconds from now, and a failure to connect surfaces at value() before any test
  // body uses the connection.
  explicit Session(Place place) : place_(std::move(place)) {
    conn_ = run(pg::Connection::open(place_.url(), pg::Clock::now() + 10s)).value();
  }

  // Drives one store coroutine to its end on the session's own io_context and returns its result,
  // so the tests can call asynchronous operations in straight-line code. Arguments captured or
  // passed by reference need to live only until this returns.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run_task(io_, std::move(task));
  }

  pg::Connection& conn() { return *conn_; }
  // Goes through psql rather than through conn_, so it sees only what the store has committed. The
  // search path has to be set here again because the option in url() reaches only the store's
  // connection. The answer keeps its final newline, which is why expectations end in "\n" or the
  // caller pops it.
  std::string sql(const std::string& text) const {
    return cluster().psql(place_.db, place_.schema.empty() ? text : "set search_path = " + place_.schema + "; " + text);
  }
  asio::io_context& io() { return io_; }

 private:
  Place place_;
  // Declared before conn_ so that it is destroyed after it: the connection is bound to this
  // context and must not outlive it.
  asio::io_context io_;
  std::unique_ptr<pg::Connection> conn_;
};

std::string feed(const std::vector<Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += " | ";
    out += std::to_string(a.id) + " " + a.action + " " + a.ip + " " + a.jail;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The statement texts

TEST(StoreStatements, TheSweepTextIsTheFixedOne) {
  EXPECT_EQ(create_unban_expired_sql, "select unban_id from create_unban_expired()");
  // The length counts the characters alone, with no terminator: 21 up to and including the blank
  // before the routine's name, and 22 for the name with its parentheses.
  EXPECT_EQ(create_unban_expired_sql.size(), 43u);
}

// ---------------------------------------------------------------------------------------
// The real schema

class StoreSchema : public ::testing::Test {
 protected:
  // Passing true asks for a database with the schema's own routines in it, where the substitute
  // cases pass false and bring theirs. GoogleTest builds the fixture anew for each test, so no
  // rows or agents carry over from one test to the next.
  StoreSchema() : s(Place{cluster().fresh_database(true), ""}) {}
  Session s;

  // The newest report was made at the instant its agent was last seen (one `now`).
  std::string report_time_matches_agent() {
    // Has to be asked right after the report and before the same agent makes another request,
    // since a later request can move last_seen while reported_at stays.
    return s.sql(
        "select r.reported_at = a.last_seen from report r join agent a on a.id = r.agent_id "
        "order by r.id desc limit 1");
  }
};

// One continuous story in which each part needs the ones before it: the ids of the two bans are
// later confirmed, listed and lifted, and what an agent is listed depends on what it confirmed
// earlier. The asserts, unlike the expects, guard values that later lines dereference.
TEST_F(StoreSchema, BanListConfirmUnbanRoundTrip) {
  auto& c = s.conn();
  // A reports two bans: one with everything, one with nothing optional.
  AddRequest first{net("192.0.2.7"), "sshd", std::nullopt, "brute force", ClientVersion{1, 4, 0}};
  // The answer has two layers: the outer one holds an error or a value, and the value is itself
  // optional because the routine may return no row. Both are asserted before **b1 is used.
  auto b1 = s.run(record_ban(c, "CN=a", "192.0.2.1", first));
  ASSERT_TRUE(b1) << b1.error().text();
  ASSERT_TRUE(b1->has_value());
  EXPECT_EQ(report_time_matches_agent(), "t\n");

  // The six fractional digits are the full precision of a timestamptz, so the equality test in SQL
  // further down fails if the expiry is rounded or cut anywhere on its way.
  AddRequest second{net("2001:db8::/32"), "nginx", at("2100-01-02T03:04:05.123456Z"), std::nullopt, std::nullopt};
  auto b2 = s.run(record_ban(c, "CN=a", "192.0.2.1", second));
  ASSERT_TRUE(b2) << b2.error().text();
  ASSERT_TRUE(b2->has_value());
  EXPECT_EQ(report_time_matches_agent(), "t\n");

  // The second request carried no version, yet 1.4.0 is still there and there is still one row: a
  // missing version leaves the stored one alone, and the same subject reuses its agent.
  EXPECT_EQ(s.sql("select subject_dn, address, version_major, version_minor, version_patch from agent"),
            "CN=a|192.0.2.1|1|4|0\n");
  // The first ban has no expiry, so its comparison yields NULL and coalesce turns that into "f";
  // the second gives "t". A missing description prints as "-" in the same way, which keeps NULL
  // apart from an empty text.
  EXPECT_EQ(s.sql("select b.id, b.network, b.jail, coalesce(b.expires_at = '2100-01-02 03:04:05.123456+00', false), "
                  "r.address, coalesce(r.description, '-') "
                  "from ban b join report r on r.ban_id = b.id order by b.id"),
            std::to_string(**b1) + "|192.0.2.7|sshd|f|192.0.2.1|brute force\n" + std::to_string(**b2) +
                "|2001:db8::/32|nginx|t|192.0.2.1|-\n");

  // B (behind a proxy chain, the whole header text its address) gets both, confirms them.
  const std::string chain = "198.51.100.2, 10.0.0.1";
  auto l1 = s.run(list_agent_changes(c, std::nullopt, "CN=b", chain));
  ASSERT_TRUE(l1) << l1.error().text();
  // A first listing gives an agent the bans another agent reported, lowest id first. Listing alone
  // confirms nothing.
  EXPECT_EQ(feed(*l1), std::to_string(**b1) + " ban 192.0.2.7 sshd | " + std::to_string(**b2) +
                           " ban 2001:db8::/32 nginx");
  EXPECT_EQ(s.sql("select address, version_major is null from agent where subject_dn = 'CN=b'"), chain + "|t\n");

  // This call carries a version where B's listing had none, so the row read below also shows that
  // a version is filled in once an agent sends one.
  auto confirmed = s.run(confirm_agent_actions(c, ClientVersion{2, 0, 1}, "CN=b", chain, {**b1, **b2}));
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  // Equality of the two times shows that the registration and the confirming procedure were given
  // the same instant; two separate clock readings would almost surely differ.
  EXPECT_EQ(s.sql("select last_confirm_at = last_seen, version_major, version_minor, version_patch "
                  "from agent where subject_dn = 'CN=b'"),
            "t|2|0|1\n");
  auto l2 = s.run(list_agent_changes(c, std::nullopt, "CN=b", chain));
  ASSERT_TRUE(l2) << l2.error().text();
  EXPECT_TRUE(l2->empty()) << feed(*l2);

  // A lifts the first ban, which it opened: both are told (A's host may hold it in
  // another jail than the one it unbanned).
  auto u = s.run(record_unban(c, "CN=a", "192.0.2.1", RemoveRequest{net("192.0.2.7"), std::nullopt}));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(report_time_matches_agent(), "t\n");
  // The id of the lifting action is read from the ban's row, because record_unban's answer is only
  // tested for success here. The newline psql adds is popped so the id can be joined into the
  // expected feed lines.
  std::string unban_id = s.sql("select unban_id from ban where network = '192.0.2.7'");
  unban_id.pop_back();
  auto l3 = s.run(list_agent_changes(c, std::nullopt, "CN=b", chain));
  ASSERT_TRUE(l3) << l3.error().text();
  // The request named only the network, so the jail in this line comes from the ban that was
  // lifted.
  EXPECT_EQ(feed(*l3), unban_id + " unban 192.0.2.7 sshd");
  auto l4 = s.run(list_agent_changes(c, std::nullopt, "CN=a", "192.0.2.1"));
  ASSERT_TRUE(l4) << l4.error().text();
  EXPECT_EQ(feed(*l4), unban_id + " unban 192.0.2.7 sshd");

  // An empty confirmation still registers the agent and calls the procedure.
  auto none = s.run(confirm_agent_actions(c, std::nullopt, "no cert", "203.0.113.9", {}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(s.sql("select address, last_confirm_at = last_seen from agent where subject_dn = 'no cert'"),
            "203.0.113.9|t\n");

  // A newcomer that waits: its first listing (nothing to confirm yet) is its full sync,
  // the second confirms what the first sent, which is then not listed back.
  const std::vector<std::int64_t> nothing, sent{**b2};
  // The last argument is a pointer: left out, nothing is confirmed, while a pointer to an empty
  // list still takes the confirming way with no ids. This call tests the latter.
  auto w1 = s.run(list_agent_changes_of(c, std::nullopt, "CN=w", "192.0.2.3", &nothing));
  ASSERT_TRUE(w1) << w1.error().text();
  // The first ban was lifted before this agent appeared, so it hears of neither the ban nor the
  // unban and gets only the second one.
  EXPECT_EQ(feed(w1->actions), std::to_string(**b2) + " ban 2001:db8::/32 nginx");
  EXPECT_EQ(s.sql("select id from agent where subject_dn = 'CN=w'"), std::to_string(w1->agent) + "\n");
  // The answer must be empty in this very call, which shows that the confirmation takes effect
  // before the listing is made, not only for the next request.
  auto w2 = s.run(list_agent_changes_of(c, std::nullopt, "CN=w", "192.0.2.3", &sent));
  ASSERT_TRUE(w2) << w2.error().text();
  EXPECT_EQ(w2->agent, w1->agent);
  EXPECT_TRUE(w2->actions.empty()) << feed(w2->actions);
  EXPECT_EQ(s.sql("select last_confirm_at = last_seen from agent where subject_dn = 'CN=w'"), "t\n");
}

// Runs every operation once and then every one again on the same connection, comparing the
// connection's counters around each call. The first pass fills the set of prepared and checked
// statements that the second depends on, so the passes can't be swapped or split over two
// sessions.
TEST_F(StoreSchema, OneRoundTripPerOperationOnceCheckedAndStatementsPreparedOnce) {
  auto& c = s.conn();
  struct Op {
    const char* name;
    std::function<bool(Session&, bool)> run;  // second: vary the optional values
  };
  std::vector<Op> ops{
      {"record_ban",
       [](Session& s, bool second) {
         // The first call leaves the optional values NULL and the second fills them in. Both must
         // fit the same prepared statement, so the parameter types may not depend on whether a
         // value is present.
         AddRequest r{net("192.0.2.9"), "sshd", std::nullopt, std::nullopt, std::nullopt};
         if (second) {
           r.expire_time = at("2100-01-01T00:00:00Z");
           r.description = "again";
           r.version = ClientVersion{1, 0, 0};
         }
         return bool(s.run(record_ban(s.conn(), "CN=a", "192.0.2.1", r)));
       }},
      {"record_unban",
       [](Session& s, bool) {
         return bool(s.run(record_unban(s.conn(), "CN=a", "192.0.2.1", RemoveRequest{net("192.0.2.9"), std::nullopt})));
       }},
      {"list_agent_changes",
       [](Session& s, bool second) {
         auto v = second ? std::optional(ClientVersion{1, 0, 0}) : std::nullopt;
         return bool(s.run(list_agent_changes(s.conn(), v, "CN=b", "192.0.2.2")));
       }},
      {"confirm_agent_actions",
       [](Session& s, bool second) {
         std::vector<std::int64_t> ids;
         // The list grows from empty to three ids with a repeat. The ids travel as one array
         // parameter, so their number must not lead to another statement text.
         if (second) ids = {1, 2, 2};
         return bool(s.run(confirm_agent_actions(s.conn(), std::nullopt, "CN=b", "192.0.2.2", ids)));
       }},
      {"list_agent_changes_of, confirming",
       [](Session& s, bool second) {
         std::vector<std::int64_t> ids;
         if (second) ids = {1, 2};
         return bool(s.run(list_agent_changes_of(s.conn(), std::nullopt, "CN=c", "192.0.2.3", &ids)));
       }},
  };
  // Read only in the second pass, after the first has set it, so the initial zero is never
  // compared with anything.
  std::uint64_t prepared_after_first_pass = 0;
  for (bool second : {false, true}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + (second ? " (second call)" : " (first call)"));
      const auto before = c.stats();
      // Each lambda reduces its result to success or failure. A failed operation ends the test
      // here, since the round trips of a failure say nothing about the rule being checked.
      ASSERT_TRUE(op.run(s, second));
      // First: [BEGIN + the registration and the routine in one statement], [COMMIT] once
      // its rows are checked. Then: [BEGIN + the statement + COMMIT].
      EXPECT_EQ(c.stats().round_trips - before.round_trips, second ? 1u : 2u);
      if (second) {
        // Compared with the count from the end of the whole first pass, so a statement prepared
        // late by any one operation shows up at that operation, named by the trace.
        EXPECT_EQ(c.stats().prepares, prepared_after_first_pass);
      }
    }
    prepared_after_first_pass = c.stats().prepares;
  }
  // The sweep: [BEGIN + statement], [COMMIT]; prepared once too.
  for (int i = 0; i < 2; ++i) {
    // Unlike the operations above, the sweep keeps its separate commit on a repeated run, so both
    // rounds expect two trips. Only the number of prepared statements must stand still.
    const auto before = c.stats();
    ASSERT_TRUE(s.run(sweep_expired_bans(c)));
    EXPECT_EQ(c.stats().round_trips - before.round_trips, 2u);
    if (i == 1) {
      EXPECT_EQ(c.stats().prepares, before.prepares);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Seeded: random requests of a small fleet, each made through the store (the registration
// and the routine in one statement) on one database and, on another, as separate
// statements on one transaction (BEGIN, the registration, the routine with the id it
// returned, COMMIT). Every answer and, at the end, every ban and agent position must be
// the same. The seed is printed on failure and taken back from QV_STORE_SEED.

class SeparateStatements {
 public:
  // Keeps a reference only, so the session must outlive this object.
  explicit SeparateStatements(Session& s) : s_(s) {}

  // The lambda may capture the request by reference because run() does not return before the
  // transaction has ended.
  pg::result<std::optional<std::int64_t>> ban(const std::string& dn, const AddRequest& r) {
    return s_.run(in_transaction<std::optional<std::int64_t>>(dn, [&](pg::Transaction& tx, std::int64_t agent, Timestamp now)
                                                                  -> asio::awaitable<pg::result<std::optional<std::int64_t>>> {
      QV_CO_TRY(auto rows, co_await tx.query("select * from create_ban($1, $2, $3, $4, $5, $6, $7)", r.destination_ip,
                                             r.jail, now, r.expire_time, agent, kAddress, r.description));
      // No row is a valid answer and stays nullopt rather than becoming an error. Of several rows
      // only the first is read, which is how the store treats create_ban too.
      std::optional<std::int64_t> id;
      if (!rows.empty()) {
        QV_CO_TRY(id, rows[0].get<std::int64_t>(0));
      }
      co_return id;
    }));
  }
  pg::result<std::string> unban(const std::string& dn, const IpNetwork& network) {
    return s_.run(in_transaction<std::string>(dn, [&](pg::Transaction& tx, std::int64_t agent, Timestamp now)
                                                  -> asio::awaitable<pg::result<std::string>> {
      QV_CO_TRY(auto rows, co_await tx.query("select unban_id from create_unban($1, $2, $3, $4)", network, now, agent,
                                             kAddress));
      // Gives the number of ids returned. The comparison in the test looks only at whether this
      // succeeded, since the store's own call has no such count to hold against it.
      co_return std::to_string(rows.size());
    }));
  }
  // Confirms `ids` first when given, then lists.
  pg::result<std::string> list(const std::string& dn, const std::optional<std::vector<std::int64_t>>& ids) {
    return s_.run(in_transaction<std::string>(dn, [&](pg::Transaction& tx, std::int64_t agent, Timestamp now)
                                                  -> asio::awaitable<pg::result<std::string>> {
      // Tests whether a list was given, not whether it has entries: an empty list still calls the
      // procedure, which matches passing the store a pointer to an empty vector.
      if (ids) QV_CO_CHECK(co_await tx.execute("CALL confirm_actions($1, $2, $3)", agent, *ids, now));
      QV_CO_TRY(auto rows, co_await tx.query("select * from list_changes_for_agent($1)", agent));
      QV_CO_TRY(auto decoded, rows.decode<std::int64_t, std::string, IpNetwork, std::string>());
      // The rows are turned into the store's Action type so that feed() renders both sides and a
      // difference can only come from the data.
      std::vector<Action> out;
      for (auto& [id, action, network, jail] : decoded) out.push_back(Action{id, action, network.to_string(), jail});
      co_return feed(out);
    }));
  }
  // The fixed text "done" is what the test also writes for a successful store call, so the two
  // strings compare equal exactly when both sides succeed.
  pg::result<std::string> confirm(const std::string& dn, const std::vector<std::int64_t>& ids) {
    return s_.run(in_transaction<std::string>(dn, [&](pg::Transaction& tx, std::int64_t agent, Timestamp now)
                                                  -> asio::awaitable<pg::result<std::string>> {
      QV_CO_CHECK(co_await tx.execute("CALL confirm_actions($1, $2, $3)", agent, ids, now));
      co_return std::string("done");
    }));
  }

  // Both sides report from this one address, so it can't be the cause of a difference between the
  // databases.
  static constexpr std::string_view kAddress = "192.0.2.250";

 private:
  // Registers the agent and then runs the routine with the returned id, all in one transaction.
  // The subject and the routine are taken by value, so the coroutine's frame owns the callable for
  // as long as the inner coroutine runs and uses its captures.
  template <class T, class F>
  asio::awaitable<pg::result<T>> in_transaction(std::string dn, F routine) {
    QV_CO_TRY(auto tx, s_.conn().begin());
    // Taken once and handed to both the registration and the routine, because the store also gives
    // one instant to a whole operation.
    const Timestamp now = current_time();
    // A typed empty integer, so the three version parameters are sent as NULL integers. It matches
    // the store calls in the model test, none of which gives a version.
    const std::optional<std::int32_t> none;
    QV_CO_TRY(auto rows, co_await tx.query("select create_or_update_agent($1, $2, $3, $4, $5, $6)", dn, kAddress,
                                           now, none, none, none));
    // Anything but exactly one row is an error here, before any routine is called with a doubtful
    // id.
    QV_CO_TRY(pg::Row agent, rows.single());
    QV_CO_TRY(std::int64_t id, agent.get<std::int64_t>(0));
    // An error from the routine leaves the coroutine at this point, so the commit below is never
    // reached and the registration is not kept either.
    QV_CO_TRY(auto value, co_await routine(tx, id, now));
    QV_CO_CHECK(co_await tx.commit());
    co_return value;
  }
  Session& s_;
};

TEST(StoreModel, OneStatementAnswersAsSeparateStatements) {
  const char* fixed = std::getenv("QV_STORE_SEED");
  // An unset and an empty variable both mean a random seed. Other text must begin with a number,
  // since std::stoull throws otherwise.
  const std::uint64_t seed = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  std::mt19937_64 rng(seed);
  // Gives a number from 0 to n - 1; n must be positive. A plain remainder is used with mt19937_64,
  // whose output the standard fixes, so a seed replays the same steps with any standard library,
  // which the library's distributions do not promise.
  auto pick = [&](int n) { return int(rng() % std::uint64_t(n)); };
  // Both databases start out equal and receive the same steps in the same order. That is what lets
  // the test compare raw ids, which would drift apart if one side made an extra insert.
  Session one(Place{cluster().fresh_database(true), ""});
  Session two(Place{cluster().fresh_database(true), ""});
  SeparateStatements separate(two);
  const std::string address(SeparateStatements::kAddress);

  // What each agent was last sent (the ids it may confirm); agents join as they first ask.
  std::map<std::string, std::vector<std::int64_t>> sent;
  auto listed_ids = [](const std::vector<Action>& actions) {
    std::vector<std::int64_t> ids;
    for (const auto& a : actions) ids.push_back(a.id);
    return ids;
  };
  // A log of every step so far, added to the failure message because a wrong answer often has its
  // cause many steps earlier.
  std::string trail;
  for (int step = 0; step < 150; ++step) {
    // The first 30 steps use only h0 to h2; from then on h3 to h5 can appear as well. Those
    // latecomers meet a database that already has a history of bans and unbans, which takes them
    // through the newcomer's first listing.
    const std::string dn = "CN=h" + std::to_string(pick(step < 30 ? 3 : 6));
    // Only five addresses, .1 to .5, so that repeated bans of one address, unbans of standing bans
    // and unbans of nothing all come up often within 150 steps.
    const IpNetwork network = net("198.51.100." + std::to_string(1 + pick(5)));
    std::vector<std::int64_t> confirm;
    // Keeps each id with a chance of two in three, so confirmations are often partial and leave
    // gaps. An agent seen for the first time gets an empty entry here. The drawing happens
    // whatever operation follows, so the sequence of random numbers stays the same for a given
    // seed.
    for (auto id : sent[dn]) {
      if (pick(3) != 0) confirm.push_back(id);
    }
    std::string what, got, want;
    switch (pick(5)) {
      case 0: {
        AddRequest r{network, pick(2) ? "sshd" : "nginx", std::nullopt, std::nullopt, std::nullopt};
        what = "ban " + r.destination_ip.to_string() + " " + r.jail;
        auto a = one.run(record_ban(one.conn(), dn, address, r));
        auto b = separate.ban(dn, r);
        // Three outcomes are kept apart: an id, no row, and the error's text. If both sides fail,
        // they still have to fail with the same message.
        got = a ? (*a ? std::to_string(**a) : "none") : a.error().text();
        want = b ? (*b ? std::to_string(**b) : "none") : b.error().text();
        break;
      }
      case 1: {
        what = "unban " + network.to_string();
        auto a = one.run(record_unban(one.conn(), dn, address, RemoveRequest{network, std::nullopt}));
        auto b = separate.unban(dn, network);
        // Only success or failure can be compared at this point. Whether the right bans were
        // lifted shows in the later listings and in the final look at the tables.
        got = a ? "done" : a.error().text();
        want = b ? "done" : b.error().text();
        break;
      }
      case 2: {
        what = "list";
        auto a = one.run(list_agent_changes_of(one.conn(), std::nullopt, dn, address));
        auto b = separate.list(dn, std::nullopt);
        // Remembers the store's answer alone. One list is enough for both sides, because the
        // assertion at the end of the step stops the run if the other side listed anything else.
        if (a) sent[dn] = listed_ids(a->actions);
        got = a ? feed(a->actions) : a.error().text();
        want = b ? *b : b.error().text();
        break;
      }
      case 3: {
        // The remembered ids are not cleared after a confirmation, so until the next listing the
        // same ids can be confirmed again, and repeats are covered as well.
        what = "confirm " + std::to_string(confirm.size());
        auto a = one.run(confirm_agent_actions(one.conn(), std::nullopt, dn, address, confirm));
        auto b = separate.confirm(dn, confirm);
        got = a ? "done" : a.error().text();
        want = b ? *b : b.error().text();
        break;
      }
      default: {
        what = "confirm " + std::to_string(confirm.size()) + " and list";
        auto a = one.run(list_agent_changes_of(one.conn(), std::nullopt, dn, address, &confirm));
        auto b = separate.list(dn, confirm);
        if (a) sent[dn] = listed_ids(a->actions);
        got = a ? feed(a->actions) : a.error().text();
        want = b ? *b : b.error().text();
        break;
      }
    }
    // Added before the comparison, so that the failing step itself is the last line of the printed
    // log.
    trail += std::to_string(step) + " " + dn + " " + what + ": " + got + "\n";
    // Stops at the first difference: after it the two databases have diverged, and later
    // mismatches would only be its consequences.
    ASSERT_EQ(got, want) << "seed " << seed << " (replay: QV_STORE_SEED=" << seed << "), step " << step << "\n"
                         << trail;
  }
  const std::string bans = "select id, network, jail, unban_id from ban order by id";
  // Times are left out, since each side reads its own clock. Of last_confirm_at only whether it
  // was ever set is compared; the cursor and sync positions have to match exactly.
  const std::string agents =
      "select id, subject_dn, cursor_id, sync_from, sync_to, last_confirm_at is null from agent order by id";
  const std::string beliefs = "select agent_id, ban_id, held from agent_ban order by 1, 2";
  for (const auto& sql : {bans, agents, beliefs}) {
    EXPECT_EQ(one.sql(sql), two.sql(sql)) << "seed " << seed << " (replay: QV_STORE_SEED=" << seed << ")\n" << trail;
  }
}

// ---------------------------------------------------------------------------------------
// Substitute routines

// Every routine notes its call (what it was given, and its time argument) in `calls`.
const char* const kLogTable = R"sql(
create sequence calls_seq;
create table calls (n bigint primary key, what text not null, at timestamptz);
create function note(p_what text, p_at timestamptz) returns void language sql
  as $$ insert into calls values (nextval('calls_seq'), p_what, p_at) $$;
-- The schema's refusal of a request's row and function form of confirm_actions, as the
-- schema defines them.
create function refuse_request_row(p_message text) returns boolean language plpgsql volatile
as $$ begin raise exception using message = p_message, errcode = 'QV001'; end $$;
create function agent_confirm(p_agent bigint, p_ids bigint[], p_confirmed_at timestamptz) returns void
language plpgsql as $$ begin call confirm_actions(p_agent, p_ids, p_confirmed_at); end $$;
)sql";

// The well-behaved substitutes, by routine.
const std::map<std::string, std::string>& good_routines() {
  // The keys are the names replaced_name() searches for and substitute_schema() overwrites. The
  // returned ids are all different (42 the agent, 7 a ban, 8 and 9 unbans, 5 a listed action, 3 an
  // expired ban), so a value in a result or a log line shows which routine it came from. For
  // example, "list 42" proves that the registration's id was passed on.
  static const std::map<std::string, std::string> routines{
      {"create_or_update_agent", R"sql(
create function create_or_update_agent(p_dn text, p_addr text, p_seen timestamptz,
                                       p_major int, p_minor int, p_patch int) returns bigint
language plpgsql as $$ begin
  perform note(format('agent %s / %s / %s', p_dn, p_addr,
                      coalesce(p_major || '.' || p_minor || '.' || p_patch, 'no version')), p_seen);
  return 42;
end $$;)sql"},
      {"create_ban", R"sql(
create function create_ban(p_net inet, p_jail text, p_at timestamptz, p_exp timestamptz,
                           p_agent bigint, p_addr text, p_descr text) returns table (ban_id bigint)
language plpgsql as $$ begin
  perform note(format('ban %s %s %s %s / %s / %s', p_net, p_jail, coalesce(p_exp::text, 'no expiry'),
                      p_agent, p_addr, coalesce(p_descr, 'no description')), p_at);
  return query select 7::bigint;
end $$;)sql"},
      {"create_unban", R"sql(
create function create_unban(p_net inet, p_at timestamptz, p_agent bigint, p_addr text)
returns table (unban_id bigint)
language plpgsql as $$ begin
  perform note(format('unban %s %s / %s', p_net, p_agent, p_addr), p_at);
  return query select x from unnest(array[8, 9]::bigint[]) x;
end $$;)sql"},
      {"list_changes_for_agent", R"sql(
create function list_changes_for_agent(p_agent bigint)
returns table (id bigint, action text, ip inet, jail text)
language plpgsql as $$ begin
  perform note(format('list %s', p_agent), null);
  return query select 5::bigint, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text;
end $$;)sql"},
      {"confirm_actions", R"sql(
create procedure confirm_actions(p_agent bigint, p_ids bigint[], p_at timestamptz)
language plpgsql as $$ begin
  perform note(format('confirm %s %s', p_agent, coalesce(p_ids::text, 'NULL')), p_at);
end $$;)sql"},
      {"create_unban_expired", R"sql(
create function create_unban_expired() returns table (unban_id bigint)
language plpgsql as $$ begin
  perform note('expired', null);
  return query select 3::bigint;
end $$;)sql"},
  };
  return routines;
}

// One entry per store call that perform() can make; confirm_list is the single call that confirms
// ids and then lists.
enum class Op { ban, unban, list, confirm, confirm_list, sweep };

// Runs one operation with fixed inputs; its value as text.
pg::result<std::string> perform(Session& s, Op op) {
  auto& c = s.conn();
  // The expected log lines hold this text and the subject "CN=x" literally, through kAgentLine and
  // the case table, so they have to change together.
  const std::string chain = "192.0.2.1, 10.0.0.1";
  switch (op) {
    case Op::ban: {
      AddRequest r{net("192.0.2.0/24"), "sshd", at("2100-01-02T03:04:05Z"), "why", ClientVersion{1, 4, 0}};
      auto v = s.run(record_ban(c, "CN=x", chain, r));
      if (!v) return v.error();
      // Uses a word for the missing id, so that a successful call without a row can't be mistaken
      // for one that returned an id or failed.
      return *v ? std::to_string(**v) : std::string("no value");
    }
    case Op::unban: {
      auto v = s.run(record_unban(c, "CN=x", chain, RemoveRequest{net("2001:db8::1"), std::nullopt}));
      if (!v) return v.error();
      return std::string("done");
    }
    case Op::list: {
      auto v = s.run(list_agent_changes(c, std::nullopt, "CN=x", chain));
      if (!v) return v.error();
      return feed(*v);
    }
    case Op::confirm: {
      // The ids are unsorted, repeated and partly negative on purpose: the log must show {3,-1,3},
      // so the store may neither sort, filter nor deduplicate them. Version 0.0.0 likewise has to
      // arrive as "0.0.0" and not be taken for a missing version.
      auto v = s.run(confirm_agent_actions(c, ClientVersion{0, 0, 0}, "CN=x", chain, {3, -1, 3}));
      if (!v) return v.error();
      return std::string("done");
    }
    case Op::confirm_list: {
      const std::vector<std::int64_t> ids{4, 5};
      auto v = s.run(list_agent_changes_of(c, std::nullopt, "CN=x", chain, &ids));
      if (!v) return v.error();
      return std::to_string(v->agent) + ": " + feed(v->actions);
    }
    case Op::sweep: {
      auto v = s.run(sweep_expired_bans(c));
      if (!v) return v.error();
      return std::string("done");
    }
  }
  // Reached only with a value outside the enumeration. The kind differs from those the failing
  // cases expect, which are decode and server, so such a mistake can't pass as an expected
  // failure.
  return pg::Error(pg::ErrorKind::connection, "unknown operation");
}

// A row of the test table. The type of the fourth constructor argument decides what is expected: a
// text means success with that value, an error kind means failure.
struct Case {
  // An operation that succeeds with `value` and commits the log lines `committed`
  // (one per call, joined by " ; ").
  Case(const char* n, Op o, std::vector<std::string> r, std::string v, std::string c, int calls_made = 2)
      : name(n), op(o), replace(std::move(r)), value(std::move(v)), committed(std::move(c)), calls(calls_made) {}
  // An operation that fails with an error of kind `k` whose text holds `has`.
  Case(const char* n, Op o, std::vector<std::string> r, pg::ErrorKind k, std::string has, int calls_made = 2)
      : name(n), op(o), replace(std::move(r)), kind(k), error_has(std::move(has)), calls(calls_made) {}

  const char* name;
  Op op;
  std::vector<std::string> replace;  // substitute definitions in place of the good ones
  // Whether this is set decides between success and failure, not what it holds: the case "list no
  // row" expects success with an empty text.
  std::optional<std::string> value;
  // Stays empty for failing cases, which stands for the rule that a failed operation commits
  // nothing, not even the agent's registration.
  std::string committed;
  // Read only when value is unset; the failing constructor then always sets it.
  pg::ErrorKind kind = pg::ErrorKind::connection;
  std::string error_has;
  // Two is the usual count, the registration and one routine. Confirming and listing makes three,
  // the sweep registers no agent and makes one, and a statement the server rejects before running
  // makes none.
  int calls = 2;  // routine calls made, the agent's included
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A case's name as a test name.
std::string test_name(const char* name) {
  // GoogleTest accepts only letters, digits and underscores in parameter names, so "ban no row"
  // becomes "ban_no_row". The names must also be unique, so two cases may not differ in
  // punctuation alone. The cast is needed because std::isalnum is undefined for negative char
  // values.
  std::string out;
  for (char ch : std::string(name)) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// Looks for the name between a blank and an opening parenthesis, so "create_unban" is not found
// inside "create_unban_expired(". The whole text is searched, bodies included, and the first match
// in alphabetical order wins, so a substitute must not call another of the routines in that form.
// Empty means the text defines something else, such as a trigger.
std::string replaced_name(const std::string& sql) {
  for (const auto& [name, _] : good_routines()) {
    if (sql.find(" " + name + "(") != std::string::npos) return name;
  }
  return {};
}

// A substitute for one of the routines: its parameters as the store passes them, the
// result `returns`, a note of the call, then `body`.
std::string substitute(const std::string& routine, const std::string& returns, const std::string& body) {
  // For each routine its parameter list and the note it makes, with the letter of its time
  // argument, or null where it takes none. confirm_actions is not in the table, because it is a
  // procedure and needs another create statement; its cases write theirs out, and at() would throw
  // for it.
  static const std::map<std::string, std::pair<std::string, std::string>> shapes{
      {"create_or_update_agent", {"a text, b text, c timestamptz, d int, e int, f int", "note('agent', c)"}},
      {"create_ban", {"a inet, b text, c timestamptz, d timestamptz, e bigint, f text, g text", "note('ban', c)"}},
      {"create_unban", {"a inet, b timestamptz, c bigint, d text", "note('unban', b)"}},
      {"list_changes_for_agent", {"a bigint", "note('list', null)"}},
      {"create_unban_expired", {"", "note('expired', null)"}},
  };
  const auto& [params, note] = shapes.at(routine);
  // The note comes before the body, so a routine that raises has still advanced the sequence and
  // is counted. An empty body returns no row from a set-returning function: for create_ban the
  // text ends in "begin perform note('ban', c); end $$;".
  return "create function " + routine + "(" + params + ") returns " + returns +
         " language plpgsql as $$ begin perform " + note + "; " + body + (body.empty() ? "" : " ") + "end $$;";
}

// Ends before the version, which each case adds itself: "1.4.0", "0.0.0" or "no version".
const std::string kAgentLine = "agent CN=x / 192.0.2.1, 10.0.0.1 / ";

// The table of first-run cases, grouped by the routine being replaced. A replaced routine logs
// only its short name, such as "ban", while the well-behaved ones log all their arguments.
// Expected lines therefore mix the full agent line with a short one. Keep the names unique, since
// they become test names.
const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      // The well-behaved routines: parameters reach them in order, with their values.
      {"ban", Op::ban, {}, "7",
       kAgentLine + "1.4.0 ; ban 192.0.2.0/24 sshd 2100-01-02 03:04:05+00 42 / 192.0.2.1, 10.0.0.1 / why"},
      {"unban", Op::unban, {}, "done", kAgentLine + "no version ; unban 2001:db8::1 42 / 192.0.2.1, 10.0.0.1"},
      {"list", Op::list, {}, "5 ban 192.0.2.7 sshd", kAgentLine + "no version ; list 42"},
      {"confirm", Op::confirm, {}, "done", kAgentLine + "0.0.0 ; confirm 42 {3,-1,3}"},
      {"confirm and list", Op::confirm_list, {}, "42: 5 ban 192.0.2.7 sshd",
       kAgentLine + "no version ; confirm 42 {4,5} ; list 42", 3},
      {"sweep", Op::sweep, {}, "done", "expired", 1},

      // The agent registry. A registration of no row, several rows or a NULL id is refused
      // by the statement and runs no routine; an id of another type is found in the rows,
      // after the routine ran in the same statement (nothing of it committed).
      {"agent id as integer", Op::ban,
       {substitute("create_or_update_agent", "int", "return 42;")},
       pg::ErrorKind::decode, "expected bigint, found integer"},
      {"agent id NULL", Op::list,
       {substitute("create_or_update_agent", "bigint", "return null;")},
       pg::ErrorKind::decode, "create_or_update_agent returned a NULL id", 1},
      {"agent no row", Op::unban,
       {substitute("create_or_update_agent", "setof bigint", "")},
       pg::ErrorKind::decode, "create_or_update_agent returned 0 rows, expected one", 1},
      {"agent several rows", Op::confirm,
       {substitute("create_or_update_agent", "setof bigint", "return next 42; return next 43;")},
       pg::ErrorKind::decode, "returned 2 rows, expected one", 1},
      {"agent raises", Op::ban,
       {substitute("create_or_update_agent", "bigint", "raise exception 'agent refused';")},
       pg::ErrorKind::server, "error returned from database: agent refused", 1},

      // create_ban.
      {"ban NULL", Op::ban,
       {substitute("create_ban", "table (ban_id bigint)", "return query select null::bigint;")},
       pg::ErrorKind::decode, "create_ban returned a NULL ban_id"},
      {"ban id as integer", Op::ban,
       {substitute("create_ban", "table (ban_id int)", "return query select 7;")},
       pg::ErrorKind::decode, "expected bigint, found integer"},
      {"ban first column not bigint", Op::ban,
       {substitute("create_ban", "table (remark text, ban_id bigint)", "return query select 'x'::text, 7::bigint;")},
       pg::ErrorKind::decode, "expected bigint, found text"},
      {"ban no row", Op::ban,
       {substitute("create_ban", "table (ban_id bigint)", "")},
       "no value", kAgentLine + "1.4.0 ; ban"},
      {"ban several rows, the first used", Op::ban,
       {substitute("create_ban", "table (ban_id bigint, remark text)",
                   "return query values (11::bigint, 'a'), (null, 'b'), (13, 'c');")},
       "11", kAgentLine + "1.4.0 ; ban"},
      {"ban raises", Op::ban,
       {substitute("create_ban", "table (ban_id bigint)", "raise exception 'no bans today';")},
       pg::ErrorKind::server, "error returned from database: no bans today"},
      {"ban commit fails", Op::ban,
       {"create function refuse() returns trigger language plpgsql as $$ begin "
        "raise exception 'refused at commit'; end $$;",
        "create constraint trigger refuse_bans after insert on calls deferrable initially deferred "
        "for each row when (new.what like 'ban%') execute function refuse();"},
       pg::ErrorKind::server, "refused at commit"},

      // create_unban.
      {"unban NULL id in a later row", Op::unban,
       {substitute("create_unban", "table (unban_id bigint)", "return query values (8::bigint), (null);")},
       pg::ErrorKind::decode, "create_unban returned a NULL unban_id"},
      {"unban id as integer", Op::unban,
       {substitute("create_unban", "table (unban_id int)", "return query select 8;")},
       pg::ErrorKind::decode, "expected bigint, found integer"},
      {"unban no row", Op::unban,
       {substitute("create_unban", "table (unban_id bigint)", "")},
       "done", kAgentLine + "no version ; unban"},

      // list_changes_for_agent.
      {"list NULL jail in a later row", Op::list,
       {substitute("list_changes_for_agent", "table (id bigint, action text, ip inet, jail text)",
                   "return query values (5::bigint, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text), (6, 'ban', "
                   "'192.0.2.8', null);")},
       pg::ErrorKind::decode, "list_changes_for_agent returned an action with a NULL id, action, ip or jail"},
      {"list id as integer", Op::list,
       {substitute("list_changes_for_agent", "table (id int, action text, ip inet, jail text)",
                   "return query select 5, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text;")},
       pg::ErrorKind::decode, "expected bigint, found integer"},
      {"list id as integer, nothing listed", Op::list,
       {substitute("list_changes_for_agent", "table (id int, action text, ip inet, jail text)", "")},
       pg::ErrorKind::decode, "expected bigint, found integer"},
      // The statement names the columns it checks: the server refuses it without one.
      {"list without jail", Op::list,
       {substitute("list_changes_for_agent", "table (id bigint, action text, ip inet)",
                   "return query select 5::bigint, 'ban'::text, '192.0.2.7'::inet;")},
       pg::ErrorKind::server, "column l.jail does not exist", 0},
      {"list ip as text", Op::list,
       {substitute("list_changes_for_agent", "table (id bigint, action text, ip text, jail text)",
                   "return query select 5::bigint, 'ban'::text, '192.0.2.7'::text, 'sshd'::text;")},
       pg::ErrorKind::decode, "found text"},
      {"list extra and reordered columns, the routine's order kept", Op::list,
       {substitute("list_changes_for_agent", "table (remark text, jail text, ip inet, action text, id bigint, n int)",
                   "return query values ('x'::text, 'sshd'::text, '192.0.2.7'::inet, 'ban'::text, 9::bigint, 1), "
                   "(null, 'web \"a\"', '2001:db8::1', 'unban', -3, null), ('y', 'sshd', '::ffff:192.0.2.7', 'ban', "
                   "5, 3);")},
       "9 ban 192.0.2.7 sshd | -3 unban 2001:db8::1 web \"a\" | 5 ban ::ffff:192.0.2.7 sshd",
       kAgentLine + "no version ; list"},
      {"list cidr ip, character types", Op::list,
       {substitute("list_changes_for_agent", "table (id bigint, action varchar, ip cidr, jail name)",
                   "return query values (1::bigint, 'ban'::varchar, '192.0.2.0/24'::cidr, 'sshd'::name), (2, 'ban', "
                   "'192.0.2.7/32', 'sshd'), (3, 'unban', '2001:db8::/32', 'nginx');")},
       "1 ban 192.0.2.0/24 sshd | 2 ban 192.0.2.7 sshd | 3 unban 2001:db8::/32 nginx",
       kAgentLine + "no version ; list"},
      {"list no row", Op::list,
       {substitute("list_changes_for_agent", "table (id bigint, action text, ip inet, jail text)", "")},
       "", kAgentLine + "no version ; list"},

      // confirm_actions.
      {"confirm raises", Op::confirm,
       {"create procedure confirm_actions(a bigint, b bigint[], c timestamptz) language plpgsql as $$ begin "
        "perform note('confirm', c); raise exception 'cannot confirm %', b; end $$;"},
       pg::ErrorKind::server, "error returned from database: cannot confirm {3,-1,3}"},
      {"confirm raises before the listing", Op::confirm_list,
       {"create procedure confirm_actions(a bigint, b bigint[], c timestamptz) language plpgsql as $$ begin "
        "perform note('confirm', c); raise exception 'cannot confirm %', b; end $$;"},
       pg::ErrorKind::server, "error returned from database: cannot confirm {4,5}"},
      {"agent NULL, nothing confirmed or listed", Op::confirm_list,
       {substitute("create_or_update_agent", "bigint", "return null;")},
       pg::ErrorKind::decode, "create_or_update_agent returned a NULL id", 1},
      {"agent several rows, nothing confirmed or listed", Op::confirm_list,
       {substitute("create_or_update_agent", "setof bigint", "return next 42; return next 43;")},
       pg::ErrorKind::decode, "returned 2 rows, expected one", 1},
      {"list NULL id", Op::confirm_list,
       {substitute("list_changes_for_agent", "table (id bigint, action text, ip inet, jail text)",
                   "return query select null::bigint, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text;")},
       pg::ErrorKind::decode, "list_changes_for_agent returned an action with a NULL id, action, ip or jail", 3},

      // create_unban_expired.
      {"sweep id as integer", Op::sweep,
       {substitute("create_unban_expired", "table (unban_id int)", "return query select 3;")},
       pg::ErrorKind::decode, "expected bigint, found integer", 1},
      {"sweep NULL id", Op::sweep,
       {substitute("create_unban_expired", "table (unban_id bigint)", "return query values (3::bigint), (null);")},
       pg::ErrorKind::decode, "unexpected NULL", 1},
      {"sweep raises", Op::sweep,
       {substitute("create_unban_expired", "table (unban_id bigint)", "raise exception 'sweep refused';")},
       pg::ErrorKind::server, "error returned from database: sweep refused", 1},
      {"sweep no row", Op::sweep,
       {substitute("create_unban_expired", "table (unban_id bigint)", "")},
       "done", "expired", 1},
  };
  return all;
}

// A schema of its own holding the log table and the routines, with the case's replacements.
Place substitute_schema(const Case& c) {
  // Made on first use and shared by all cases, which differ only by schema. The time zone is fixed
  // because the ban substitute prints its expiry as text and the expected line ends in "+00". The
  // setting applies to sessions opened afterwards, so it must be made before any case connects.
  static const std::string db = [] {
    auto name = cluster().fresh_database(false);
    cluster().psql(name, "alter database " + name + " set timezone = 'UTC'");
    return name;
  }();
  // Shared by every caller in the process, so the contract cases, the later-run cases and the pool
  // test never get the same schema name.
  static int counter = 0;
  Place place{db, "case" + std::to_string(++counter)};
  std::string script = "set client_min_messages = warning; create schema " + place.schema +
                       "; set search_path = " + place.schema + ";" + kLogTable;
  // A copy, so that a case's replacement can take the place of a good routine without changing the
  // shared table for the next case.
  std::map<std::string, std::string> routines = good_routines();
  std::vector<std::string> extra;
  for (const auto& sql : c.replace) {
    auto name = replaced_name(sql);
    // Text that defines none of the routines is kept aside instead of replacing one, as with the
    // function and trigger that make a commit fail.
    if (name.empty()) extra.push_back(sql);
    else routines[name] = sql;
  }
  // The routines are created in alphabetical order. The order is free even where one calls
  // another, since PL/pgSQL looks up the names in a body only when it runs; agent_confirm in the
  // log script is already created before the procedure it calls.
  for (const auto& [_, sql] : routines) script += sql + "\n";
  // Run last and in the order given: a trigger needs the calls table and the function created by
  // the text before it.
  for (const auto& sql : extra) script += sql + "\n";
  cluster().psql(db, script);
  return place;
}

class StoreContract : public ::testing::TestWithParam<Case> {};

// Runs one operation and checks four things in turn: its outcome, how many routines ran, what was
// committed, and that all logged times agree. The session is new, so this always tests a
// statement's first run, where the rows are checked before the commit is sent.
TEST_P(StoreContract, OutcomeAndWhatIsCommitted) {
  const Case& c = GetParam();
  Session s(substitute_schema(c));
  auto outcome = perform(s, c.op);

  if (c.value) {
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, *c.value);
  } else {
    ASSERT_FALSE(outcome) << "succeeded with " << *outcome;
    EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().text();
    // Looks for a part of the text only, since a first-run failure may carry more around the
    // expected words.
    EXPECT_NE(outcome.error().text().find(c.error_has), std::string::npos) << outcome.error().text();
  }
  // Routine calls made, committed or not.
  EXPECT_EQ(s.sql("select case when is_called then last_value else 0 end from calls_seq"),
            std::to_string(c.calls) + "\n");

  // The connection is usable afterwards, and what the operation left open is rolled back
  // rather than committed with the next statement.
  auto after = s.run(s.conn().query("select note('after', null)"));
  ASSERT_TRUE(after) << after.error().text();
  // This is read after a further statement has been committed on the same connection, so lines
  // left in an open transaction would now show up. The sequence gives the order of the calls;
  // numbers used by rolled-back calls leave gaps that do no harm. The call count is taken earlier
  // because the "after" note advances the sequence too.
  std::string committed = s.sql("select string_agg(what, ' ; ' order by n) from calls");
  committed.pop_back();
  EXPECT_EQ(committed, c.committed.empty() ? "after" : c.committed + " ; after");

  // One operation, one `now`: the agent's time and the routine's time are the same.
  EXPECT_EQ(s.sql("select count(distinct at) <= 1 from calls"), "t\n");
}

// Each row becomes a test of its own with a readable name, such as
// Routines/StoreContract.OutcomeAndWhatIsCommitted/ban_no_row, and can be selected by it.
INSTANTIATE_TEST_SUITE_P(Routines, StoreContract, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return test_name(info.param.name); });

// A statement that passed its first run's check goes with its COMMIT in one round trip:
// a routine changed afterwards to return a row the store refuses (or to fail at commit,
// or to change its columns' types) makes that one round trip fail, and nothing of it
// commits.
struct LaterCase {
  // A literal's address, not a copy. It serves both as the test's name and as the name of the
  // throwaway Case that sets up the schema.
  const char* name;
  Op op;
  std::string change;  // run between the good call and the failing one
  pg::ErrorKind kind;
  // For decode errors this has to be the complete text, because the test also compares it for
  // equality; for server errors a part is enough.
  std::string error_has;
};

void PrintTo(const LaterCase& c, std::ostream* os) { *os << c.name; }

// Drops the routine before creating its substitute, since PostgreSQL's "create or replace" can't
// change a function's return type. The argument types have to match the existing function exactly,
// or the drop fails.
std::string recreated(const std::string& routine, const std::string& returns, const std::string& body) {
  static const std::map<std::string, std::string> signatures{
      {"create_or_update_agent", "(text, text, timestamptz, int, int, int)"},
      {"create_ban", "(inet, text, timestamptz, timestamptz, bigint, text, text)"},
      {"create_unban", "(inet, timestamptz, bigint, text)"},
      {"list_changes_for_agent", "(bigint)"},
  };
  return "drop function " + routine + signatures.at(routine) + "; " + substitute(routine, returns, body);
}

// Each row changes one thing after a good call. Where the column types stay the same, the prepared
// statement still runs and refuses the row itself. Where the id becomes an integer, PostgreSQL
// rejects the cached plan first, so the kind is server here, although the same substitute gives a
// decode error on a first run.
const std::vector<LaterCase>& later_cases() {
  static const std::vector<LaterCase> all{
      {"agent NULL", Op::list, recreated("create_or_update_agent", "bigint", "return null;"),
       pg::ErrorKind::decode, "create_or_update_agent returned a NULL id"},
      {"agent several rows", Op::ban,
       recreated("create_or_update_agent", "setof bigint", "return next 42; return next 43;"),
       pg::ErrorKind::decode, "create_or_update_agent returned 2 rows, expected one"},
      {"agent no row", Op::confirm, recreated("create_or_update_agent", "setof bigint", ""),
       pg::ErrorKind::decode, "create_or_update_agent returned 0 rows, expected one"},
      {"ban NULL", Op::ban, recreated("create_ban", "table (ban_id bigint)", "return query select null::bigint;"),
       pg::ErrorKind::decode, "create_ban returned a NULL ban_id"},
      {"unban NULL in a later row", Op::unban,
       recreated("create_unban", "table (unban_id bigint)", "return query values (8::bigint), (null);"),
       pg::ErrorKind::decode, "create_unban returned a NULL unban_id"},
      {"list NULL ip in a later row", Op::list,
       recreated("list_changes_for_agent", "table (id bigint, action text, ip inet, jail text)",
                 "return query values (5::bigint, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text), "
                 "(6, 'ban', null, 'sshd');"),
       pg::ErrorKind::decode, "list_changes_for_agent returned an action with a NULL id, action, ip or jail"},
      {"confirmed, then a NULL action listed", Op::confirm_list,
       recreated("list_changes_for_agent", "table (id bigint, action text, ip inet, jail text)",
                 "return query select 5::bigint, null::text, '192.0.2.7'::inet, 'sshd'::text;"),
       pg::ErrorKind::decode, "list_changes_for_agent returned an action with a NULL id, action, ip or jail"},
      {"list id as integer", Op::list,
       recreated("list_changes_for_agent", "table (id int, action text, ip inet, jail text)",
                 "return query select 5, 'ban'::text, '192.0.2.7'::inet, 'sshd'::text;"),
       pg::ErrorKind::server, "cached plan must not change result type"},
      {"commit fails", Op::unban,
       "create function refuse() returns trigger language plpgsql as $$ begin "
       "raise exception 'refused at commit'; end $$; "
       "create constraint trigger refuse_unbans after insert on calls deferrable initially deferred "
       "for each row when (new.what like 'unban%') execute function refuse();",
       pg::ErrorKind::server, "refused at commit"},
  };
  return all;
}

class StoreLaterRun : public ::testing::TestWithParam<LaterCase> {};

TEST_P(StoreLaterRun, ARefusedRowInTheOneRoundTripCommitsNothing) {
  const LaterCase& c = GetParam();
  // Only the replacements of this Case are read, and there are none, so the schema starts with the
  // well-behaved routines. The empty texts are fillers.
  Session s(substitute_schema(Case{c.name, c.op, {}, "", ""}));
  // Has to succeed, and on this same session: it is the run whose check lets the next one send the
  // statement and its commit together.
  auto first = perform(s, c.op);
  ASSERT_TRUE(first) << first.error().text();
  const std::string committed_before = s.sql("select string_agg(what, ' ; ' order by n) from calls");
  // Made over another connection, so the session keeps its prepared statement and learns of the
  // change only by running it.
  s.sql(c.change);

  const auto before = s.conn().stats();
  auto outcome = perform(s, c.op);
  ASSERT_FALSE(outcome) << "succeeded with " << *outcome;
  EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().text();
  EXPECT_NE(outcome.error().text().find(c.error_has), std::string::npos) << outcome.error().text();
  // A row the statement refuses reads as the store's own finding: the refusal's text alone.
  if (c.kind == pg::ErrorKind::decode) {
    EXPECT_EQ(outcome.error().text(), c.error_has);
  }
  // One trip shows that the failing call really took the combined way. With a separate commit the
  // test would pass for the wrong reason, since the store would have seen the row before
  // committing.
  EXPECT_EQ(s.conn().stats().round_trips - before.round_trips, 1u);

  auto after = s.run(s.conn().query("select note('after', null)"));
  ASSERT_TRUE(after) << after.error().text();
  std::string expected = committed_before;
  // The text from psql ends in a newline, so the addition goes in front of it: "... ; list 42"
  // becomes "... ; list 42 ; after", with the newline still last.
  expected.insert(expected.size() - 1, " ; after");
  EXPECT_EQ(s.sql("select string_agg(what, ' ; ' order by n) from calls"), expected);
}

INSTANTIATE_TEST_SUITE_P(Routines, StoreLaterRun, ::testing::ValuesIn(later_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

// Through the pool, as the service uses it: a failed operation's transaction is rolled
// back when its connection goes back, and the next request on that connection commits
// only its own work.
TEST(StorePool, FailedOperationIsRolledBackBeforeTheConnectionIsReused) {
  // Only the replacement is used here. The expected kind and text merely complete the Case; the
  // test states its own expectations below.
  Case failing{"ban raises", Op::ban,
               {"create function create_ban(a inet, b text, c timestamptz, d timestamptz, e bigint, f text, "
                "g text) returns table (ban_id bigint) language plpgsql as $$ begin perform note('ban', c); "
                "raise exception 'no'; end $$;"},
               pg::ErrorKind::server, "no"};
  const Place place = substitute_schema(failing);
  asio::io_context io;
  pg::PoolOptions options;
  options.url = place.url();
  // With a single connection the second request has to get the one the failed operation used,
  // which is the situation under test.
  options.max_connections = 1;
  options.connect_timeout = 5s;
  pg::Pool pool(io.get_executor(), options);

  // The coroutine only records what it sees, and the checks follow once it has ended. The ASSERT
  // macros contain a plain return, which a coroutine does not allow.
  std::string first_error;
  std::vector<std::string> listed;
  // Stays 0 if the second connection was never obtained; 1 means the same server process served
  // both requests, 2 means another one did.
  int backends_seen = 0;
  // The closure has a name because the coroutine reaches its captures through it. Called as a
  // temporary, the closure would be gone before the task runs.
  auto task = [&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      // The inner block ends this handle's life before the second acquire. Were it still held, the
      // pool would have no connection to give.
      auto conn = co_await pool.acquire();
      if (!conn) co_return;
      pid = (*conn)->backend_pid();
      AddRequest r{net("192.0.2.7"), "sshd", std::nullopt, std::nullopt, std::nullopt};
      auto v = co_await record_ban(**conn, "CN=x", "192.0.2.1", r);
      if (!v) first_error = v.error().text();
    }
    auto conn = co_await pool.acquire();
    if (!conn) co_return;
    // The server process id identifies the connection. Without this check a pool that simply
    // opened a new connection would pass as well, with the rollback never tested.
    backends_seen = (*conn)->backend_pid() == pid ? 1 : 2;
    auto actions = co_await list_agent_changes(**conn, std::nullopt, "CN=y", "192.0.2.2");
    if (actions) listed.push_back(feed(*actions));
    pool.close();
  };
  test::run_task(io, task());
  io.run();  // the closed pool's connections end
  // Compared in full, which also shows that the failure came from the substitute routine and not
  // from connecting or registering.
  EXPECT_EQ(first_error, "error returned from database: no");
  EXPECT_EQ(backends_seen, 1);
  // Asserted before the element is read, since the list stays empty if the second request failed
  // or was never made.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], "5 ban 192.0.2.7 sshd");
  // Neither the note of CN=x's registration nor that of its ban appears: both belonged to the
  // failed transaction, and the commit of CN=y's request did not carry them along.
  EXPECT_EQ(Session(place).sql("select string_agg(what, ' ; ' order by n) from calls"),
            "agent CN=y / 192.0.2.2 / no version ; list 42\n");
}

}  // namespace
}  // namespace qv::db
