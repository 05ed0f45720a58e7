/*
 * Runs the operators' statements on PostgreSQL and turns the rows into plain records. A call
 * awaits its query on the connection it is given, decodes the columns by position and moves the
 * values into a struct, so the select list, the list of decoded types and the structured binding
 * must keep one order. Where a transaction is opened, the rows are decoded before the commit: an
 * answer that can't be read returns its error with nothing committed. No state is kept between
 * calls, apart from two query texts built on first use.
 */
#include "database/operations.hpp"

#include "pg/connection.hpp"

namespace qv::db {
namespace {

// Shared by list_bans and address_history, so ban_list and address_bans must both return columns
// with these names. Changing the order here means changing decode_bans in the same way.
constexpr std::string_view ban_columns =
    "id, network, jail, opened_at, opened_by, expires_at, state, lifted_at, lifted_by, lift_reason";

// One value that fails to decode fails the whole set, so a caller gets the complete list or an
// error. No rows give an empty list. The optional types mark the columns that may be null:
// expires_at, lifted_at, lifted_by and lift_reason.
pg::result<std::vector<BanRecord>> decode_bans(const pg::Rows& rows) {
  auto decoded = rows.decode<std::int64_t, IpNetwork, std::string, Time, std::string, std::optional<Time>, std::string,
                             std::optional<Time>, std::optional<std::string>, std::optional<std::string>>();
  if (!decoded) return decoded.error();
  std::vector<BanRecord> out;
  out.reserve(decoded->size());
  for (auto& [id, network, jail, opened_at, opened_by, expires_at, state, lifted_at, lifted_by, reason] : *decoded) {
    // The binding refers into the decoded rows, which end with this function, so their strings can
    // be moved out instead of copied.
    out.push_back(BanRecord{id, network, std::move(jail), opened_at, std::move(opened_by), expires_at, std::move(state),
                            lifted_at, std::move(lifted_by), std::move(reason)});
  }
  return out;
}

// Both callers select the same four columns in this order: address_history for the entries
// overlapping one network, allowlist_list for the whole list.
pg::result<std::vector<AllowEntry>> decode_allowlist(const pg::Rows& rows) {
  auto decoded = rows.decode<IpNetwork, std::string, Time, std::string>();
  if (!decoded) return decoded.error();
  std::vector<AllowEntry> out;
  for (auto& [network, comment, added_at, added_by] : *decoded) {
    out.push_back(AllowEntry{network, std::move(comment), added_at, std::move(added_by)});
  }
  return out;
}

// Takes the list by value and appends to it, so remove_agents can pass its result through once per
// subject: with one row for each of two subjects, the first call returns one entry and the second
// returns two. With the default argument it starts from an empty list.
pg::result<std::vector<RemovedAgent>> decode_removed(const pg::Rows& rows, std::vector<RemovedAgent> out = {}) {
  auto decoded = rows.decode<std::int64_t, std::string, Time>();
  if (!decoded) return decoded.error();
  for (auto& [id, subject, last_seen] : *decoded) out.push_back(RemovedAgent{id, std::move(subject), last_seen});
  return out;
}

// The factor is cast to text because it is decoded as a string, which keeps its decimal digits
// free of floating-point rounding. There is no where clause: ban_policy is read as a table of one
// row.
constexpr std::string_view policy_sql =
    "select repeat_offenders, repeat_window, repeat_factor::text, repeat_max, ipv6_prefixes, ipv6_prefix, "
    "updated_at, updated_by from ban_policy";

pg::result<BanPolicy> decode_policy(const pg::Rows& rows) {
  auto row = rows.single();
  if (!row) return row.error();
  auto d = row->columns<bool, pg::Interval, std::string, std::optional<pg::Interval>, bool, std::int32_t, Time,
                        std::string>();
  if (!d) return d.error();
  auto& [repeat, window, factor, max, v6, prefix, updated_at, updated_by] = *d;
  return BanPolicy{repeat, window, std::move(factor), max, v6, prefix, updated_at, std::move(updated_by)};
}

// Lets `until` win, so the routines are not sent both forms. With seconds 3600 alone they get 3600
// and no instant; with both set they get only the instant; with neither, both arguments are empty
// and the ban is permanent.
std::optional<std::int64_t> seconds_of(const Expiry& e) { return e.until ? std::nullopt : e.seconds; }

}  // namespace

// to_regclass gives null for an unknown name instead of an error, which makes the first query
// usable on an empty database. A result of 0 also covers a table without rows, where max is null
// and coalesce replaces it.
awaitable<pg::result<std::int32_t>> schema_version(pg::Connection& conn) {
  // A statement naming a missing table fails as a whole: ask whether it exists first.
  QV_CO_TRY(auto exists, co_await conn.query("select to_regclass('schema_version') is not null"));
  QV_CO_TRY(auto has_table, exists.single());
  QV_CO_TRY(bool present, has_table.get<bool>(0));
  if (!present) co_return std::int32_t{0};
  QV_CO_TRY(auto rows, co_await conn.query("select coalesce(max(version), 0) from schema_version"));
  QV_CO_TRY(auto row, rows.single());
  co_return row.get<std::int32_t>(0);
}

// now() in PostgreSQL is the start of the current transaction. None is opened here, so outside one
// this is the time of the statement itself.
awaitable<pg::result<Time>> database_now(pg::Connection& conn) {
  QV_CO_TRY(auto rows, co_await conn.query("select now()"));
  QV_CO_TRY(auto row, rows.single());
  co_return row.get<Time>(0);
}

awaitable<pg::result<std::vector<AgentSummary>>> list_agents(pg::Connection& conn) {
  QV_CO_TRY(auto rows, co_await conn.query(
                           "select id, subject_dn, address, first_seen, last_seen, version, pending, pending_since "
                           "from agent_overview()"));
  // The extra parentheses are needed: without them the preprocessor would take the commas between
  // the template arguments as separators of the macro's own arguments.
  QV_CO_TRY(auto decoded, (rows.decode<std::int64_t, std::string, std::string, Time, Time, std::optional<std::string>,
                                       std::int64_t, std::optional<Time>>()));
  std::vector<AgentSummary> out;
  for (auto& [id, subject, address, first, last, version, pending, since] : decoded) {
    out.push_back(AgentSummary{id, std::move(subject), std::move(address), first, last, std::move(version), pending,
                               since});
  }
  co_return out;
}

// One statement per subject inside one transaction. If the second of three subjects fails, the
// function returns before the commit, so the first removal isn't committed and the third isn't
// tried. Results follow the order of `subjects`; an empty list commits nothing and returns
// nothing.
awaitable<pg::result<std::vector<RemovedAgent>>> remove_agents(pg::Connection& conn,
                                                               const std::vector<std::string>& subjects,
                                                               std::string_view removed_by) {
  QV_CO_TRY(auto tx, conn.begin());
  std::vector<RemovedAgent> out;
  for (const auto& subject : subjects) {
    QV_CO_TRY(auto rows, co_await tx.query("select id, subject_dn, last_seen from remove_agent($1, $2)", subject,
                                           removed_by));
    // `out` is moved in and assigned again from the result, so it is valid for the next round. On
    // an error it is left moved from, which is harmless because the function returns at once.
    QV_CO_TRY(out, decode_removed(rows, std::move(out)));
  }
  QV_CO_CHECK(co_await tx.commit());
  co_return out;
}

// A single statement picks and removes the agents, so the rows returned are the removed ones and
// no separate listing can disagree with them. None stale gives an empty list.
awaitable<pg::result<std::vector<RemovedAgent>>> remove_stale_agents(pg::Connection& conn, std::int64_t stale_seconds,
                                                                     std::string_view removed_by) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query("select id, subject_dn, last_seen from remove_stale_agents($1, $2)",
                                         stale_seconds, removed_by));
  QV_CO_TRY(auto out, decode_removed(rows));
  QV_CO_CHECK(co_await tx.commit());
  co_return out;
}

