#pragma once
// Ban and unban records, the change feed and the sweep: one operation per stored routine,
// each in one transaction of its own on the connection it is given.

#include "database/agent.hpp"
#include "database/records.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pg {
class Connection;
}

namespace qv::db {

// One ban or unban an agent has to apply, as the change feed hands it out.
struct Action {
  std::int64_t id = 0;
  std::string action;  // as the routine returns it ("ban", "unban")
  std::string ip;      // feed text form of the network
  std::string jail;

  friend bool operator==(const Action&, const Action&) = default;
};

// The fixed statements. Each request's statement registers the agent and runs its
// routine (see agent.hpp); the routine's parameters follow the registration's.
// A listed action with a NULL column is refused by the statement.
#define QV_LISTED_ROW_CHECK_SQL                                                       \
  QV_ROW_REFUSED_WHEN_SQL("l.id is null or l.action is null or l.ip is null or l.jail is null", \
                          "list_changes_for_agent returned an action with a NULL id, action, ip or jail")
// create_ban($7 network, $8 jail, time, $9 expiry, agent, address, $10 description): its
// first row alone, whose ban_id must not be NULL.
inline constexpr std::string_view create_ban_sql =
    QV_REGISTERED_AGENT_SQL QV_ROUTINE_OF_AGENT_SQL(
        "create_ban($7, $8, $3, $9, a.id, $2, $10)",
        QV_ROW_REFUSED_WHEN_SQL("l.ban_id is null", "create_ban returned a NULL ban_id"), "limit 1");
// create_unban($7 network, time, agent, address): no unban_id may be NULL.
inline constexpr std::string_view create_unban_sql =
    QV_REGISTERED_AGENT_SQL QV_ROUTINE_OF_AGENT_SQL(
        "create_unban($7, $3, a.id, $2)",
        QV_ROW_REFUSED_WHEN_SQL("l.unban_id is null", "create_unban returned a NULL unban_id"), "offset 0");
inline constexpr std::string_view list_changes_sql =
    QV_REGISTERED_AGENT_SQL QV_ROUTINE_OF_AGENT_SQL("list_changes_for_agent(a.id)", QV_LISTED_ROW_CHECK_SQL,
                                                    "offset 0");
// agent_confirm(agent, $7 ids, time): confirm_actions as a function a query can call.
inline constexpr std::string_view confirm_actions_sql =
    QV_REGISTERED_AGENT_SQL
    "select a.id as agent_id, a.registrations, c.returned\n"
    "  from agent a\n"
    "  left join lateral (select true as returned from agent_confirm(a.id, $7, $3)\n"
    "                      where " QV_REGISTERED_SQL("a") " offset 0) c on true";
// The confirmation first (its own step of the statement, run once), then the listing.
inline constexpr std::string_view confirm_and_list_sql =
    QV_REGISTERED_AGENT_SQL
    ", confirmed as materialized (\n"
    "  select a.id, a.registrations,\n"
    "         (select true from agent_confirm(a.id, $7, $3) where " QV_REGISTERED_SQL("a") ") as done\n"
    "    from agent a)\n"
    "select a.id as agent_id, a.registrations, c.*\n"
    "  from confirmed a\n"
    "  left join lateral (select true as returned, l.* from list_changes_for_agent(a.id) l\n"
    "                      where a.done and " QV_LISTED_ROW_CHECK_SQL " offset 0) c on true";
inline constexpr std::string_view create_unban_expired_sql = "select unban_id from create_unban_expired()";

// Registers the agent and records its ban. Yields the first column of create_ban's first
// row, or nothing when it returned no row.
boost::asio::awaitable<pg::result<std::optional<std::int64_t>>> record_ban(pg::Connection& conn,
                                                                       std::string_view subject_dn,
                                                                       std::string_view ip,
                                                                       const AddRequest& request);

// Registers the agent and records its unban.
boost::asio::awaitable<pg::result<void>> record_unban(pg::Connection& conn, std::string_view subject_dn,
                                                  std::string_view ip, const RemoveRequest& request);

// Registers the agent and returns the actions it still has to apply, in the routine's order.
boost::asio::awaitable<pg::result<std::vector<Action>>> list_agent_changes(pg::Connection& conn,
                                                                       const std::optional<ClientVersion>& version,
                                                                       std::string_view subject_dn,
                                                                       std::string_view ip);

// An agent's listing together with the id its registration returned.
struct AgentChanges {
  std::int64_t agent = 0;
  std::vector<Action> actions;
};
// One agent's listing, confirming first when the request confirms. Registers the agent
// and lists what it still has to apply (as list_agent_changes does), keeping the agent
// id (the waiting feed waits for that agent). With `confirmed` (the ids the agent
// applied; an empty list still records that it confirmed), it first records them as
// confirm_agent_actions does, in the same transaction with one `now`: what it confirmed
// is therefore never listed back to it.
boost::asio::awaitable<pg::result<AgentChanges>> list_agent_changes_of(
    pg::Connection& conn, const std::optional<ClientVersion>& version, std::string_view subject_dn,
    std::string_view ip, const std::vector<std::int64_t>* confirmed = nullptr);

// One waiting request that lists again (typically an agent just woken, confirming what it
// applied): the caller, its version, and the ids it confirms (none: it confirms nothing).
struct ReturningAgent {
  std::optional<ClientVersion> version;
  std::string subject_dn;
  std::string ip;
  std::optional<std::vector<std::int64_t>> confirm;
};

inline constexpr std::string_view list_changes_returning_sql =
    "select request, agent_id, id, action, ip, jail from list_changes_for_returning_agents($1, $2::jsonb)";

// Many waiting requests in one statement (one transaction, one `now`): each one is
// registered, its confirmations recorded and its listing made exactly as
// list_agent_changes_of would do it on its own. One result per request, in the order
// given. A lone request is done by list_agent_changes_of itself: its own statement
// costs the database less than the gathered statement's work of telling many requests
// apart.
boost::asio::awaitable<pg::result<std::vector<AgentChanges>>> list_changes_for_returning_agents(
    pg::Connection& conn, const std::vector<ReturningAgent>& requests);

// The requests as the statement takes them (a JSON array; see the routine).
std::string returning_agents_json(const std::vector<ReturningAgent>& requests);

// The channel on which every transaction that adds actions notifies at its commit, and
// the statement that listens to it.
inline constexpr std::string_view actions_channel = "quorvane_actions";
inline constexpr std::string_view listen_actions_sql = "LISTEN quorvane_actions";
inline constexpr std::string_view list_changes_many_sql =
    "select agent_id, id, action, ip, jail from list_changes_for_agents($1)";

// Many agents' listings in one statement (in a transaction of its own; no agent is
// registered): for each agent with something due, its actions in id order, agents in
// ascending id. An agent with nothing due, or that does not exist, is absent.
boost::asio::awaitable<pg::result<std::vector<AgentChanges>>> list_changes_for_agents(
    pg::Connection& conn, const std::vector<std::int64_t>& agents);

// Registers the agent and records that it applied the actions `ids`.
boost::asio::awaitable<pg::result<void>> confirm_agent_actions(pg::Connection& conn,
                                                           const std::optional<ClientVersion>& version,
                                                           std::string_view subject_dn, std::string_view ip,
                                                           const std::vector<std::int64_t>& ids);

// Lifts every ban whose expiry has passed, in one transaction.
boost::asio::awaitable<pg::result<void>> sweep_expired_bans(pg::Connection& conn);

}  // namespace qv::db
