#include "database/action.hpp"

#include "database/agent.hpp"
#include "pg/connection.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

namespace qv::db {
namespace {

using boost::asio::awaitable;

// Every unban_id must be a non-NULL bigint; the values are not used.
result<void> check_unban_ids(const pg::Rows& rows) {
  for (auto row : rows) {
    auto id = row.get<std::int64_t>(0);
    if (!id) return id.error();
  }
  return {};
}

result<Action> decode_action(const pg::Row& row) {
  Action a;
  auto id = row.get<std::int64_t>("id");
  if (!id) return id.error();
  a.id = *id;
  auto action = row.get<std::string>("action");
  if (!action) return action.error();
  a.action = std::move(*action);
  auto ip = row.get<IpNetwork>("ip");
  if (!ip) return ip.error();
  a.ip = ip->to_string();
  auto jail = row.get<std::string>("jail");
  if (!jail) return jail.error();
  a.jail = std::move(*jail);
  return a;
}

// The common start of a request's operation: a transaction, the one `now`, and the
// caller registered as an agent on it.
struct AgentTransaction {
  pg::Transaction tx;
  Timestamp now;
  std::int64_t agent;
};

awaitable<result<AgentTransaction>> begin_as_agent(pg::Connection& conn, std::string_view subject_dn,
                                                   std::string_view ip,
                                                   const std::optional<ClientVersion>& version) {
  auto tx = conn.begin();
  if (!tx) co_return tx.error();
  const Timestamp now = current_time();
  auto agent = co_await register_agent(*tx, subject_dn, ip, now, version);
  if (!agent) co_return agent.error();
  co_return AgentTransaction{std::move(*tx), now, *agent};
}

}  // namespace

awaitable<result<std::optional<std::int64_t>>> record_ban(pg::Connection& conn, std::string_view subject_dn,
                                                          std::string_view ip, const AddRequest& request) {
  auto started = co_await begin_as_agent(conn, subject_dn, ip, request.version);
  if (!started) co_return started.error();
  auto& [tx, now, agent] = *started;

  pg::Params params;
  params.inet(request.destination_ip).text(request.jail).timestamptz(to_pg(now));
  if (request.expire_time) params.timestamptz(to_pg(*request.expire_time));
  else params.null(pg::oid::timestamptz);
  params.int8(agent).text(ip);
  if (request.description) params.text(*request.description);
  else params.null(pg::oid::text);

  auto rows = co_await tx.query_first(create_ban_sql, params);
  if (!rows) co_return rows.error();
  std::optional<std::int64_t> value;
  if (!rows->empty()) {
    auto first = (*rows)[0].get<std::int64_t>(0);
    if (!first) co_return first.error();
    value = *first;
  }
  auto committed = co_await tx.commit();
  if (!committed) co_return committed.error();
  co_return value;
}

awaitable<result<void>> record_unban(pg::Connection& conn, std::string_view subject_dn, std::string_view ip,
                                     const RemoveRequest& request) {
  auto started = co_await begin_as_agent(conn, subject_dn, ip, request.version);
  if (!started) co_return started.error();
  auto& [tx, now, agent] = *started;

  pg::Params params;
  params.inet(request.destination_ip).timestamptz(to_pg(now)).int8(agent).text(ip);
  auto rows = co_await tx.query(create_unban_sql, params);
  if (!rows) co_return rows.error();
  if (auto checked = check_unban_ids(*rows); !checked) co_return checked.error();
  co_return co_await tx.commit();
}

awaitable<result<std::vector<Action>>> list_agent_changes(pg::Connection& conn,
                                                          const std::optional<ClientVersion>& version,
                                                          std::string_view subject_dn, std::string_view ip) {
  auto started = co_await begin_as_agent(conn, subject_dn, ip, version);
  if (!started) co_return started.error();
  auto& [tx, now, agent] = *started;

  pg::Params params;
  params.int8(agent);
  auto rows = co_await tx.query(list_changes_sql, params);
  if (!rows) co_return rows.error();
  std::vector<Action> actions;
  actions.reserve(static_cast<std::size_t>(rows->size()));
  for (auto row : *rows) {
    auto action = decode_action(row);
    if (!action) co_return action.error();
    actions.push_back(std::move(*action));
  }
  auto committed = co_await tx.commit();
  if (!committed) co_return committed.error();
  co_return actions;
}

awaitable<result<void>> confirm_agent_actions(pg::Connection& conn, const std::optional<ClientVersion>& version,
                                              std::string_view subject_dn, std::string_view ip,
                                              const std::vector<std::int64_t>& ids) {
  auto started = co_await begin_as_agent(conn, subject_dn, ip, version);
  if (!started) co_return started.error();
  auto& [tx, now, agent] = *started;

  pg::Params params;
  params.int8(agent).int8_array(ids).timestamptz(to_pg(now));
  auto done = co_await tx.execute(confirm_actions_sql, params);
  if (!done) co_return done.error();
  co_return co_await tx.commit();
}

awaitable<result<void>> sweep_expired_bans(pg::Connection& conn) {
  auto tx = conn.begin();
  if (!tx) co_return tx.error();
  auto rows = co_await tx->query(create_unban_expired_sql);
  if (!rows) co_return rows.error();
  if (auto checked = check_unban_ids(*rows); !checked) co_return checked.error();
  co_return co_await tx->commit();
}

}  // namespace qv::db
