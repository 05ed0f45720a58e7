// Races between two connections at the default READ COMMITTED isolation.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

const std::string T0 = "2030-01-01 10:00:00+00";
const std::string T1 = "2030-01-01 10:01:00+00";

class SchemaRace : public ::testing::Test {
 protected:
  std::string db_ = schema_database();
  Conn one_{PgCluster::shared().conninfo(db_)};
  Conn two_{PgCluster::shared().conninfo(db_)};
  Conn check_{PgCluster::shared().conninfo(db_)};

  std::vector<std::string> pending(std::int64_t agent) {
    std::vector<std::string> out;
    for (const auto& a : check_.list(agent)) out.push_back(a.action + " " + a.ip);
    return out;
  }

  // Ban 192.0.2.2 committed and listed by each of `listers`, then 192.0.2.1 left in flight
  // on one_ (its transaction open) and 192.0.2.3 committed above it: their ids, in order.
  struct AroundOneInFlight {
    std::int64_t committed = 0, in_flight = 0, newer = 0;
  };
  AroundOneInFlight bans_around_one_in_flight(const std::vector<std::int64_t>& listers) {
    auto a = one_.register_agent("CN=a", T0);
    auto b = two_.register_agent("CN=b", T0);
    auto committed = two_.create_ban("192.0.2.2", "sshd", b, T0);
    for (auto agent : listers) EXPECT_EQ(pending(agent), std::vector<std::string>{"ban 192.0.2.2"});
    one_.exec("begin");
    auto in_flight = one_.create_ban("192.0.2.1", "sshd", a, T0);
    auto newer = two_.create_ban("192.0.2.3", "sshd", b, T0);
    if (!committed || !in_flight || !newer || !(*committed < *in_flight && *in_flight < *newer)) {
      throw std::runtime_error("bans around one in flight: ids not in the order made");
    }
    return {*committed, *in_flight, *newer};
  }
};

TEST_F(SchemaRace, TwoReportsOfOneNewBanOpenItOnce) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  auto c = check_.register_agent("CN=c", T0);
  one_.exec("begin");
  auto first = one_.create_ban("192.0.2.1", "sshd", a, T0);
  ASSERT_TRUE(first.has_value());
  two_.send(kCreateBanSql, {p_inet("192.0.2.1"), p_text("sshd"), p_timestamptz(T0), p_timestamptz(std::nullopt),
                            p_int8(b), p_text("x"), p_text(std::nullopt)});
  EXPECT_FALSE(two_.ready(300ms)) << "the second report must wait for the first";
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  auto second = int8_column(two_.finish().get(), 0);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], *first) << "the second report joins the ban the first opened";
  EXPECT_EQ(check_.value("select count(*) from ban"), "1");
  EXPECT_EQ(check_.value("select string_agg(outcome, ',' order by id) from report"), "opened,joined");
  EXPECT_EQ(pending(b), std::vector<std::string>{});
  EXPECT_EQ(pending(c), std::vector<std::string>{"ban 192.0.2.1"});
}

TEST_F(SchemaRace, BanWaitingForAnUnbanOpensANewBanAfterIt) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  auto x = check_.register_agent("CN=x", T0);
  auto old_ban = one_.create_ban("192.0.2.1", "sshd", a, T0);
  check_.confirm(x, {*old_ban}, T0);
  one_.exec("begin");
  auto lifted = one_.create_unban("192.0.2.0/24", a, T1);
  ASSERT_EQ(lifted.size(), 1u);
  two_.send(kCreateBanSql, {p_inet("192.0.2.1"), p_text("sshd"), p_timestamptz(T1), p_timestamptz(std::nullopt),
                            p_int8(b), p_text("x"), p_text(std::nullopt)});
  EXPECT_FALSE(two_.ready(300ms)) << "the report must wait for the lift in flight";
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  auto reban = int8_column(two_.finish().get(), 0);
  ASSERT_EQ(reban.size(), 1u);
  EXPECT_GT(reban[0], lifted[0]) << "a re-ban orders after the unban";
  auto listed = check_.list(x);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].action + listed[1].action, "unbanban");
  EXPECT_EQ(check_.value("select count(*) from ban where unban_id is null"), "1");
}

TEST_F(SchemaRace, UnbanWaitingForAReportLiftsTheJoinedBan) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  auto x = check_.register_agent("CN=x", T0);
  auto ban = one_.create_ban("192.0.2.1", "sshd", a, T0);
  check_.confirm(x, {*ban}, T0);
  one_.exec("begin");
  EXPECT_EQ(one_.create_ban("192.0.2.1", "sshd", a, T1, "2031-01-01 00:00:00+00"), ban);
  two_.send(kCreateUnbanSql, {p_inet("192.0.2.1"), p_timestamptz(T1), p_int8(b), p_text("x")});
  EXPECT_FALSE(two_.ready(300ms)) << "the unban must wait for the report in flight";
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  EXPECT_EQ(int8_column(two_.finish().get(), 0).size(), 1u);
  EXPECT_EQ(pending(x), std::vector<std::string>{"unban 192.0.2.1"});
  EXPECT_EQ(pending(a), std::vector<std::string>{"unban 192.0.2.1"});
  EXPECT_EQ(check_.value("select count(*) from ban where unban_id is null"), "0");
}

