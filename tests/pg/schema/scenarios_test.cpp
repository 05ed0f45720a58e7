// Fleet scenarios: calls by named agents, then the pending list each agent must see.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <set>
#include <map>
#include <sstream>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

// An expected pending action (its id only has to be increasing along the list).
struct Want {
  std::string action, ip, jail;
  bool operator==(const Want&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.action << " " << w.ip << " " << w.jail;
}

// Times are minutes after a base instant one day before the database's clock:
// an expiry before minute 1440 has passed for the sweep and the change feed.
constexpr int kPast = 60;       // an expiry that has passed by now
// Minute 3000 is 180000 s after the base and the base is 86400 s before the database's clock, so
// this expiry lies 93600 s, or 26 hours, ahead when the scenario starts.
constexpr int kFuture = 3000;   // an expiry still ahead

// One flat record serves every kind of step, and Runner::step reads just the fields its kind uses.
// Build steps through the helpers below, since they fill exactly the fields a kind needs and leave
// the rest at defaults that step() gives a meaning to, such as an empty `sql` or an unset
// `settled`.
struct Step {
  enum Kind { Ban, Unban, List, Confirm, Sweep, Expect, Check, Sql } kind = Check;
  std::string agent, ip, jail, label;
  // Minutes after the base instant. It is the time passed to the ban, unban or confirm call, and
  // also the registration time if the step is the first to mention its agent.
  int at = 0;
  std::optional<int> expires;
  std::vector<std::string> refs;        // Confirm: "L" (whole list L), "L#k" (its k-th id), or a number
  std::optional<bool> settled;          // Confirm: whether the full settling must run (else either way)
  // The default of -1 can equal no row count, so a Ban, Unban or Sweep step built without setting
  // it fails instead of passing unnoticed.
  int rows = -1;                        // Ban/Unban/Sweep: rows the routine must return
  std::vector<Want> want;               // Expect
  std::string sql, value;               // Check/Sql
};

// Sets only what every helper has in common; the other fields keep the defaults declared in Step.
// Steps that act for no agent pass an empty name, which step() then never looks up.
Step make(Step::Kind kind, std::string agent) {
  Step s;
  s.kind = kind;
  s.agent = std::move(agent);
  return s;
}
// `rows` is 1 both when the report opens a ban and when it joins an active one, and 0 when the
// report is refused by the allowlist or had expired by its own time. Expiry is judged against
// `at`, not the clock: an expiry of 60 reported at minute 0 opens a ban although minute 60 is long
// gone, while 50 or 100 reported at minute 100 opens none.
Step ban(std::string agent, std::string ip, std::string jail = "sshd", int rows = 1,
         std::optional<int> expires = std::nullopt, int at = 0) {
  Step s = make(Step::Ban, std::move(agent));
  s.ip = std::move(ip);
  s.jail = std::move(jail);
  s.rows = rows;
  s.expires = expires;
  s.at = at;
  return s;
}
Step unban(std::string agent, std::string ip, int rows, int at = 0) {
  Step s = make(Step::Unban, std::move(agent));
  s.ip = std::move(ip);
  s.rows = rows;
  s.at = at;
  return s;
}
// The list is fetched when the step runs and kept under `label`, so a later confirmation can use
// ids from before a lift or a new ban. Reusing a label within a scenario replaces the earlier
// list.
Step list(std::string agent, std::string label) {
  Step s = make(Step::List, std::move(agent));
  s.label = std::move(label);
  return s;
}
// Leaves `settled` unset, so the runner confirms without checking which way the database took. An
// empty `refs` is a valid confirmation of nothing.
Step confirm(std::string agent, std::vector<std::string> refs) {
  Step s = make(Step::Confirm, std::move(agent));
  s.refs = std::move(refs);
  return s;
}
// A confirmation that must take the short way for the actions just above the agent's
// cursor (settled false), or must not (true).
Step confirm_by(std::string agent, std::vector<std::string> refs, bool settled) {
  Step s = confirm(std::move(agent), std::move(refs));
  s.settled = settled;
  return s;
}
// `rows` is the number of bans the sweep must lift. Expecting 0 from a second sweep shows that the
// first left nothing behind.
Step sweep(int rows) {
  Step s = make(Step::Sweep, "");
  s.rows = rows;
  return s;
}
// The comparison covers the whole list in order, so an extra, missing or swapped action fails, and
// an empty `want` asserts that nothing is pending.
Step expect(std::string agent, std::vector<Want> want) {
  Step s = make(Step::Expect, std::move(agent));
  s.want = std::move(want);
  return s;
}
// `sql` may hold {agent:NAME} (the agent's id) and {t:MIN} (a time as a timestamptz literal).
Step check(std::string sql, std::string value) {
  // `value` is compared with the text PostgreSQL sends, so a boolean result is written "t" or "f"
  // and a count "1". The query should yield a single value.
  Step s = make(Step::Check, "");
  s.sql = std::move(sql);
  s.value = std::move(value);
  return s;
}
// Runs the text for its effect, after the same placeholder expansion as check(); its result is not
// looked at. Scenarios use it to fill the allowlist or to take an id from the sequence without
// using it.
Step sql(std::string text) {
  Step s = make(Step::Sql, "");
  s.sql = std::move(text);
  return s;
}
// Registers the agent (agents are also registered at their first mention).
Step reg(std::string agent, int at = 0) {
  // A Check step with an empty `sql` is what the runner takes as "just register". The position of
  // this step matters: an agent registered before a ban meets it as a new action, while one
  // registered after it gets it through its full sync, which is confirmed and settled differently.
  Step s = make(Step::Check, std::move(agent));
  s.at = at;
  return s;
}

// The action text must be spelled exactly as the listing returns it, because Runner compares it as
// a string. The jail defaults to the same "sshd" as ban(), so the plain forms of both match each
// other.
Want B(std::string ip, std::string jail = "sshd") { return {"ban", ip, jail}; }
Want U(std::string ip, std::string jail = "sshd") { return {"unban", ip, jail}; }

// `name` also becomes the suffix of the GoogleTest test name, so it must be unique in the table
// and consist of letters, digits and underscores.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};
// GoogleTest finds this by argument lookup and uses it to describe the parameter; without it a
// failing scenario would be shown as a dump of the object's bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Breaks the time down in UTC and appends a literal +00, so the text names the same instant
// whatever time zone the host or the database session uses. A four-digit year gives 22 characters,
// well within the buffer.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

// Plays one scenario against one database over a single connection, so its steps run strictly one
// after the other. It remembers what later steps refer back to: agent ids by name and fetched
// lists by label. Use a new Runner for each database, since the remembered ids mean nothing in
// another one.
class Runner {
 public:
  explicit Runner(const std::string& db) : conn_(PgCluster::shared().conninfo(db)) {
    // The base comes from the database's clock because expiries are judged there; a host clock
    // running a little differently would shift which of them have passed. It is read once, so
    // minute 1440 is the moment the runner was built. The cast to bigint drops the fraction so
    // that the text parses as a whole number.
    base_ = std::stoll(conn_.value("select extract(epoch from now())::bigint - 86400"));
  }

  // The 60LL keeps the multiplication in 64 bits. Minute 60 becomes the base plus 3600 s, written
  // as a UTC timestamp the database can read.
  std::string at(int minutes) const { return utc_text(static_cast<std::time_t>(base_ + minutes * 60LL)); }

  // Registers the agent at its first mention and answers from the map afterwards. `minutes`
  // therefore counts only the first time: a later step at another minute does not register again
  // and so does not touch the agent's last-seen time.
  std::int64_t agent(const std::string& name, int minutes = 0) {
    auto it = agents_.find(name);
    if (it != agents_.end()) return it->second;
    auto id = conn_.register_agent("CN=" + name + ",O=fleet", at(minutes));
    agents_[name] = id;
    return id;
  }

  // Replaces the leftmost placeholder until no opening brace is left. The loop ends because a
  // replacement is a number or a timestamp and brings no new brace. As every brace is taken for a
  // placeholder, an array literal such as '{1,4}' cannot be written in scenario SQL: it ends in
  // the "bad placeholder" exception.
  std::string expand(std::string s) {
    for (;;) {
      auto open = s.find('{');
      if (open == std::string::npos) return s;
      auto close = s.find('}', open);
      auto key = s.substr(open + 1, close - open - 1);
      std::string rep;
      // An agent named here for the first time is registered on the spot, which can itself change
      // what a query sees. "{agent:b}" gives the key "agent:b", and what follows its six-character
      // prefix is the name "b".
      if (key.rfind("agent:", 0) == 0) rep = std::to_string(agent(key.substr(6)));
      else if (key.rfind("t:", 0) == 0) rep = "'" + at(std::stoi(key.substr(2))) + "'::timestamptz";
      else throw std::runtime_error("bad placeholder " + key);
      // The length counts both braces: "{agent:e}" opening at position 10 closes at 18, so 9
      // characters are replaced. The next round searches the changed string from its start.
      s.replace(open, close - open + 1, rep);
    }
  }