// Pages by id instead of by offset: if a page ends with ban 250, the next call passes 250 as
// `after`, and bans opened or pruned in between don't shift the pages.
awaitable<pg::result<std::vector<BanRecord>>> list_bans(pg::Connection& conn, const BanFilter& filter,
                                                        std::int64_t after, std::int32_t limit) {
  // Built once, on the first call. Only fixed text goes into it; the filter's values travel as
  // parameters.
  static const std::string sql = "select " + std::string(ban_columns) + " from ban_list($1, $2, $3, $4, $5)";
  QV_CO_TRY(auto rows, co_await conn.query(sql, std::string_view(filter.all ? "all" : "active"), filter.jail,
                                           filter.within, after, limit));
  co_return decode_bans(rows);
}

awaitable<pg::result<AddressHistory>> address_history(pg::Connection& conn, const IpNetwork& network) {
  static const std::string bans_sql = "select " + std::string(ban_columns) + " from address_bans($1)";
  // PostgreSQL accepts a change of isolation level only before the first query of a transaction,
  // so the set statement must stay ahead of the reads. Under the default level each read would
  // have its own snapshot, and a ban lifted between them could show as active beside the report of
  // its unban.
  QV_CO_TRY(auto tx, conn.begin());
  // One snapshot for the three reads.
  QV_CO_CHECK(co_await tx.execute("set transaction isolation level repeatable read, read only"));
  AddressHistory h;
  QV_CO_TRY(auto bans, co_await tx.query(bans_sql, network));
  QV_CO_TRY(h.bans, decode_bans(bans));
  QV_CO_TRY(auto reports, co_await tx.query(
                              "select id, kind, outcome, reporter, address, reported_at, network, jail, expires_at, "
                              "description, ban_id from address_reports($1)",
                              network));
  QV_CO_TRY(auto decoded, (reports.decode<std::int64_t, std::string, std::string, std::string, std::string, Time,
                                          IpNetwork, std::optional<std::string>, std::optional<Time>,
                                          std::optional<std::string>, std::optional<std::int64_t>>()));
  for (auto& [id, kind, outcome, reporter, address, at, net, jail, expires, description, ban] : decoded) {
    h.reports.push_back(ReportRecord{id, std::move(kind), std::move(outcome), std::move(reporter), std::move(address),
                                     at, net, std::move(jail), expires, std::move(description), ban});
  }
  // && is true when either side contains the other: asking for a /24 finds an entry for a /16
  // around it as well as one for a single address inside it. The condition stands here because
  // allowlist_list takes no argument.
  QV_CO_TRY(auto allow, co_await tx.query(
                            "select network, comment, added_at, added_by from allowlist_list() where network && $1",
                            network));
  QV_CO_TRY(h.allowlisted, decode_allowlist(allow));
  QV_CO_CHECK(co_await tx.commit());
  co_return h;
}

