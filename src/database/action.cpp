#include "database/action.hpp"

#include "core/json_text.hpp"
#include "database/agent.hpp"
#include "pg/connection.hpp"

#include <algorithm>

namespace qv::db {
namespace {

using boost::asio::awaitable;

// How the store reads a request's rows: all of them at once, as strictly as it requires
// them (columns and types found even when there is no value to read; exactly one
// registration), into the operation's result.
template <class T>
using Decode = pg::result<T> (*)(const pg::Rows&);

// A request's transaction: the agent's registration and the routine in one statement
// (see agent.hpp), and COMMIT, with one `now`. On the statement's first run on the
// connection its rows are decoded before COMMIT is sent, the decoding being the check
// that nothing commits without, and what it read is the result. Afterwards the
// statement and COMMIT go in one round trip and the statement refuses the rows `decode`
// would (pg::Transaction::query_and_commit); the committed rows are then decoded for
// their values, where a failure would take a server sending a value unlike its own
// column type.
template <class T, class... A>
awaitable<pg::result<T>> run_request(pg::Connection& conn, Decode<T> decode, std::string_view sql,
                                     std::string_view subject_dn, std::string_view ip,
                                     const std::optional<ClientVersion>& version, const A&... args) {
  QV_CO_TRY(auto tx, conn.begin());
  const AgentRegistration r = agent_registration(subject_dn, ip, current_time(), version);
  std::optional<pg::result<T>> checked;  // read on the first run, before COMMIT
  pg::Transaction::RowCheck check = [&checked, decode](const pg::Rows& rows) -> pg::result<void> {
    checked.emplace(decode(rows));
    if (!*checked) return checked->error();
    return {};
  };
  auto rows = co_await tx.query_and_commit(std::move(check), sql, r.subject_dn, r.address, r.seen, r.major, r.minor,
                                           r.patch, args...);
  if (!rows) co_return refused_row_as_decode(std::move(rows).error());
  if (checked) co_return std::move(*checked);
  co_return decode(*rows);
}

// The registration alone.
pg::result<void> registration(const pg::Rows& rows) {
  auto agent = registered(rows);
  if (!agent) return agent.error();
  return {};
}

// The agent's listing: its columns and their types, then every action.
pg::result<AgentChanges> listing(const pg::Rows& rows) {
  auto types = rows.expect_columns<std::int64_t, std::string, IpNetwork, std::string>("id", "action", "ip", "jail");
  if (!types) return types.error();
  auto agent = registered(rows);
  if (!agent) return agent.error();
  AgentChanges out{agent->agent, {}};
  if (agent->routine_rows) {
    auto decoded = rows.decode<std::int64_t, std::string, IpNetwork, std::string>("id", "action", "ip", "jail");
    if (!decoded) return decoded.error();
    out.actions.reserve(decoded->size());
    for (auto& [id, action, network, jail] : *decoded) {
      out.actions.push_back(Action{id, std::move(action), network.to_string(), std::move(jail)});
    }
  }
  return out;
}

// create_ban's first row: its first column, a non-NULL bigint; nothing without a row.
pg::result<std::optional<std::int64_t>> ban_id(const pg::Rows& rows) {
  auto types = rows.expect_columns<std::int64_t>(routine_column);
  if (!types) return types.error();
  auto agent = registered(rows);
  if (!agent) return agent.error();
  if (!agent->routine_rows) return std::optional<std::int64_t>();
  auto id = rows[0].get<std::int64_t>(routine_column);
  if (!id) return id.error();
  return std::optional<std::int64_t>(*id);
}

// Every unban_id a non-NULL bigint.
pg::result<void> unban_ids(const pg::Rows& rows) {
  auto types = rows.expect_columns<std::int64_t>(routine_column);
  if (!types) return types;
  auto agent = registered(rows);
  if (!agent) return agent.error();
  if (agent->routine_rows) {
    auto ids = rows.decode<std::int64_t>(routine_column);
    if (!ids) return ids.error();
  }
  return {};
}

}  // namespace

awaitable<pg::result<std::optional<std::int64_t>>> record_ban(pg::Connection& conn, std::string_view subject_dn,
                                                              std::string_view ip, const AddRequest& request) {
  // The statement yields the routine's first row alone.
  co_return co_await run_request(conn, ban_id, create_ban_sql, subject_dn, ip, request.version, request.destination_ip,
                                 request.jail, request.expire_time, request.description);
}

awaitable<pg::result<void>> record_unban(pg::Connection& conn, std::string_view subject_dn, std::string_view ip,
                                         const RemoveRequest& request) {
  co_return co_await run_request(conn, unban_ids, create_unban_sql, subject_dn, ip, request.version,
                                 request.destination_ip);
}

awaitable<pg::result<AgentChanges>> list_agent_changes_of(pg::Connection& conn,
                                                          const std::optional<ClientVersion>& version,
                                                          std::string_view subject_dn, std::string_view ip,
                                                          const std::vector<std::int64_t>* confirmed) {
  if (confirmed) {
    co_return co_await run_request(conn, listing, confirm_and_list_sql, subject_dn, ip, version, *confirmed);
  }
  co_return co_await run_request(conn, listing, list_changes_sql, subject_dn, ip, version);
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

std::string returning_agents_json(const std::vector<ReturningAgent>& requests) {
  std::string out = "[";
  for (const auto& r : requests) {
    if (out.size() > 1) out += ',';
    out += "{\"dn\":";
    append_json_string(out, r.subject_dn);
    out += ",\"address\":";
    append_json_string(out, r.ip);
    if (r.version) {
      out += ",\"version\":[";
      append_json_int64(out, r.version->major);
      out += ',';
      append_json_int64(out, r.version->minor);
      out += ',';
      append_json_int64(out, r.version->patch);
      out += ']';
    }
    if (r.confirm) {
      out += ",\"confirm\":[";
      for (std::size_t i = 0; i < r.confirm->size(); ++i) {
        if (i > 0) out += ',';
        append_json_int64(out, (*r.confirm)[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

awaitable<pg::result<std::vector<AgentChanges>>> list_changes_for_returning_agents(
    pg::Connection& conn, const std::vector<ReturningAgent>& requests) {
  if (requests.size() == 1) {
    const ReturningAgent& r = requests.front();
    const std::vector<std::int64_t>* confirmed = r.confirm ? &*r.confirm : nullptr;
    QV_CO_TRY(auto listed, co_await list_agent_changes_of(conn, r.version, r.subject_dn, r.ip, confirmed));
    std::vector<AgentChanges> out;
    out.push_back(std::move(listed));
    co_return out;
  }
  const Timestamp now = current_time();
  const std::string json = returning_agents_json(requests);
  QV_CO_TRY(auto rows, co_await conn.query(list_changes_returning_sql, now, json));
  QV_CO_TRY(auto decoded,
            (rows.decode<std::int32_t, std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                         std::optional<IpNetwork>, std::optional<std::string>>("request", "agent_id", "id", "action",
                                                                                "ip", "jail")));
  std::vector<AgentChanges> out(requests.size());
  std::vector<bool> seen(requests.size(), false);
  for (auto& [request, agent, id, action, network, jail] : decoded) {
    if (request < 1 || static_cast<std::size_t>(request) > requests.size()) {
      co_return pg::Error(pg::ErrorKind::decode, "list_changes_for_returning_agents returned request " +
                                    std::to_string(request) + " of " + std::to_string(requests.size()));
    }
    auto& slot = out[static_cast<std::size_t>(request - 1)];
    seen[static_cast<std::size_t>(request - 1)] = true;
    slot.agent = agent;
    if (!id) continue;  // nothing due for this request
    if (!action || !network || !jail) {
      co_return pg::Error(pg::ErrorKind::decode, "list_changes_for_returning_agents returned an action with a NULL column");
    }
    slot.actions.push_back(Action{*id, std::move(*action), network->to_string(), std::move(*jail)});
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    co_return pg::Error(pg::ErrorKind::decode, "list_changes_for_returning_agents left a request out");
  }
  co_return out;
}

awaitable<pg::result<void>> confirm_agent_actions(pg::Connection& conn, const std::optional<ClientVersion>& version,
                                                  std::string_view subject_dn, std::string_view ip,
                                                  const std::vector<std::int64_t>& ids) {
  co_return co_await run_request(conn, registration, confirm_actions_sql, subject_dn, ip, version, ids);
}

awaitable<pg::result<void>> sweep_expired_bans(pg::Connection& conn) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query(create_unban_expired_sql));
  QV_CO_CHECK(rows.decode<std::int64_t>(0));  // every unban_id a non-NULL bigint
  co_return co_await tx.commit();
}

}  // namespace qv::db