  // The trace adds the scenario's name and the step's number, counted from 1, to any failure
  // raised inside the step; without it every failure would point at the same few lines of step().
  void run(const Scenario& sc) {
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE(sc.name + ", step " + std::to_string(i + 1));
      step(sc.steps[i]);
      // Mismatches in step() are non-fatal, so the remaining steps still run and show how a wrong
      // state develops. Only a fatal assertion, after which the state can't be relied on, ends the
      // scenario early.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  void step(const Step& s) {
    switch (s.kind) {
      case Step::Ban: {
        // Resolved in a statement of its own so that a first mention registers the agent before
        // the ban is reported.
        auto id = agent(s.agent, s.at);
        // A missing expiry is passed on as no value, meaning a ban without end, rather than as
        // some far date. The description carries the agent's name, which helps when reading the
        // stored reports.
        auto row = conn_.create_ban(s.ip, s.jail, id, at(s.at),
                                    s.expires ? std::optional(at(*s.expires)) : std::nullopt, "from " + s.agent);
        // The call returns at most one id, so its presence is turned into a count of 1 or 0 to
        // compare with `rows`.
        EXPECT_EQ(row.has_value() ? 1 : 0, s.rows) << "ban " << s.ip << " " << s.jail << " by " << s.agent;
        break;
      }
      case Step::Unban: {
        // One id comes back for each ban lifted, so the size of the result is the number of bans
        // the network matched.
        auto ids = conn_.create_unban(s.ip, agent(s.agent, s.at), at(s.at));
        EXPECT_EQ(static_cast<int>(ids.size()), s.rows) << "unban " << s.ip << " by " << s.agent;
        break;
      }
      case Step::List:
        // A listing is not a pure read: it can move the agent's cursor past actions it has no need
        // to fetch, such as its own bans. Adding or removing a List step can therefore change what
        // a scenario tests, even if its label is never used.
        lists_[s.label] = conn_.list(agent(s.agent));
        break;
      case Step::Confirm: {
        std::vector<std::int64_t> ids;
        // Refs are resolved in their given order and repeats are kept, so {"L", "L", "999999"}
        // really sends the duplicate and the unknown id to the database.
        for (const auto& r : s.refs) {
          auto hash = r.find('#');
          // Numbers are tested first, so a label must not begin with a digit or a minus sign. The
          // cast is needed because std::isdigit is undefined for negative char values.
          if (std::isdigit(static_cast<unsigned char>(r[0])) || r[0] == '-') {
            ids.push_back(std::stoll(r));
          } else if (hash == std::string::npos) {
            // A bare label stands for every id in that stored list. at() throws for a label no
            // List step has filled, so a typing error cannot turn into a confirmation of nothing.
            for (const auto& a : lists_.at(r)) ids.push_back(a.id);
          } else {
            // The index counts from 0: "L#1" is the second action of list L. Both at() calls throw
            // when the label or the index does not exist, so a shorter list than expected stops
            // the test instead of confirming some other id.
            ids.push_back(lists_.at(r.substr(0, hash)).at(std::stoul(r.substr(hash + 1))).id);
          }
        }
        // The two calls differ in what they report back. With `settled` unset either way is
        // acceptable and only the later Expect steps judge the result; with it set, the returned
        // flag must match too, because both ways are meant to leave the same pending list and the
        // list alone could not tell them apart.
        if (!s.settled) {
          conn_.confirm(agent(s.agent), ids, at(s.at));
        } else {
          EXPECT_EQ(conn_.confirm_settled(agent(s.agent), ids, at(s.at)), *s.settled)
              << "confirmation by " << s.agent << (*s.settled ? " did not take" : " took") << " the full settling";
        }
        break;
      }
      case Step::Sweep:
        EXPECT_EQ(static_cast<int>(conn_.sweep().size()), s.rows) << "sweep";
        break;
      case Step::Expect: {
        // Expect fetches through the same call as a List step, so it too can advance the agent's
        // cursor. Some scenarios expect the same list twice in a row to show that fetching again
        // changes nothing.
        auto got = conn_.list(agent(s.agent));
        std::vector<Want> have;
        for (size_t i = 0; i < got.size(); ++i) {
          // Ids are left out of the comparison, as they depend on how many sequence values earlier
          // steps used up.
          have.push_back({got[i].action, got[i].ip, got[i].jail});
          if (i > 0) {
            // Strictly less, so a repeated id fails as well as a reversed pair. The order carries
            // meaning for the agent: an unban of an old ban must be applied before the new ban of
            // the same address.
            EXPECT_LT(got[i - 1].id, got[i].id) << "ids out of order for " << s.agent;
          }
        }
        EXPECT_EQ(have, s.want) << "pending list of " << s.agent;
        break;
      }
      case Step::Check:
        // An empty `sql` marks the registration step made by reg(). Resolving the name is all it
        // needs, and nothing is compared.
        if (s.sql.empty()) {
          agent(s.agent, s.at);
        } else {
          // The failure message shows the text before expansion, so it can be found in the
          // scenario table as it was written.
          EXPECT_EQ(conn_.value(expand(s.sql)), s.value) << s.sql;
        }
        break;
      case Step::Sql:
        // Nothing is checked here; the steps that follow have to show the effect.
        conn_.exec(expand(s.sql));
        break;
    }
  }