// `after` is the last network of the page before, or empty for the first page.
awaitable<pg::result<std::vector<IpNetwork>>> active_networks(pg::Connection& conn,
                                                              const std::optional<IpNetwork>& after,
                                                              std::int32_t limit) {
  QV_CO_TRY(auto rows, co_await conn.query("select n from active_networks($1, $2) n", after, limit));
  co_return rows.decode<IpNetwork>();
}

// A refused ban is a normal result, not an error: the transaction commits whatever the outcome
// says, so callers must look at `outcome`, and ban_id may be empty.
awaitable<pg::result<OperatorBan>> operator_ban(pg::Connection& conn, const IpNetwork& network, std::string_view jail,
                                                const Expiry& expiry, std::string_view operator_name,
                                                const std::optional<std::string>& reason) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query(
                           "select ban_id, outcome, network, expires_at, allowlisted "
                           "from operator_ban($1, $2, $3, $4, $5, $6)",
                           network, jail, seconds_of(expiry), expiry.until, operator_name, reason));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto d, (row.columns<std::optional<std::int64_t>, std::string, IpNetwork, std::optional<Time>,
                                 std::optional<IpNetwork>>()));
  QV_CO_CHECK(co_await tx.commit());
  auto& [ban, outcome, net, expires, allowlisted] = d;
  co_return OperatorBan{ban, std::move(outcome), net, expires, allowlisted};
}