TEST_F(SchemaRace, TwoUnbansLiftEachBanOnce) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  one_.create_ban("192.0.2.1", "sshd", a, T0);
  one_.create_ban("192.0.2.2", "nginx", a, T0);
  one_.exec("begin");
  EXPECT_EQ(one_.create_unban("192.0.2.0/24", a, T1).size(), 2u);
  two_.send(kCreateUnbanSql, {p_inet("192.0.2.0/24"), p_timestamptz(T1), p_int8(b), p_text("x")});
  EXPECT_FALSE(two_.ready(300ms));
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  EXPECT_EQ(int8_column(two_.finish().get(), 0).size(), 0u);
  EXPECT_EQ(check_.value("select string_agg(outcome, ',' order by id) from report where kind = 'unban'"),
            "lifted,unmatched");
}

// An agent confirms the ban it was just sent while a ban below it is still in flight:
// the confirmation must not move the agent's position past the ban in flight (which is
// not yet an action the agent could have been sent), so that ban comes once committed.
TEST_F(SchemaRace, ConfirmationDoesNotPassABanInFlight) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  auto x = check_.register_agent("CN=x", T0);
  one_.exec("begin");
  auto in_flight = one_.create_ban("192.0.2.1", "sshd", a, T0);
  auto committed = two_.create_ban("192.0.2.2", "sshd", b, T0);
  ASSERT_TRUE(in_flight && committed);
  ASSERT_LT(*in_flight, *committed);
  auto listed = check_.list(x);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *committed);
  EXPECT_TRUE(check_.confirm_settled(x, {listed[0].id}, T0)) << "only the full settling knows the writers in flight";
  EXPECT_EQ(pending(x), std::vector<std::string>{});
  one_.exec("commit");
  EXPECT_EQ(pending(x), std::vector<std::string>{"ban 192.0.2.1"});
  listed = check_.list(x);
  ASSERT_EQ(listed.size(), 1u);
  check_.confirm(x, {listed[0].id}, T0);
  EXPECT_EQ(pending(x), std::vector<std::string>{});
  EXPECT_EQ(check_.value("select count(*) from agent_ban"), "0");
}

// A ban in flight above the one an agent confirms, and a newer one committed above it (wake
// storms overlapping the next bans): the short way stops the agent's position below the
// ban in flight, writes no row, and both bans come once committed; their confirmation
// takes the short way again.
TEST_F(SchemaRace, ConfirmationBelowABanInFlightStaysOnTheShortWay) {
  auto x = check_.register_agent("CN=x", T0);
  const auto bans = bans_around_one_in_flight({x});
  EXPECT_FALSE(check_.confirm_settled(x, {bans.committed}, T0));
  EXPECT_EQ(check_.value("select cursor_id from agent where id = " + std::to_string(x)), std::to_string(bans.committed));
  EXPECT_EQ(pending(x), std::vector<std::string>{"ban 192.0.2.3"});
  one_.exec("commit");
  EXPECT_EQ(pending(x), (std::vector<std::string>{"ban 192.0.2.1", "ban 192.0.2.3"}));
  auto listed = check_.list(x);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(check_.confirm_settled(x, {listed[0].id, listed[1].id}, T0));
  EXPECT_EQ(pending(x), std::vector<std::string>{});
  EXPECT_EQ(check_.value("select count(*) from agent_ban"), "0");
}