  Conn conn_;
  // Seconds since the epoch for minute 0, set in the constructor body. at() must not be called
  // before that, or times would count from 1970.
  long long base_ = 0;
  std::map<std::string, std::int64_t> agents_;
  // Snapshots from List steps, kept unchanged while the database moves on. That is how a scenario
  // confirms an action which has since been lifted.
  std::map<std::string, std::vector<Action>> lists_;
};

const std::string N = "192.0.2.10";
const std::string N2 = "192.0.2.20";
const std::string N3 = "198.51.100.7";

// Steps run from left to right, and agents that must be present before the first ban are
// registered up front. Several checks count whole tables, such as `select count(*) from
// agent_ban`, so a scenario needs a database to itself. A new scenario should end in Expect or
// Check steps, as calls alone prove little beyond their row counts.
std::vector<Scenario> scenarios() {
  // Take unban_of_an_old_ban_comes_before_its_reban. Bans and unbans draw ids from one sequence: a
  // opens the ban as 1, b confirms it, c lifts it as 2, and a bans again as 3. b holds ban 1, so
  // it needs both 2 and 3, in that order. c never held ban 1 and gets just 3. a reported the new
  // ban itself, so its host should stay banned and nothing is pending for it, not even the unban.
  return {
      {"ban_is_pending_for_every_other_agent",
       {reg("a"), reg("b"), reg("c"), ban("a", N), expect("a", {}), expect("b", {B(N)}), expect("c", {B(N)})}},
      {"second_report_joins_the_active_ban",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("b", N), expect("a", {}), expect("b", {}),
        expect("c", {B(N)}), check("select count(*) from ban where unban_id is null", "1")}},
      {"unban_lifts_bans_inside_the_network_in_every_jail",
       {reg("a"), reg("b"), reg("c"), reg("d"), ban("a", N, "sshd"), ban("a", N, "nginx"),
        ban("a", "192.0.2.64/26"), ban("a", N3), list("b", "Lb"), confirm("b", {"Lb"}),
        unban("d", "192.0.2.0/24", 3),
        expect("a", {U(N, "sshd"), U(N, "nginx"), U("192.0.2.64/26")}),
        expect("b", {U(N, "sshd"), U(N, "nginx"), U("192.0.2.64/26")}),
        expect("c", {B(N3)}), expect("d", {B(N3)}), unban("d", "192.0.2.0/24", 0), unban("d", "203.0.113.0/24", 0)}},
      {"unban_of_a_host_keeps_the_covering_ban",
       {reg("a"), reg("b"), ban("a", "192.0.2.0/24"), unban("c", "192.0.2.7", 0), expect("b", {B("192.0.2.0/24")})}},
      // The service cannot know which of the reporter's jails its host has cleared.
      {"reporter_of_the_unban_gets_it_too",
       {reg("a"), reg("b"), ban("a", N), list("b", "L"), confirm("b", {"L"}), unban("b", N, 1), expect("b", {U(N)}),
        expect("a", {U(N)})}},
      {"unban_reaches_its_reporter_for_every_ban_it_held",
       {reg("web-1"), reg("web-2"), ban("web-1", "203.0.113.77", "nginx"), list("web-2", "L"), confirm("web-2", {"L"}),
        ban("web-2", "203.0.113.77", "sshd"), unban("web-2", "203.0.113.77", 2),
        expect("web-2", {U("203.0.113.77", "nginx"), U("203.0.113.77", "sshd")}),
        expect("web-1", {U("203.0.113.77", "nginx")})}},
      {"joined_reporter_holds_the_ban",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("b", N), unban("c", N, 1), expect("a", {U(N)}),
        expect("b", {U(N)}), expect("c", {})}},
      {"ban_then_unban_before_fetch_leaves_nothing",
       {reg("a"), reg("b"), reg("c"), ban("a", N), unban("c", N, 1), expect("b", {}), expect("c", {}),
        expect("a", {U(N)})}},
      {"new_agent_gets_every_active_ban_and_nothing_lifted",
       {reg("a"), ban("a", N), ban("a", N2), ban("a", N3, "nginx"), unban("a", N2, 1), reg("e"),
        expect("e", {B(N), B(N3, "nginx")}), list("e", "L"), confirm("e", {"L"}), expect("e", {}),
        check("select sync_from = sync_to from agent where id = {agent:e}", "t"),
        check("select count(*) from agent_ban where agent_id = {agent:e}", "0")}},
      {"new_agent_confirming_part_of_its_sync",
       {reg("a"), ban("a", N), ban("a", N2), ban("a", N3), reg("e"), list("e", "L"), confirm("e", {"L#0"}),
        unban("a", N, 1), expect("e", {B(N2), B(N3), U(N)}), confirm("e", {"L#1"}), unban("a", N3, 1),
        expect("e", {U(N)}), list("e", "L2"), confirm("e", {"L2"}), expect("e", {}),
        check("select sync_from = sync_to from agent where id = {agent:e}", "t"),
        check("select count(*) from agent_ban where agent_id = {agent:e}", "0")}},
      // Listing again between applying and confirming changes nothing: the ban it
      // confirms after the lift is held, so its unban follows.
      {"full_sync_ban_confirmed_after_its_lift_brings_its_unban",
       {reg("a"), reg("c"), ban("a", N), ban("a", N2), reg("e"), list("e", "L"), unban("c", N, 1), expect("e", {B(N2)}),
        expect("e", {B(N2)}), confirm("e", {"L"}), expect("e", {U(N)}), list("e", "L2"), confirm("e", {"L2"}),
        expect("e", {}), check("select count(*) from agent_ban where agent_id = {agent:e}", "0")}},
      {"new_agent_reporting_a_pending_ban_holds_it",
       {reg("a"), ban("a", N), reg("e"), ban("e", N), expect("e", {}), unban("a", N, 1), expect("e", {U(N)})}},
      {"unban_of_an_old_ban_comes_before_its_reban",
       {reg("a"), reg("b"), reg("c"), ban("a", N), list("b", "L"), confirm("b", {"L"}), unban("c", N, 1),
        ban("a", N), expect("b", {U(N), B(N)}), expect("a", {}), expect("c", {B(N)})}},
      {"reban_by_the_opener_before_it_fetched",
       {reg("a"), reg("b"), reg("c"), ban("a", N), unban("c", N, 1), ban("a", N), expect("a", {}),
        expect("b", {B(N)}), expect("c", {B(N)})}},
      {"confirm_ignores_foreign_unknown_and_repeated_ids",
       {reg("a"), reg("b"), reg("c"), reg("d"), ban("a", N), list("b", "Lb"), confirm("b", {"Lb"}),
        unban("d", N, 1), list("b", "Lb2"), confirm("c", {"Lb2"}), expect("b", {U(N)}), expect("c", {}),
        ban("a", N2), list("c", "Lc"), confirm("c", {"Lc", "Lc", "999999", "-1", "0"}), expect("c", {}),
        confirm("c", {"Lc"}), expect("c", {}), expect("b", {U(N), B(N2)}), confirm("b", {}),
        expect("b", {U(N), B(N2)})}},
      {"confirming_a_ban_after_its_lift_brings_the_unban",
       {reg("a"), reg("b"), reg("c"), ban("a", N), list("b", "L"), unban("c", N, 1), confirm("b", {"L"}),
        expect("b", {U(N)}), list("b", "L2"), confirm("b", {"L2"}), expect("b", {})}},
      {"late_confirm_still_counts_after_a_second_listing",
       {reg("a"), reg("b"), reg("c"), ban("a", N), list("b", "L1"), unban("c", N, 1), expect("b", {}),
        confirm("b", {"L1"}), expect("b", {U(N)})}},
      {"late_confirm_of_a_lifted_and_rebanned_key",
       {reg("a"), reg("b"), reg("c"), ban("a", N), list("b", "L1"), unban("c", N, 1), ban("a", N),
        list("b", "L2"), confirm("b", {"L1", "L2"}), expect("b", {})}},
      {"a_ban_confirmed_after_its_lift_brings_its_unban_whatever_came_between",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("a", N2), list("b", "L"), unban("c", N, 1),
        confirm("b", {"L#1"}), expect("b", {}), confirm("b", {"L#0"}), expect("b", {U(N)})}},
      {"allowlist_refuses_inside_and_containing_networks",
       {sql("select allowlist_add('10.0.0.0/8', 'office')"), reg("a"), reg("b"), ban("a", "10.1.2.3", "sshd", 0),
        ban("a", "0.0.0.0/0", "sshd", 0), ban("a", "10.0.0.0/8", "sshd", 0), ban("a", "11.0.0.1"),
        expect("b", {B("11.0.0.1")}), check("select count(*) from report where outcome = 'refused'", "3"),
        check("select count(*) from ban where network <<= '10.0.0.0/8'", "0"),
        check("select string_agg(network || ' ' || comment, ',') from allowlist_list()", "10.0.0.0/8 office"),
        check("select allowlist_remove('10.0.0.0/8')", "t"), check("select allowlist_remove('10.0.0.0/8')", "f"),
        ban("a", "10.1.2.3"), expect("b", {B("11.0.0.1"), B("10.1.2.3")})}},
      {"allowlisting_lifts_the_bans_it_covers",
       {reg("a"), reg("b"), reg("c"), ban("a", "203.0.113.5"), ban("a", "2001:db8::1"), list("b", "L"),
        confirm("b", {"L"}), check("select allowlist_add('203.0.113.0/24', 'partner')", "1"),
        check("select allowlist_add('2001:db8::/32', 'partner v6')", "1"),
        expect("b", {U("203.0.113.5"), U("2001:db8::1")}), expect("c", {}), expect("a", {U("203.0.113.5"), U("2001:db8::1")}),
        ban("a", "203.0.113.5", "sshd", 0), ban("b", "2001:db8:5::/48", "sshd", 0), expect("c", {})}},
      // An entry lifts what is inside it and what contains it (host bits or not), in its
      // own family only.
      {"allowlisting_lifts_bans_inside_and_containing_it",
       {reg("a"), reg("b"), ban("a", "203.0.113.5"), ban("a", "203.0.113.0/24"), ban("a", "203.0.0.0/16"),
        ban("a", "203.0.77.1/16"), ban("a", "0.0.0.0/0"), ban("a", "203.0.114.1"), ban("a", "203.0.114.0/23"),
        ban("a", "::ffff:203.0.113.5"), ban("a", "2001:db8::/32"), ban("a", "2001:db8:1::5"), ban("a", "2001:db8:2::5"),
        ban("a", "::/0"), check("select allowlist_add('203.0.113.0/24', 'partner')", "5"),
        check("select string_agg(abbrev(network), ' ' order by id) from ban where lift_reason = 'allowlist'",
              "203.0.113.5 203.0.113.0/24 203.0.0.0/16 203.0.77.1/16 0.0.0.0/0"),
        check("select allowlist_add('2001:db8:1::/48', 'partner v6')", "3"),
        expect("b", {B("203.0.114.1"), B("203.0.114.0/23"), B("::ffff:203.0.113.5"), B("2001:db8:2::5")})}},
      // An unban of a whole family lifts all of it and nothing of the other.
      {"unbans_of_everything_stay_in_their_family",
       {reg("a"), reg("b"), ban("a", N), ban("a", "10.0.0.0/8"), ban("a", "2001:db8::1"), ban("a", "::ffff:192.0.2.10"),
        ban("a", "2001:db8::/32"), list("b", "L"), confirm("b", {"L"}), unban("c", "0.0.0.0/0", 2),
        expect("b", {U(N), U("10.0.0.0/8")}), unban("c", "::/0", 3),
        expect("b", {U(N), U("10.0.0.0/8"), U("2001:db8::1"), U("::ffff:192.0.2.10"), U("2001:db8::/32")})}},
      // A network with host bits is inside the network it names.
      {"unban_lifts_what_is_inside_and_keeps_what_contains",
       {reg("a"), reg("b"), ban("a", "192.0.2.0/24"), ban("a", "192.0.2.7"), ban("a", "192.0.2.7/30"),
        ban("a", "192.0.2.8"), unban("c", "192.0.2.4/30", 2), expect("b", {B("192.0.2.0/24"), B("192.0.2.8")})}},
      {"report_already_expired_is_only_recorded",
       {reg("a"), reg("b"), ban("a", N, "sshd", 0, 50, 100), ban("a", N, "sshd", 0, 100, 100), expect("b", {}),
        check("select count(*) from report where outcome = 'expired'", "2"), check("select count(*) from ban", "0")}},
      {"sweep_lifts_bans_whose_reports_all_expired",
       {reg("a"), reg("b"), reg("c"), ban("a", N, "sshd", 1, kPast), ban("b", N, "sshd", 1, kPast),
        ban("a", N2, "sshd", 1, kFuture), ban("a", N3), ban("a", "203.0.113.1", "sshd", 1, kPast),
        ban("b", "203.0.113.1", "sshd", 1, kFuture), ban("a", "203.0.113.2", "sshd", 1, kPast),
        ban("b", "203.0.113.2"), expect("c", {B(N2), B(N3), B("203.0.113.1"), B("203.0.113.2")}), sweep(1),
        expect("a", {U(N)}), expect("b", {B(N2), B(N3), U(N)}),
        expect("c", {B(N2), B(N3), B("203.0.113.1"), B("203.0.113.2")}), sweep(0)}},
      {"expired_ban_is_not_offered_before_the_sweep",
       {reg("a"), reg("b"), ban("a", N, "sshd", 1, kPast), expect("b", {}), expect("a", {}), sweep(1),
        expect("a", {U(N)}), expect("b", {})}},
      {"report_revives_an_expired_unswept_ban",
       {reg("a"), reg("b"), reg("c"), ban("a", N, "sshd", 1, kPast), expect("c", {}), ban("b", N), expect("c", {B(N)}),
        sweep(0)}},
      {"expiry_is_the_latest_and_none_wins",
       {reg("a"), reg("b"), ban("a", N, "sshd", 1, 2000), ban("b", N, "sshd", 1, 3000),
        check("select expires_at = {t:3000} from ban", "t"), ban("a", N, "sshd", 1, 2500),
        check("select expires_at = {t:3000} from ban", "t"), ban("b", N), check("select expires_at is null from ban", "t"),
        ban("a", N, "sshd", 1, 4000), check("select expires_at is null from ban", "t")}},
      {"ipv6_and_mapped_addresses",
       {reg("a"), reg("b"), ban("a", "2001:db8::1"), ban("a", "2001:db8:1::/48"), ban("a", "::ffff:192.0.2.7"),
        list("b", "L"), confirm("b", {"L"}), unban("c", "2001:db8::/32", 2), unban("c", "192.0.2.0/24", 0),
        expect("b", {U("2001:db8::1"), U("2001:db8:1::/48")}), expect("c", {B("::ffff:192.0.2.7")})}},
      {"jails_are_separate_bans",
       {reg("a"), reg("b"), reg("c"), ban("a", N, "sshd"), ban("b", N, "nginx"), expect("a", {B(N, "nginx")}),
        expect("b", {B(N, "sshd")}), expect("c", {B(N, "sshd"), B(N, "nginx")})}},
      {"host_bits_are_part_of_the_key",
       {reg("a"), reg("b"), ban("a", "192.0.2.7/24"), ban("a", "192.0.2.0/24"),
        expect("b", {B("192.0.2.7/24"), B("192.0.2.0/24")}), unban("c", "192.0.2.0/24", 2)}},
      {"own_bans_move_the_cursor_when_listing",
       {reg("a"), reg("b"), ban("a", N), ban("a", N2), ban("a", N3), expect("a", {}),
        check("select cursor_id = (select max(id) from ban) from agent where id = {agent:a}", "t"),
        expect("b", {B(N), B(N2), B(N3)})}},
      {"confirmed_actions_leave_no_rows_behind",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("a", N2), list("b", "L"), confirm("b", {"L"}),
        unban("c", N, 1), list("b", "L2"), confirm("b", {"L2"}), expect("b", {}),
        check("select count(*) from agent_ban", "0"),
        check("select cursor_id = (select max(greatest(id, coalesce(unban_id, 0))) from ban) from agent "
              "where id = {agent:b}",
              "t")}},
      {"unconfirmed_lifted_ban_stays_unheld_behind_a_blocker",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("a", N2), list("b", "L"), unban("c", N, 1), confirm("b", {}),
        expect("b", {B(N2)}), confirm("b", {"L#1"}), expect("b", {})}},
      {"an_unconfirmed_action_is_the_only_row_kept",
       {reg("a"), reg("b"), ban("a", N), ban("a", N2), ban("a", N3), list("b", "L"), confirm("b", {"L#0", "L#2"}),
        expect("b", {B(N2)}), check("select count(*) from agent_ban where agent_id = {agent:b}", "1"),
        confirm("b", {"L#1"}), expect("b", {}), check("select count(*) from agent_ban", "0")}},
      // An action the host can never apply (a jail it lacks) stays due, and is all the
      // agent's state however much it confirms after it.
      {"one_unconfirmable_action_stays_one_row",
       {reg("a"), reg("b"), ban("a", N, "nojail"), ban("a", N2), ban("a", N3), list("b", "L"), confirm("b", {"L#1", "L#2"}),
        ban("a", "192.0.2.30"), ban("a", "192.0.2.31"), list("b", "L2"), confirm("b", {"L2#1", "L2#2"}),
        expect("b", {B(N, "nojail")}), check("select count(*) from agent_ban where agent_id = {agent:b}", "1"),
        check("select cursor_id = (select max(id) from ban) from agent where id = {agent:b}", "t")}},
      // A waiting agent confirms what it was just sent, right above its cursor: the short
      // way, the same result (nothing due, no row, the cursor at the last action), also
      // with its own ban and a ban opened and lifted unseen among those ids.
      {"confirming_the_actions_just_above_the_cursor_takes_the_short_way",
       {reg("a"), reg("b"), reg("c"), ban("a", N), ban("b", N3), ban("a", N2), list("b", "L"),
        confirm_by("b", {"L"}, false), expect("b", {}), unban("c", N, 1), list("b", "L2"), confirm_by("b", {"L2"}, false),
        expect("b", {}), ban("c", "192.0.2.30"), unban("c", "192.0.2.30", 1), ban("a", "192.0.2.31"), list("b", "L3"),
        confirm_by("b", {"L3"}, false), expect("b", {}), check("select count(*) from agent_ban", "0"),
        check("select cursor_id = (select max(greatest(id, coalesce(unban_id, 0))) from ban) from agent "
              "where id = {agent:b}",
              "t"),
        unban("a", N3, 1), expect("b", {U(N3)}), expect("a", {U(N)})}},
      // Where the short way must not decide, the full settling does, as the results show.
      {"short_way_not_for_an_action_left_due_nor_an_agent_with_rows",
       {reg("a"), reg("b"), ban("a", N, "nojail"), ban("a", N2), list("b", "L"), confirm_by("b", {"L#1"}, true),
        expect("b", {B(N, "nojail")}), check("select count(*) from agent_ban where agent_id = {agent:b}", "1"),
        ban("a", N3), list("b", "L2"), confirm_by("b", {"L2#1"}, true), expect("b", {B(N, "nojail")})}},
      // The row kept for the unban is the agent's only one; confirming the unban deletes it
      // the short way.
      {"short_way_not_for_an_unban_left_unconfirmed_but_for_its_row",
       {reg("a"), reg("b"), ban("a", N), list("b", "L"), confirm_by("b", {"L"}, false), unban("a", N, 1), ban("a", N2),
        list("b", "L2"), confirm_by("b", {"L2#1"}, true), expect("b", {U(N)}),
        check("select count(*) from agent_ban where agent_id = {agent:b}", "1"), confirm_by("b", {"L2#0"}, false),
        expect("b", {}), check("select count(*) from agent_ban", "0"), unban("a", N2, 1), expect("b", {U(N2)})}},
      // Ids confirmed again, or never handed out, are ignored either way.
      {"ids_confirmed_again_or_not_handed_out_change_nothing",
       {reg("a"), reg("b"), ban("a", N), list("b", "L"), confirm_by("b", {"L"}, false), confirm_by("b", {"L"}, false),
        expect("b", {}), ban("a", N2), list("b", "L2"), confirm_by("b", {"L2", "999999"}, false), expect("b", {}),
        check("select count(*) from agent_ban", "0"), unban("a", N, 1), expect("b", {U(N)})}},
      // Actions committed after the agent's listing stay due when it confirms the listing:
      // the cursor stops below the first of them, with no row, and the next confirmation
      // takes the short way again. A newer unban of a ban it confirms stops it the same way.
      {"newer_actions_left_due_stop_the_short_way_below_them",
       {reg("a"), reg("b"), reg("c"), ban("a", N), list("b", "L"), ban("a", N2), ban("c", N3), confirm_by("b", {"L"}, false),
        check("select count(*) from agent_ban", "0"),
        check("select cursor_id = (select min(id) from ban) from agent where id = {agent:b}", "t"),
        expect("b", {B(N2), B(N3)}), list("b", "L2"), unban("c", N3, 1), confirm_by("b", {"L2"}, false),
        expect("b", {U(N3)}), check("select count(*) from agent_ban", "0"), list("b", "L3"),
        confirm_by("b", {"L3"}, false), expect("b", {}),
        check("select cursor_id = (select max(unban_id) from ban) from agent where id = {agent:b}", "t")}},
      // An id handed out and not committed yet: the cursor stops below it (a listing
      // moves it on only once no writer can still commit it).
      {"an_id_in_flight_stops_the_short_way_below_it",
       {reg("a"), reg("b"), ban("a", N), list("b", "L"), sql("select nextval('action_id_seq')"),
        confirm_by("b", {"L"}, false),
        check("select cursor_id = (select max(id) from ban) from agent where id = {agent:b}", "t"),
        check("select count(*) from agent_ban", "0"), expect("b", {}), ban("a", N2), expect("b", {B(N2)})}},
      {"short_way_not_past_an_id_handed_out_and_never_used",
       {reg("a"), reg("b"), ban("a", N), list("b", "L"), confirm_by("b", {"L"}, false),
        sql("select nextval('action_id_seq')"), ban("a", N2), list("b", "L2"), confirm_by("b", {"L2"}, true),
        expect("b", {}), check("select cursor_id = (select last_value from action_id_seq) from agent where id = {agent:b}", "t"),
        ban("a", N3), list("b", "L3"), confirm_by("b", {"L3"}, false), expect("b", {})}},
      {"short_way_only_once_the_full_sync_is_done",
       {reg("a"), ban("a", N), ban("a", N2, "nojail"), reg("e"), list("e", "L"), confirm_by("e", {"L#0"}, true),
        ban("a", N3), list("e", "L2"), confirm_by("e", {"L2#1"}, true), expect("e", {B(N2, "nojail")}),
        check("select sync_from < sync_to from agent where id = {agent:e}", "t"), reg("f"), list("f", "Lf"),
        confirm_by("f", {"Lf"}, true), check("select sync_from = sync_to from agent where id = {agent:f}", "t"),
        ban("a", "192.0.2.30"), list("f", "Lf2"), confirm_by("f", {"Lf2"}, false), expect("f", {}),
        expect("e", {B(N2, "nojail"), B("192.0.2.30")})}},
  };
}