// Returns one entry per row, each with its jail and the id of its unban. No rows is a success with
// an empty list, so the caller has to tell the operator when nothing was lifted.
awaitable<pg::result<std::vector<LiftedBan>>> operator_unban(pg::Connection& conn, const IpNetwork& network,
                                                             std::string_view operator_name,
                                                             const std::optional<std::string>& reason) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query("select ban_id, network, jail, unban_id from operator_unban($1, $2, $3)",
                                         network, operator_name, reason));
  QV_CO_TRY(auto decoded, (rows.decode<std::int64_t, IpNetwork, std::string, std::int64_t>()));
  QV_CO_CHECK(co_await tx.commit());
  std::vector<LiftedBan> out;
  for (auto& [ban, net, jail, unban] : decoded) out.push_back(LiftedBan{ban, net, std::move(jail), unban});
  co_return out;
}

awaitable<pg::result<std::int32_t>> allowlist_add(pg::Connection& conn, const IpNetwork& network,
                                                  std::string_view comment) {
  QV_CO_TRY(auto tx, conn.begin());
  // PostgreSQL doesn't convert inet to cidr implicitly in a function call, so the explicit cast
  // lets the call resolve when the network is sent as inet.
  QV_CO_TRY(auto rows, co_await tx.query("select allowlist_add($1::cidr, $2)", network, comment));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto lifted, row.get<std::int32_t>(0));
  QV_CO_CHECK(co_await tx.commit());
  co_return lifted;
}

// False is an ordinary answer and is committed like true; only a failed statement, decode or
// commit gives an error.
awaitable<pg::result<bool>> allowlist_remove(pg::Connection& conn, const IpNetwork& network) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query("select allowlist_remove($1::cidr)", network));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto removed, row.get<bool>(0));
  QV_CO_CHECK(co_await tx.commit());
  co_return removed;
}

awaitable<pg::result<std::vector<AllowEntry>>> allowlist_list(pg::Connection& conn) {
  QV_CO_TRY(auto rows, co_await conn.query("select network, comment, added_at, added_by from allowlist_list()"));
  co_return decode_allowlist(rows);
}

// Comes first in an import: the id returned here goes to import_batch and then import_finish. With
// no transaction opened, the record stands even when a later batch fails.
awaitable<pg::result<std::int64_t>> import_begin(pg::Connection& conn, std::string_view operator_name,
                                                 std::string_view source, std::string_view jail, const Expiry& expiry,
                                                 const std::optional<std::string>& reason) {
  QV_CO_TRY(auto rows, co_await conn.query("select import_begin($1, $2, $3, $4, $5, $6)", operator_name, source, jail,
                                           seconds_of(expiry), expiry.until, reason));
  QV_CO_TRY(auto row, rows.single());
  co_return row.get<std::int64_t>(0);
}

// A failure undoes this batch only. If the third of three batches fails, the first two stay
// committed. The networks go as one text parameter, so a batch costs one statement however many
// lines it has.
awaitable<pg::result<ImportCounts>> import_batch(pg::Connection& conn, std::int64_t import_id,
                                                 std::string_view networks) {
  QV_CO_TRY(auto tx, conn.begin());
  QV_CO_TRY(auto rows, co_await tx.query("select added, already, allowlisted from import_batch($1, $2)", import_id,
                                         networks));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto d, (row.columns<std::int64_t, std::int64_t, std::int64_t>()));
  QV_CO_CHECK(co_await tx.commit());
  auto [added, already, allowlisted] = d;
  co_return ImportCounts{added, already, allowlisted};
}