// The same for waiting agents that come back together in one call (three: a call done by
// steps): the call's short way stops each one's position below the ban in flight, and
// settles none of them one by one.
TEST_F(SchemaRace, AgentsComingBackTogetherStopBelowABanInFlight) {
  const std::vector<std::int64_t> agents = {check_.register_agent("CN=x", T0), check_.register_agent("CN=y", T0),
                                            check_.register_agent("CN=z", T0)};
  const auto bans = bans_around_one_in_flight(agents);
  const std::string confirm = "[" + std::to_string(bans.committed) + "]";
  std::string requests;
  for (const char* dn : {"CN=x", "CN=y", "CN=z"}) {
    requests += std::string(requests.empty() ? "[" : ", ") + R"({"dn": ")" + dn +
                R"(", "address": "198.51.100.1", "confirm": )" + confirm + "}";
  }
  const std::string settled_calls =
      "select coalesce(pg_stat_get_xact_function_calls('confirm_actions(bigint, bigint[], timestamptz)'::regprocedure), 0)";
  check_.exec("begin");
  check_.exec("set local track_functions = 'pl'");
  auto rows = check_.exec(
      "select request, agent_id, id, action, ip, jail from list_changes_for_returning_agents($1, $2::jsonb) "
      "order by request, id",
      {p_timestamptz(T1), p_text(requests + "]")});
  EXPECT_EQ(check_.value(settled_calls), "0") << "every confirmation takes the call's short way";
  check_.exec("commit");
  ASSERT_EQ(PQntuples(rows.get()), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PQgetvalue(rows.get(), i, 1), std::to_string(agents[static_cast<std::size_t>(i)]));
    EXPECT_EQ(PQgetvalue(rows.get(), i, 4), std::string("192.0.2.3")) << "the newer ban is listed, not the one in flight";
  }
  for (auto agent : agents) {
    EXPECT_EQ(check_.value("select cursor_id || ' ' || (last_confirm_at = '" + T1 + "') from agent where id = " +
                           std::to_string(agent)),
              std::to_string(bans.committed) + " true");
  }
  EXPECT_EQ(check_.value("select count(*) from agent_ban"), "0");
  one_.exec("commit");
  for (auto agent : agents) EXPECT_EQ(pending(agent), (std::vector<std::string>{"ban 192.0.2.1", "ban 192.0.2.3"}));
}

// A newcomer of a gathered call (of three: done by steps) that another transaction
// registers meanwhile: the call waits for it, then refreshes that agent as any later
// registration does (one agent, the later address) and gives it its full sync.
TEST_F(SchemaRace, NewcomerRegisteredMeanwhileIsRefreshedByTheGatheredCall) {
  auto a = check_.register_agent("CN=a", T0);
  auto x = check_.register_agent("CN=x", T0);
  auto y = check_.register_agent("CN=y", T0);
  ASSERT_TRUE(check_.create_ban("192.0.2.1", "sshd", a, T0));
  one_.exec("begin");
  const auto n = one_.register_agent("CN=n", T0, std::nullopt, std::nullopt, std::nullopt, "198.51.100.9");
  two_.send("select request, agent_id, id, action, ip, jail from list_changes_for_returning_agents($1, $2::jsonb) "
            "order by request, id",
            {p_timestamptz(T1), p_text(R"([{"dn": "CN=n", "address": "198.51.100.2", "version": [1, 2, 3]},
                                           {"dn": "CN=x", "address": "198.51.100.1"},
                                           {"dn": "CN=y", "address": "198.51.100.1"}])")});
  EXPECT_FALSE(two_.ready(300ms)) << "the call waits for the other registration of its newcomer";
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  auto rows = two_.finish();
  ASSERT_EQ(PQntuples(rows.get()), 3);
  const std::int64_t answered[] = {n, x, y};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PQgetvalue(rows.get(), i, 1), std::to_string(answered[i]));
    EXPECT_EQ(PQgetvalue(rows.get(), i, 4), std::string("192.0.2.1"));
  }
  EXPECT_EQ(check_.value("select count(*) || ' ' || string_agg(address || ' ' || version_major || '.' || version_minor || "
                         "'.' || version_patch || ' ' || (first_seen = '" + T0 + "') || ' ' || (last_seen = '" + T1 +
                         "'), '') from agent where subject_dn = 'CN=n'"),
            "1 198.51.100.2 1.2.3 true true");
}

TEST_F(SchemaRace, TwoSweepsNeitherWaitNorLiftTwice) {
  auto a = one_.register_agent("CN=a", "2000-01-01 00:00:00+00");
  for (int i = 1; i <= 5; ++i) {
    one_.create_ban("192.0.2." + std::to_string(i), "sshd", a, "2000-01-01 00:00:00+00", "2000-01-02 00:00:00+00");
  }
  one_.create_ban("192.0.2.100", "sshd", a, "2000-01-01 00:00:00+00", "2999-01-01 00:00:00+00");
  // A report in flight on one expired ban: both sweeps leave it alone.
  check_.exec("begin");
  check_.create_ban("192.0.2.5", "sshd", a, "2000-01-01 00:00:00+00", "2000-01-01 12:00:00+00");
  one_.exec("begin");
  auto first = one_.sweep();
  EXPECT_EQ(first.size(), 4u);
  two_.exec("set statement_timeout = '3s'");
  auto started = std::chrono::steady_clock::now();
  auto second = two_.sweep();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a sweep must not wait for another";
  EXPECT_TRUE(second.empty());
  one_.exec("commit");
  check_.exec("commit");
  EXPECT_EQ(two_.sweep().size(), 1u);
  EXPECT_TRUE(two_.sweep().empty());
  EXPECT_EQ(check_.value("select count(*) || '/' || count(distinct unban_id) from ban where unban_id is not null"),
            "5/5");
}