class SchemaScenario : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets its database and its runner inside the test body, so no agents, ids or
// cursors carry over and scenarios can run alone or in any order.
TEST_P(SchemaScenario, PendingListsMatch) {
  Runner runner(schema_database());
  runner.run(GetParam());
}

// The generator names each test after its scenario, giving for instance
// Fleet/SchemaScenario.PendingListsMatch/jails_are_separate_bans, which can be passed to a test
// filter. Without it the tests would be numbered, and inserting a scenario would rename those
// after it.
INSTANTIATE_TEST_SUITE_P(Fleet, SchemaScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// GoogleTest builds a new fixture object for every test, so each one asks for its database and
// opens its connection anew. These tests call the routines directly with fixed times, where the
// scenarios work relative to the clock.
class SchemaRoutines : public ::testing::Test {
 protected:
  // Must stay declared before `conn_`: members are initialised in declaration order, and the
  // connection string is built from this name.
  std::string db_ = schema_database();
  Conn conn_{PgCluster::shared().conninfo(db_)};
};

TEST_F(SchemaRoutines, AgentRefreshKeepsIdAndNeverMovesBack) {
  auto id = conn_.register_agent("CN=host1", "2030-01-01 10:00:00+00", 1, 4, 0, "192.0.2.1");
  // A later call without a version moves the address and the last-seen time but must keep the
  // known version, so the row still reads 1.4.0 after it.
  EXPECT_EQ(conn_.register_agent("CN=host1", "2030-01-01 10:05:00+00", std::nullopt, std::nullopt, std::nullopt,
                                 "192.0.2.2"),
            id);
  // Builds one line of address, version and whether the last-seen time is exactly 10:05. Joining a
  // null with || gives null, so an agent with no version would show "-" instead of losing the
  // whole line.
  const std::string row =
      "select address || ' ' || coalesce(version_major || '.' || version_minor || '.' || version_patch, '-') || ' ' "
      "|| (last_seen = '2030-01-01 10:05:00+00') from agent where subject_dn = 'CN=host1'";
  EXPECT_EQ(conn_.value(row), "192.0.2.2 1.4.0 true");
  // An older request keeps its id but refreshes nothing.
  EXPECT_EQ(conn_.register_agent("CN=host1", "2030-01-01 09:00:00+00", 9, 9, 9, "192.0.2.9"), id);
  // The same line as before: the 09:00 call carried version 9.9.9 and another address, and neither
  // may replace what the 10:05 call left.
  EXPECT_EQ(conn_.value(row), "192.0.2.2 1.4.0 true");
  EXPECT_EQ(conn_.register_agent("CN=host1", "2030-01-01 10:06:00+00", 2, 0, 1, "192.0.2.3"), id);
  // Cuts the query off before its last-seen part and puts the FROM clause back. That part compares
  // with 10:05 and would now be false, as the 10:06 call has moved the time on. What remains is
  // the address and the version.
  EXPECT_EQ(conn_.value(row.substr(0, row.find(" || ' ' || (last_seen")) + " from agent where subject_dn = 'CN=host1'"),
            "192.0.2.3 2.0.1");
  // The subject is an ordinary key even when it has no CN= form, so a different text gives a
  // different agent.
  EXPECT_NE(conn_.register_agent("no cert", "2030-01-01 10:00:00+00"), id);
  // A caller address that is not an address is stored as given.
  EXPECT_NE(conn_.register_agent("CN=host2", "2030-01-01 10:00:00+00", std::nullopt, std::nullopt, std::nullopt,
                                 "192.0.2.1, 10.0.0.1"),
            id);
}

TEST_F(SchemaRoutines, EveryReportIsKeptForAudit) {
  // Six calls follow, one for each outcome the test knows: opened, joined, refused, expired,
  // lifted and unmatched. Their order matters, as the expected text lists the reports by id.
  auto a = conn_.register_agent("CN=a", "2030-01-01 10:00:00+00");
  conn_.exec("select allowlist_add('10.0.0.0/8', 'lab')");
  // Opens the ban the next report joins. Its expiry lies after its report time, so it counts as
  // live although all the times are fixed dates.
  conn_.create_ban("192.0.2.1", "sshd", a, "2030-01-01 10:00:00+00", "2030-01-02 00:00:00+00", "brute force",
                   "203.0.113.9");
  // No description is given here, which later shows up as a missing field in the joined report's
  // line.
  conn_.create_ban("192.0.2.1", "sshd", a, "2030-01-01 10:01:00+00", std::nullopt, std::nullopt, "203.0.113.9");
  conn_.create_ban("10.0.0.1", "sshd", a, "2030-01-01 10:02:00+00", std::nullopt, "lab host", "203.0.113.9");
  // The expiry is three minutes before the report's own time of 10:03, so the report is recorded
  // as expired and opens nothing. That is why the unban below finds a single ban.
  conn_.create_ban("192.0.2.2", "sshd", a, "2030-01-01 10:03:00+00", "2030-01-01 10:00:00+00", "late",
                   "203.0.113.9");
  conn_.create_unban("192.0.2.0/24", a, "2030-01-01 10:04:00+00", "203.0.113.9");
  conn_.create_unban("192.0.2.0/24", a, "2030-01-01 10:05:00+00", "203.0.113.9");
  // concat_ws leaves out null fields together with their separator, so lines differ in length: the
  // joined ban goes from "sshd" straight to "t", and the unbans have neither jail nor description.
  // The last field tells whether the report is tied to a ban through `ban_id`, which is false even
  // for the unban that lifted one.
  auto r = conn_.exec(
      "select string_agg(concat_ws('|', kind, outcome, agent_id, address, to_char(reported_at at time zone 'UTC', "
      "'HH24:MI'), network, jail, description, ban_id is not null), ';' order by id) from report");
  EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0)),
            "ban|opened|" + std::to_string(a) + "|203.0.113.9|10:00|192.0.2.1|sshd|brute force|t;"
            "ban|joined|" + std::to_string(a) + "|203.0.113.9|10:01|192.0.2.1|sshd|t;"
            "ban|refused|" + std::to_string(a) + "|203.0.113.9|10:02|10.0.0.1|sshd|lab host|f;"
            "ban|expired|" + std::to_string(a) + "|203.0.113.9|10:03|192.0.2.2|sshd|late|f;"
            "unban|lifted|" + std::to_string(a) + "|203.0.113.9|10:04|192.0.2.0/24|f;"
            "unban|unmatched|" + std::to_string(a) + "|203.0.113.9|10:05|192.0.2.0/24|f");
  // The link from an unban's report to a ban is kept on the ban instead, in `lifted_report` and
  // `lifted_by`. Just one ban was lifted, so exactly one row may match.
  EXPECT_EQ(conn_.value("select count(*) from ban b join report r on r.id = b.lifted_report "
                        "where r.outcome = 'lifted' and b.lifted_by = r.agent_id"),
            "1");
}