// `invalid` is counted by the caller. The returned row is ignored; only an error is passed on.
awaitable<pg::result<void>> import_finish(pg::Connection& conn, std::int64_t import_id, std::int64_t invalid) {
  QV_CO_CHECK(co_await conn.query("select import_finish($1, $2)", import_id, invalid));
  co_return pg::result<void>{};
}

// The three nulls hold the places of the procedure's output arguments, whose values come back as
// one row. The caller must not have a transaction open on `conn`, since PostgreSQL refuses a
// commit inside a procedure called within one. An error part way leaves the batches already
// committed in place and returns no counts. The product turns seconds into an interval: 86400
// becomes 24 hours.
awaitable<pg::result<PruneResult>> prune_history(pg::Connection& conn, std::int64_t older_than_seconds,
                                                 std::int32_t batch) {
  QV_CO_TRY(auto rows, co_await conn.query("call prune_history($1 * interval '1 second', $2, null, null, null)",
                                           older_than_seconds, batch));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto d, (row.columns<std::int64_t, std::int64_t, pg::Interval>()));
  auto [bans, reports, longest] = d;
  co_return PruneResult{bans, reports, longest};
}

// Takes a cutoff instant where prune_history takes an age, hence the subtraction from now().
awaitable<pg::result<PruneResult>> prunable_history(pg::Connection& conn, std::int64_t older_than_seconds) {
  QV_CO_TRY(auto rows, co_await conn.query(
                           "select bans, reports from history_prunable(now() - $1 * interval '1 second')",
                           older_than_seconds));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto d, (row.columns<std::int64_t, std::int64_t>()));
  // No batch ran, so the longest batch stays a default interval.
  co_return PruneResult{std::get<0>(d), std::get<1>(d), {}};
}

// `now` comes in the same row as lag_since, so a caller can measure the lag without its own clock:
// a lag_since of 12:00:05 and a now of 12:00:45 make 40 seconds. lag_since and lag_agent may both
// be empty.
awaitable<pg::result<FleetStatus>> fleet_status(pg::Connection& conn, std::int64_t recent_seconds) {
  QV_CO_TRY(auto rows, co_await conn.query(
                           "select schema_version, agents, stale_agents, active_bans, allowlist_entries, lag_since, "
                           "lag_agent, now from fleet_status($1 * interval '1 second')",
                           recent_seconds));
  QV_CO_TRY(auto row, rows.single());
  QV_CO_TRY(auto d, (row.columns<std::int32_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                 std::optional<Time>, std::optional<std::string>, Time>()));
  auto& [version, agents, stale, bans, allow, lag_since, lag_agent, now] = d;
  co_return FleetStatus{version, agents, stale, bans, allow, lag_since, std::move(lag_agent), now};
}

awaitable<pg::result<BanPolicy>> ban_policy(pg::Connection& conn) {
  QV_CO_TRY(auto rows, co_await conn.query(policy_sql));
  co_return decode_policy(rows);
}

// Applies the settings in the order given, so callers control which comes last. One that fails
// leaves the stored policy as it was, and an empty list just reads it.
awaitable<pg::result<BanPolicy>> set_ban_policy(pg::Connection& conn, const std::vector<PolicySetting>& settings) {
  QV_CO_TRY(auto tx, conn.begin());
  for (const auto& s : settings) {
    QV_CO_CHECK(co_await tx.execute("select set_ban_policy($1, $2)", s.key, s.value));
  }
  // Read inside the transaction, which sees its own changes, so the policy returned includes them
  // before they are committed.
  QV_CO_TRY(auto rows, co_await tx.query(policy_sql));
  QV_CO_TRY(auto policy, decode_policy(rows));
  QV_CO_CHECK(co_await tx.commit());
  co_return policy;
}

}  // namespace qv::db
