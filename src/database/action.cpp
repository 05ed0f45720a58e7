#include "database/action.hpp"

#include "database/agent.hpp"
#include "pg/connection.hpp"

namespace qv::db {
namespace {

using boost::asio::awaitable;

// The common start of a request's operation: a transaction, the one `now`, and the
// caller registered as an agent on it.
struct AgentTransaction {
  pg::Transaction tx;
  Timestamp now;
  std::int64_t agent;
};

awaitable<pg::result<AgentTransaction>> begin_as_agent(pg::Connection& conn, std::string_view subject_dn,
                                                       std::string_view ip,
                                                       const std::optional<ClientVersion>& version) {
  QV_CO_TRY(auto tx, conn.begin());
  const Timestamp now = current_time();
  QV_CO_TRY(auto agent, co_await register_agent(tx, subject_dn, ip, now, version));
  co_return AgentTransaction{std::move(tx), now, agent};
}

// The agent's listing on its transaction, then the commit.
awaitable<pg::result<AgentChanges>> list_and_commit(AgentTransaction& op) {
  QV_CO_TRY(auto rows, co_await op.tx.query(list_changes_sql, op.agent));
  QV_CO_TRY(auto decoded, rows.decode<std::int64_t, std::string, IpNetwork, std::string>("id", "action", "ip", "jail"));
  AgentChanges out{op.agent, {}};
  out.actions.reserve(decoded.size());
  for (auto& [id, action, network, jail] : decoded) {
    out.actions.push_back(Action{id, std::move(action), network.to_string(), std::move(jail)});
  }
  QV_CO_CHECK(co_await op.tx.commit());
  co_return out;
}

}  // namespace

awaitable<pg::result<std::optional<std::int64_t>>> record_ban(pg::Connection& conn, std::string_view subject_dn,
                                                              std::string_view ip, const AddRequest& request) {
  QV_CO_TRY(auto op, co_await begin_as_agent(conn, subject_dn, ip, request.version));
  QV_CO_TRY(auto rows, co_await op.tx.query_first(create_ban_sql, request.destination_ip, request.jail, op.now,
                                                  request.expire_time, op.agent, ip, request.description));
  std::optional<std::int64_t> value;
  if (!rows.empty()) {
    QV_CO_TRY(value, rows[0].get<std::int64_t>(0));
  }
  QV_CO_CHECK(co_await op.tx.commit());
  co_return value;
}

awaitable<pg::result<void>> record_unban(pg::Connection& conn, std::string_view subject_dn, std::string_view ip,
                                         const RemoveRequest& request) {
  QV_CO_TRY(auto op, co_await begin_as_agent(conn, subject_dn, ip, request.version));
  QV_CO_TRY(auto rows, co_await op.tx.query(create_unban_sql, request.destination_ip, op.now, op.agent, ip));
  QV_CO_CHECK(rows.decode<std::int64_t>(0));  // every unban_id a non-NULL bigint
  co_return co_await op.tx.commit();
}

awaitable<pg::result<AgentChanges>> list_agent_changes_of(pg::Connection& conn,
                                                          const std::optional<ClientVersion>& version,
                                                          std::string_view subject_dn, std::string_view ip) {
  QV_CO_TRY(auto op, co_await begin_as_agent(conn, subject_dn, ip, version));
  co_return co_await list_and_commit(op);
}

awaitable<pg::result<AgentChanges>> confirm_and_list_agent_changes(pg::Connection& conn,
                                                                   const std::optional<ClientVersion>& version,
                                                                   std::string_view subject_dn, std::string_view ip,
                                                                   const std::vector<std::int64_t>& confirmed) {
  QV_CO_TRY(auto op, co_await begin_as_agent(conn, subject_dn, ip, version));
  QV_CO_CHECK(co_await op.tx.execute(confirm_actions_sql, op.agent, confirmed, op.now));
  co_return co_await list_and_commit(op);
}

awaitable<pg::result<std::vector<Action>>> list_agent_changes(pg::Connection& conn,
                                                              const std::optional<ClientVersion>& version,
                                                              std::string_view subject_dn, std::string_view ip) {
  QV_CO_TRY(auto listed, co_await list_agent_changes_of(conn, version, subject_dn, ip));
  co_return std::move(listed.actions);
}

awaitable<pg::result<std::vector<AgentChanges>>> list_changes_for_agents(pg::Connection& conn,
                                                                         const std::vector<std::int64_t>& agents) {
  QV_CO_TRY(auto rows, co_await conn.query(list_changes_many_sql, agents));
  QV_CO_TRY(auto decoded, rows.decode<std::int64_t, std::int64_t, std::string, IpNetwork, std::string>(
                              "agent_id", "id", "action", "ip", "jail"));
  std::vector<AgentChanges> out;
  for (auto& [agent, id, action, network, jail] : decoded) {
    if (out.empty() || out.back().agent != agent) out.push_back(AgentChanges{agent, {}});
    out.back().actions.push_back(Action{id, std::move(action), network.to_string(), std::move(jail)});
  }
  co_return out;
}

awaitable<pg::result<void>> confirm_agent_actions(pg::Connection& conn, const std::optional<ClientVersion>& version,
                                                  std::string_view subject_dn, std::string_view ip,
                                                  const std::vector<std::int64_t>& ids) {
  QV_CO_TRY(auto op, co_await begin_as_agent(conn, subject_dn, ip, version));
  QV_CO_CHECK(co_await op.tx.execute(confirm_actions_sql, op.agent, ids, op.now));
  co_return co_await op.tx.commit();
}

awaitable<pg::result<void>> sweep_expired_bans(pg::Connection& conn) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query(create_unban_expired_sql));
  QV_CO_CHECK(rows.decode<std::int64_t>(0));  // every unban_id a non-NULL bigint
  co_return co_await tx.commit();
}

}  // namespace qv::db