// An import opens what is not actively banned in its jail, joins what is (an active ban
// takes the later expiry, none being later than any), and refuses allowlisted networks;
// each line counts once.
TEST_F(SchemaRoutines, ImportJoinsActiveBansWithTheLaterExpiry) {
  // The report time of all the calls. The bans set up below cover the cases an import meets: a
  // shorter expiry, a longer one, none, a lifted ban, and an active ban in another jail.
  const std::string t = "2030-01-01 10:00:00+00";
  auto a = conn_.register_agent("CN=a", t);
  conn_.exec("select allowlist_add('10.0.0.0/8', 'lab')");
  conn_.create_ban("192.0.2.1", "sshd", a, t, "2030-01-02 00:00:00+00", std::nullopt, "203.0.113.9");  // shorter
  conn_.create_ban("192.0.2.2", "sshd", a, t, "2040-01-01 00:00:00+00", std::nullopt, "203.0.113.9");  // longer
  conn_.create_ban("192.0.2.3", "sshd", a, t, std::nullopt, std::nullopt, "203.0.113.9");              // none
  conn_.create_ban("192.0.2.4", "sshd", a, t, std::nullopt, std::nullopt, "203.0.113.9");
  conn_.create_unban("192.0.2.4", a, t, "203.0.113.9");                                                // lifted
  conn_.create_ban("192.0.2.5", "nginx", a, t, std::nullopt, std::nullopt, "203.0.113.9");             // other jail
  // Shows each active ban with the year of its expiry, or "none", and whether an import opened it.
  // The year is enough because the dates used lie in different years, and a joined ban must keep
  // "false" there even when the import changed its expiry.
  const std::string bans =
      "select string_agg(host(network) || ' ' || jail || ' ' || coalesce(to_char(expires_at at time zone 'UTC', "
      "'YYYY'), 'none') || ' ' || (opened_import is not null), ', ' order by network, jail, id) "
      "from ban where unban_id is null";
  // Joins the three counters of one batch into a single text, in the order added, already banned,
  // allowlisted.
  const std::string batch = "select added || ' ' || already || ' ' || allowlisted from import_batch($1, $2)";

  // Starts a run for jail sshd with an expiry in 2035 and yields its id as text. Both batches
  // below use this id, so their counts should add up in a single run.
  const std::string until_2035 = conn_.value("select import_begin('op', 'list', 'sshd', null, '2035-06-01', null)");
  EXPECT_EQ(conn_.value(batch, {p_int8(std::stoll(until_2035)),
                                p_text("192.0.2.6\n192.0.2.1\n192.0.2.2\n10.0.0.1\n192.0.2.3\n192.0.2.6")}),
            "1 4 1");
  // The ban on .4 was lifted and .5 is banned only under nginx, so both open new sshd bans; .1 is
  // still active and joins. Lifted bans and other jails must not count as already banned.
  EXPECT_EQ(conn_.value(batch, {p_int8(std::stoll(until_2035)), p_text("192.0.2.4\n192.0.2.5\n192.0.2.1")}),
            "2 1 0");
  EXPECT_EQ(conn_.value(bans),
            "192.0.2.1 sshd 2035 false, 192.0.2.2 sshd 2040 false, 192.0.2.3 sshd none false, "
            "192.0.2.4 sshd 2035 true, 192.0.2.5 nginx none false, 192.0.2.5 sshd 2035 true, "
            "192.0.2.6 sshd 2035 true");
  // The run's totals are the sums of its two batches: 1 + 2 added, 4 + 1 already there, 1 + 0
  // allowlisted.
  EXPECT_EQ(conn_.value("select added || ' ' || already || ' ' || allowlisted from import_run where id = " +
                        until_2035),
            "3 5 1");

  // Without an expiry, every active ban of the jail it names becomes permanent.
  const std::string forever = conn_.value("select import_begin('op', 'list', 'sshd', null, null, null)");
  // The first three are active and join; .7 is new.
  EXPECT_EQ(conn_.value(batch, {p_int8(std::stoll(forever)), p_text("192.0.2.1\n192.0.2.2\n192.0.2.3\n192.0.2.7")}),
            "1 3 0");
  EXPECT_EQ(conn_.value("select string_agg(host(network), ' ' order by network) from ban "
                        "where unban_id is null and jail = 'sshd' and expires_at is null"),
            "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.7");
}