TEST_F(SchemaRace, ConfirmRacingALiftStillGetsTheUnban) {
  auto a = one_.register_agent("CN=a", T0);
  auto x = two_.register_agent("CN=x", T0);
  auto y = two_.register_agent("CN=y", T0);
  auto ban = one_.create_ban("192.0.2.1", "sshd", a, T0);
  ASSERT_EQ(two_.list(x).size(), 1u);
  ASSERT_EQ(two_.list(y).size(), 1u);
  // The lift is in flight while x confirms, and commits before y confirms.
  one_.exec("begin");
  one_.create_unban("192.0.2.1", a, T1);
  two_.exec("set statement_timeout = '3s'");
  two_.confirm(x, {*ban}, T1);
  one_.exec("commit");
  two_.confirm(y, {*ban}, T1);
  EXPECT_EQ(pending(x), std::vector<std::string>{"unban 192.0.2.1"});
  EXPECT_EQ(pending(y), std::vector<std::string>{"unban 192.0.2.1"});
}

TEST_F(SchemaRace, CursorNeverPassesAnIdCommittedLate) {
  auto a = one_.register_agent("CN=a", T0);
  auto b = two_.register_agent("CN=b", T0);
  auto x = check_.register_agent("CN=x", T0);
  // a's ban takes the lower id but commits after b's.
  one_.exec("begin");
  auto slow = one_.create_ban("192.0.2.1", "sshd", a, T0);
  auto fast = two_.create_ban("192.0.2.2", "sshd", b, T0);
  ASSERT_LT(*slow, *fast);
  auto seen = check_.list(x);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, *fast);
  check_.confirm(x, {*fast}, T1);
  EXPECT_LT(std::stoll(check_.value("select cursor_id from agent where id = " + std::to_string(x))), *slow);
  one_.exec("commit");
  EXPECT_EQ(pending(x), std::vector<std::string>{"ban 192.0.2.1"});
  // A new agent registered while the slow ban was in flight also gets it.
  one_.exec("begin");
  auto slow2 = one_.create_ban("192.0.2.3", "sshd", a, T1);
  auto fresh = check_.register_agent("CN=fresh", T1);
  one_.exec("commit");
  auto synced = check_.list(fresh);
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[2].id, *slow2);
  check_.confirm(fresh, {synced[0].id, synced[1].id, synced[2].id}, T1);
  EXPECT_TRUE(check_.list(fresh).empty());
}

// A ban report and an allowlist entry covering it, in flight at the same time in either
// order: the ban never stays active inside the entry.
TEST_F(SchemaRace, BanAndAllowlistEntryInFlightTogether) {
  auto a = one_.register_agent("CN=a", T0);
  auto x = check_.register_agent("CN=x", T0);
  const std::string allow = "select allowlist_add($1, $2)";
  const std::vector<Param> entry = {{650, "10.0.0.0/8"}, p_text("lab")};

  // The ban first: the entry waits for it, then lifts it.
  one_.exec("begin");
  ASSERT_TRUE(one_.create_ban("10.1.2.3", "sshd", a, T0).has_value());
  two_.send(allow, entry);
  EXPECT_FALSE(two_.ready(300ms)) << "the entry must wait for the ban in flight";
  one_.exec("commit");
  ASSERT_TRUE(two_.ready(5s));
  auto lifted = two_.finish();
  EXPECT_STREQ(PQgetvalue(lifted.get(), 0, 0), "1");
  EXPECT_EQ(check_.value("select count(*) from ban where unban_id is null"), "0");
  EXPECT_EQ(pending(x), std::vector<std::string>{});
  EXPECT_EQ(check_.value("select allowlist_remove('10.0.0.0/8')"), "t");

  // The entry first: the ban waits for it, then is refused.
  two_.exec("begin");
  two_.exec(allow, entry);
  one_.send(kCreateBanSql, {p_inet("10.1.2.4"), p_text("sshd"), p_timestamptz(T1), p_timestamptz(std::nullopt),
                            p_int8(a), p_text("x"), p_text(std::nullopt)});
  EXPECT_FALSE(one_.ready(300ms)) << "the ban must wait for the entry in flight";
  two_.exec("commit");
  ASSERT_TRUE(one_.ready(5s));
  EXPECT_EQ(PQntuples(one_.finish().get()), 0) << "the ban is refused";
  EXPECT_EQ(check_.value("select count(*) from ban where unban_id is null"), "0");
  EXPECT_EQ(check_.value("select string_agg(outcome, ',' order by id) from report"), "opened,refused");
  EXPECT_EQ(pending(x), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::test