// The bans list names who opened and who lifted each ban as a single ban's history does:
// the first agent that reported it (not one that joined it), an operator, an import, an
// agent since removed; an agent's unban, an operator's.
TEST_F(SchemaRoutines, BansListNamesOpenersAndLiftersAsTheHistoryDoes) {
  const std::string t = "2030-01-01 10:00:00+00";
  auto a = conn_.register_agent("CN=a", t);
  auto b = conn_.register_agent("CN=b", t);
  auto c = conn_.register_agent("CN=c", t);
  conn_.create_ban("192.0.2.1", "sshd", a, t);
  // Joining leaves the opener alone, so the list has to show CN=a for this ban.
  conn_.create_ban("192.0.2.1", "sshd", b, t);  // joins
  conn_.exec("select * from operator_ban('192.0.2.2', 'sshd', null, null, 'op@host', null)");
  const std::string import = conn_.value("select import_begin('imp@host', 'list', 'sshd', null, null, null)");
  // An import opens bans only when a batch is fed to it, so the run started above needs this call
  // before it has a ban to its name.
  conn_.exec("select * from import_batch($1, '192.0.2.3')", {p_int8(std::stoll(import))});
  conn_.create_ban("192.0.2.4", "sshd", c, t);
  // Must come after CN=c has opened its ban. The ban stays active without its agent, and the list
  // is expected to keep the name, marked "(removed)".
  conn_.exec("select * from remove_agent('CN=c', 'op@host')");
  conn_.create_unban("192.0.2.1", b, t);
  conn_.exec("select * from operator_unban('192.0.2.2', 'op2@host', null)");

  // One expression is used in both queries below, so the two texts can be compared directly. A ban
  // not lifted yet has no lifter and shows "-".
  const std::string names =
      "string_agg(host(network) || ' ' || opened_by || ' / ' || coalesce(lifted_by, '-') || ' ' || state, ', ' "
      "order by id)";
  // The text is kept because it is compared twice: with the names written out here, and with what
  // the per-address history gives.
  const std::string listed = conn_.value("select " + names + " from ban_list('all', null, null, 0, 100)");
  EXPECT_EQ(listed, "192.0.2.1 CN=a / CN=b lifted, 192.0.2.2 operator op@host / operator op2@host lifted, "
                    "192.0.2.3 import #" + import + " by imp@host / - active, 192.0.2.4 CN=c (removed) / - active");
  // For each ban this asks for the history of its network and keeps the entry with the ban's own
  // id, since an address may have several. If the list and the history worked out names
  // differently, this comparison would fail even where the expected text above was adjusted.
  EXPECT_EQ(conn_.value("select " + names + " from (select h.* from ban x, address_bans(x.network) h where h.id = x.id) h"), listed);
}

// Retention removes what no agent can be sent again, keeps the rest, and takes batches.
TEST_F(SchemaRoutines, PruneRemovesOnlyWhatNoAgentCanStillBeSent) {
  const std::string t = "2030-01-01 10:00:00+00";
  auto a = conn_.register_agent("CN=a", t);
  auto b = conn_.register_agent("CN=b", t);
  auto c = conn_.register_agent("CN=c", t);
  conn_.exec("select allowlist_add('10.0.0.0/8', 'lab')");
  // Dereferencing the result relies on the report opening a ban, which holds in a new database
  // with this address off the allowlist. The ids are needed for the confirmation below.
  auto b1 = *conn_.create_ban("192.0.2.1", "sshd", a, t);
  auto b2 = *conn_.create_ban("192.0.2.2", "sshd", a, t);
  conn_.create_ban("10.0.0.1", "sshd", a, t);     // refused: a report of no ban
  conn_.create_unban("203.0.113.0/24", c, t);     // unmatched: likewise
  // Makes b a holder of both bans, so b is due the unban of the first. Agent c confirms nothing
  // and so never holds either.
  conn_.confirm(b, {b1, b2}, t);
  auto u1 = conn_.create_unban("192.0.2.1", c, t);
  // Fatal on purpose, because `u1[0]` is read further down and would be out of bounds for an empty
  // result.
  ASSERT_EQ(u1.size(), 1u);
  // CALL returns a procedure's output arguments as one row; the nulls fill their places in the
  // argument list. The first two columns are the numbers of bans and reports removed, turned into
  // one text so that a single comparison covers both.
  auto prune = [&](const std::string& age, int batch) {
    auto r = conn_.exec("call prune_history($1::interval, $2, null, null, null)",
                        {p_text(age), {23, std::to_string(batch)}});
    return std::string(PQgetvalue(r.get(), 0, 0)) + " bans, " + PQgetvalue(r.get(), 0, 1) + " reports";
  };
  const std::string bans = "select string_agg(host(network), ',' order by id) from ban";
  const std::string reports = "select string_agg(outcome, ',' order by id) from report";

  EXPECT_EQ(prune("1 hour", 1), "0 bans, 0 reports") << "nothing is that old";
  // a (its opener) and b (which holds it) have yet to fetch the unban: the lifted ban stays,
  // and so does the audit of the active one; the reports of no ban go.
  EXPECT_EQ(prune("0 seconds", 1), "0 bans, 2 reports");
  // Although the batch size was 1, two reports went in that call: the procedure works through
  // batch after batch until nothing is left, and the size limits one round, not the total.
  EXPECT_EQ(conn_.value(bans), "192.0.2.1,192.0.2.2");
  EXPECT_EQ(conn_.value(reports), "opened,opened,lifted");
  // The opener's pending entry is the unban of its first ban, which is the reason that ban had to
  // survive.
  EXPECT_EQ(conn_.list(a).size(), 1u);
  // With this a is done with the unban, but one agent's confirmation is not enough: b still holds
  // the ban.
  conn_.confirm(a, {u1[0]}, t);
  EXPECT_EQ(prune("0 seconds", 1), "0 bans, 0 reports") << "b still has to fetch it";
  conn_.confirm(b, {u1[0]}, t);
  EXPECT_EQ(prune("0 seconds", 1), "1 bans, 2 reports") << "the ban, its report and the unban's";
  // The active ban stays however old it is, and with it the report that opened it.
  EXPECT_EQ(conn_.value(bans), "192.0.2.2");
  EXPECT_EQ(conn_.value(reports), "opened");
  // The two agents that had settled everything see no change from the pruning. Agent c has
  // confirmed nothing, yet it is sent one action only, the ban that is still active; the one
  // pruned was already lifted and c never held it.
  EXPECT_TRUE(conn_.list(a).empty());
  EXPECT_TRUE(conn_.list(b).empty());
  EXPECT_EQ(conn_.list(c).size(), 1u);

  // A negative age and a batch of 0 must be rejected, and the message has to name the procedure so
  // that an operator can tell which call was wrong.
  for (const auto& [age, batch] : std::vector<std::pair<std::string, int>>{{"-1 second", 10}, {"1 day", 0}}) {
    auto err = conn_.exec_error("call prune_history($1::interval, $2, null, null, null)",
                                {p_text(age), {23, std::to_string(batch)}});
    EXPECT_NE(err.find("prune_history"), std::string::npos) << err;
  }
}

// Retention's rule stated directly: the lifted bans, lifted before now, that no agent
// may still be due. prune_history and history_prunable must remove exactly these.
constexpr const char* kNoAgentNeeds =
    "select coalesce(string_agg(c.id::text, ',' order by c.id), '') from ban c"
    " where c.unban_id is not null and c.lifted_at < now()"
    "   and not exists (select 1 from agent_ban k where k.ban_id = c.id and k.held)"
    "   and not exists (select 1 from agent g where g.cursor_id >= c.id and g.cursor_id < c.unban_id"
    "                     and not (c.id > g.sync_from and c.id <= g.sync_to))"
    "   and not exists (select 1 from agent g where g.id = c.opened_by and g.cursor_id < c.unban_id)";

// Writes agents, bans and rows straight into the tables instead of going through the routines.
// That allows cursors, sync ranges and ids to be put at exact positions which ordinary calls would
// reach with difficulty. Each test then compares the pruning with kNoAgentNeeds, a plain query
// that ignores speed.
class PruneRule : public SchemaRoutines {
 protected:
  // Rows that refer to others go first: `agent_ban` names bans and agents, and `ban` names its
  // opener. Clearing lets one test run many cases in a single database.
  void clear() {
    for (const char* table : {"agent_ban", "ban", "agent"}) conn_.exec(std::string("delete from ") + table);
  }
  // `from` and `to` bound the full sync as (from, to]: the lower end is outside and the upper
  // inside, so equal values mean that no ban is covered.
  void add_agent(const std::string& dn, std::int64_t cursor, std::int64_t from, std::int64_t to) {
    conn_.exec("insert into agent (subject_dn, address, first_seen, last_seen, cursor_id, sync_from, sync_to) "
               "values ($1, 'x', now(), now(), $2, $3, $4)",
               {p_text(dn), p_int8(cursor), p_int8(from), p_int8(to)});
  }
  // A ban of 192.0.2.0 + n opened by `opener`; lifted (a day ago, or in a day when not
  // `past`) unless unban is 0.
  void add_ban(std::int64_t id, std::int64_t unban, const std::string& opener, bool past = true) {
    conn_.exec("insert into ban (id, network, jail, opened_by, last_report_at, unban_id, lifted_at, lift_reason) "
               "select $1, '192.0.2.0'::inet + $1, 'sshd', g.id, now(), nullif($2, 0), "
               "case when $2 <> 0 then now() + case when $4 then interval '-1 day' else interval '1 day' end end, "
               "case when $2 <> 0 then 'unban' end from agent g where g.subject_dn = $3",
               {p_int8(id), p_int8(unban), p_text(opener), {16, past ? "t" : "f"}});
  }
  // Records for one agent whether it holds the ban. As in add_ban, an unknown name inserts no row,
  // and the ban is expected to be there already.
  void add_belief(const std::string& dn, std::int64_t ban, bool held) {
    conn_.exec("insert into agent_ban (agent_id, ban_id, held) select g.id, $2, $3 from agent g "
               "where g.subject_dn = $1",
               {p_text(dn), p_int8(ban), {16, held ? "t" : "f"}});
  }
  // string_agg over no rows gives null, so the coalesce turns an emptied table into an empty text
  // that can be compared.
  std::string bans() { return conn_.value("select coalesce(string_agg(id::text, ',' order by id), '') from ban"); }
  // Checks that the dry run counts and the prune removes exactly what the rule says.
  void expect_prune_follows_rule(int batch, const std::string& context) {
    // Has to be read before the prune runs: afterwards the bans it names are gone and the query
    // would answer for a different state.
    const std::string want = conn_.value(kNoAgentNeeds);
    // Counts the separators and adds one, so "10,12" gives 2. An empty text has no separator
    // either but stands for no bans, hence the separate case.
    const auto count = want.empty() ? 0 : std::count(want.begin(), want.end(), ',') + 1;
    // The dry run comes before the real one and must announce the same number that is then
    // removed.
    EXPECT_EQ(conn_.value("select bans from history_prunable(now())"), std::to_string(count)) << context;
    const std::string before = bans();
    // An age of zero makes every ban lifted before now a candidate, which matches the `lifted_at <
    // now()` in the rule.
    conn_.exec("call prune_history('0 seconds', $1, null, null, null)", {{23, std::to_string(batch)}});
    std::set<std::string> kept, removed;
    // Reading past the last comma sets the end flag and stops the loop. An empty text still yields
    // one empty piece, which is skipped so that it does not count as an id.
    for (std::stringstream ss(bans()); ss.good();) {
      std::string id;
      std::getline(ss, id, ',');
      if (!id.empty()) kept.insert(id);
    }
    std::string got;
    // Collects the ids that were there before and are not now. They keep their numeric order from
    // bans(), which is also the order of the rule's list, so comparing the two as text is enough.
    // It catches a ban removed too many as well as one left over.
    for (std::stringstream ss(before); ss.good();) {
      std::string id;
      std::getline(ss, id, ',');
      if (!id.empty() && !kept.count(id)) got += (got.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(got, want) << context;
  }
};

// One lifted ban [10, 20) and agents at and around its edges: the cursor at its id or just
// below its unban keeps it, at its unban or below its id not; a full sync that covers its
// id (sync_from < 10 <= sync_to) excuses the agent, one that does not cover it doesn't.
TEST_F(PruneRule, CursorsAtTheEdgesOfABanAndFullSyncs) {
  struct Case {
    std::int64_t cursor, from, to;
    bool kept;
  };
  // The agent keeps the ban when 10 <= cursor < 20 and its sync does not cover 10. Cursor 10
  // without a sync keeps it; 9 and 20 do not. At cursor 15, a sync (9, 10] covers the id and
  // excuses the agent, (10, 12] starts just too late, and (0, 9] ends just too early.
  const std::vector<Case> cases = {
      {9, 0, 0, false},   {10, 0, 0, true},  {19, 5, 5, true},   {20, 0, 0, false},  {25, 0, 25, false},
      {15, 9, 10, false}, {15, 10, 12, true}, {15, 0, 9, true},   {19, 11, 19, true}, {10, 9, 10, false},
  };
  for (const auto& c : cases) {
    const std::string ctx = "cursor " + std::to_string(c.cursor) + ", full sync (" + std::to_string(c.from) + ", " +
                            std::to_string(c.to) + "]";
    clear();
    // A cursor of 100 puts the opener past the unban at 20, so the rule's opener part is met and
    // only the agent under test can keep the ban.
    add_agent("CN=opener", 100, 0, 0);
    add_agent("CN=a", c.cursor, c.from, c.to);
    add_ban(10, 20, "CN=opener");
    expect_prune_follows_rule(5, ctx);
    // Checks against the value written in the table, so a mistake in the rule query itself shows
    // up even if the prune makes the same one.
    EXPECT_EQ(bans(), c.kept ? "10" : "") << ctx;
  }
  // The opener below the unban keeps it; a row saying an agent holds it keeps it, one
  // saying it does not doesn't.
  clear();
  // At 5 the opener is below every id, so it lies inside no ban's [id, unban) range. Ban 10 is
  // therefore kept solely because its opener has yet to pass 20. Agent a at 30 is past everything
  // and opens the other three, which leaves their fate to the rows.
  add_agent("CN=opener", 5, 0, 0);
  add_agent("CN=a", 30, 0, 0);
  add_ban(10, 20, "CN=opener");
  add_ban(11, 21, "CN=a");
  add_ban(12, 22, "CN=a");
  add_ban(13, 23, "CN=a");
  // Ban 12 has a holder and stays. Ban 13 has a row saying it is not held, and ban 11 has none at
  // all; both go.
  add_belief("CN=opener", 12, true);
  add_belief("CN=opener", 13, false);
  // A batch of 1 makes the prune step over the kept bans one at a time; it must neither stop at
  // the first it cannot remove nor skip a later one it can.
  expect_prune_follows_rule(1, "opener and rows");
  EXPECT_EQ(bans(), "10,12");
}

// Random logs, agents and rows (seeded: QV_PRUNE_SEED=N replays one seed): the prune, in
// batches of any size, and the dry run agree with the rule. Cursors are drawn mostly from
// the bans' edges, and a third of the agents are in a full sync.
TEST_F(PruneRule, RandomHistoriesPruneWhatTheRuleSays) {
  const char* fixed = std::getenv("QV_PRUNE_SEED");
  // Without a given seed each run starts somewhere new, so repeated runs cover different
  // histories. With one given, that seed alone is played.
  const std::uint64_t first = fixed && *fixed ? std::stoull(fixed) : std::random_device{}();
  const int seeds = fixed && *fixed ? 1 : 25;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    std::mt19937_64 rng(seed);
    // Both ends are included: pick(0, 2) gives 0, 1 or 2, so comparing it with 0 is true in one
    // case out of three. Each call advances the generator, so adding or reordering calls changes
    // what a known seed produces.
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    clear();
    const int agents = static_cast<int>(pick(3, 30));
    // The log: at each position a ban opens, or an open one is lifted.
    std::vector<std::pair<std::int64_t, std::int64_t>> log;  // (id, unban id or 0)
    // Positions in `log` of the bans still open, from which the next lift picks.
    std::vector<std::size_t> open;
    const std::int64_t end = pick(5, 80);
    for (std::int64_t pos = 1; pos <= end; ++pos) {
      // Every position is used once, either as a ban's id or as an unban's, as in the shared
      // sequence, so an unban is always higher than its ban. The first position has nothing to
      // lift and must open a ban, so `log` is never empty, which edge() depends on.
      if (!open.empty() && pick(0, 2) == 0) {
        const auto at = static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(open.size()) - 1));
        log[open[at]].second = pos;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        open.push_back(log.size());
        log.push_back({pos, 0});
      }
    }
    // Draws a cursor or sync bound where off-by-one errors show: at a ban's id, just below it,
    // just below its unban or at its unban. One draw in five is any position. An open ban has no
    // unban, so its id is used instead.
    auto edge = [&]() -> std::int64_t {
      const auto& [id, unban] = log[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(log.size()) - 1))];
      switch (pick(0, 4)) {
        case 0: return id;
        case 1: return id - 1;
        case 2: return unban ? unban - 1 : id;
        case 3: return unban ? unban : id;
        default: return pick(0, end);
      }
    };
    for (int i = 0; i < agents; ++i) {
      const std::int64_t cursor = edge();
      std::int64_t to = 0, from = 0;
      if (pick(0, 2) == 0) {
        // A sync cannot reach past the agent's cursor, so its upper end is cut to it. Half of the
        // draws come from the edges of a ban and half from anywhere up to the cursor.
        to = std::min(cursor, pick(0, 1) ? edge() : pick(0, cursor));
        to = std::max<std::int64_t>(to, 0);
        // Kept between 0 and `to`, so the range is never reversed. It can come out equal to `to`,
        // which covers nothing and acts like a finished sync.
        from = pick(0, 1) ? pick(0, to) : std::max<std::int64_t>(0, std::min(to, edge()));
      }
      // All agents are stored before the first ban, because add_ban and add_belief find their
      // agent by name and would insert nothing for a missing one.
      add_agent("CN=r" + std::to_string(i), cursor, from, to);
    }
    // Lifts are recorded in time order: the latest ones are not yet past the horizon.
    const std::int64_t recent = pick(end / 2, end + 1);
    for (const auto& [id, unban] : log) {
      // Lifts below `recent` are a day old and the others lie a day ahead, so the prune must leave
      // the latter whatever the agents' cursors say. For an open ban the comparison has no effect,
      // as its lift time is null.
      add_ban(id, unban, "CN=r" + std::to_string(pick(0, agents - 1)), unban < recent);
      // About one ban in five gets a row, half of these as held. There is at most one per ban, so
      // a pair of agent and ban cannot occur twice.
      if (pick(0, 4) == 0) add_belief("CN=r" + std::to_string(pick(0, agents - 1)), id, pick(0, 1) == 1);
    }
    // Small sizes force many rounds and put batch borders between removable and kept bans; 1000
    // exceeds the longest log of 80 and so takes everything in one round.
    const int batch = static_cast<int>(std::vector<std::int64_t>{1, 2, 3, 7, 1000}[pick(0, 4)]);
    expect_prune_follows_rule(batch, "seed " + std::to_string(seed) + " (replay: QV_PRUNE_SEED=" +
                                         std::to_string(seed) + "), batch " + std::to_string(batch));
    // The first failing seed is enough to replay, and the seeds after it would only bury its
    // message.
    if (HasFailure()) break;
  }
}

TEST_F(SchemaRoutines, BadCallsFailWithClearErrors) {
  // The only agent in this database, so `a + 100` is certain to be an id nobody has.
  auto a = conn_.register_agent("CN=a", "2030-01-01 10:00:00+00");
  using P = std::vector<Param>;
  struct Case {
    const char* sql;
    P params;
    const char* message;
  };
  const std::string t = "2030-01-01 10:00:00+00";
  // Each case spoils one argument of an otherwise valid call: an unknown agent for four of the
  // routines, a missing jail, a version with its middle part missing, and an allowlist comment of
  // just a blank. The text is a part of the error the caller must get.
  std::vector<Case> cases = {
      {kCreateBanSql,
       P{p_inet("192.0.2.1"), p_text("sshd"), p_timestamptz(t), p_timestamptz(std::nullopt), p_int8(a + 100),
         p_text("x"), p_text(std::nullopt)},
       "unknown agent"},
      {kCreateBanSql,
       P{p_inet("192.0.2.1"), p_text(std::nullopt), p_timestamptz(t), p_timestamptz(std::nullopt), p_int8(a),
         p_text("x"), p_text(std::nullopt)},
       "required"},
      {kCreateUnbanSql, P{p_inet("192.0.2.1"), p_timestamptz(t), p_int8(a + 100), p_text("x")}, "unknown agent"},
      {kListSql, P{p_int8(a + 100)}, "unknown agent"},
      {kConfirmSql, P{p_int8(a + 100), p_int8_array({1}), p_timestamptz(t)}, "unknown agent"},
      {kRegisterSql, P{p_text("CN=b"), p_text("x"), p_timestamptz(t), p_int4(1), p_int4(std::nullopt), p_int4(0)},
       "version"},
      {"select allowlist_add($1, $2)", P{{650, "192.0.2.0/24"}, p_text(" ")}, "comment"},
  };
  for (const auto& c : cases) {
    auto err = conn_.exec_error(c.sql, c.params);
    // Looks for a fragment, not the full message, so wording may change as long as the telling
    // word stays. On failure the statement and the whole error are shown.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.sql << "\n" << err;
  }
  // A rejected call must leave no trace: had a report been stored before the arguments were
  // checked, it would be counted here.
  EXPECT_EQ(conn_.value("select count(*) from report"), "0");
}

TEST_F(SchemaRoutines, ResultColumnsHaveTheContractTypes) {
  auto a = conn_.register_agent("CN=a", "2030-01-01 10:00:00+00");
  auto b = conn_.register_agent("CN=b", "2030-01-01 10:00:00+00");
  auto ban = conn_.create_ban("192.0.2.1", "sshd", a, "2030-01-01 10:00:00+00");
  // Fatal because the id is dereferenced below, where it is compared with the listed action.
  ASSERT_TRUE(ban.has_value());
  auto listed = conn_.list(b);  // checks id bigint, action text, ip inet, jail text, no nulls
  ASSERT_EQ(listed.size(), 1u);
  // The id of a pending ban action is the id create_ban returned. Agents confirm by this number,
  // so the two must not drift apart.
  EXPECT_EQ(listed[0].id, *ban);
  // Sent as plain SQL instead of through the connection's helper, so that the result's column name
  // can be inspected. Callers may read columns by name, which makes the name part of the contract.
  auto r = conn_.exec(kRegisterSql, {p_text("CN=a"), p_text("x"), p_timestamptz("2030-01-01 10:00:00+00"),
                                     p_int4(std::nullopt), p_int4(std::nullopt), p_int4(std::nullopt)});
  EXPECT_STREQ(PQfname(r.get(), 0), "id");
  // The unban's column is called `unban_id`, not `id`. It is reported by b but opened by a, and it
  // must lift the one ban there is, which the row count below checks.
  auto u = conn_.exec(kCreateUnbanSql, {p_inet("192.0.2.1"), p_timestamptz("2030-01-01 10:01:00+00"), p_int8(b),
                                        p_text("x")});
  EXPECT_STREQ(PQfname(u.get(), 0), "unban_id");
  EXPECT_EQ(int8_column(u.get(), 0).size(), 1u);
  conn_.confirm(b, {}, "2030-01-01 10:02:00+00");  // an empty array is a valid call
}

}  // namespace
}  // namespace qv::test
