/*
 * Reads the fleet's figures in one transaction, setting its limits first, then querying the agent
 * totals and the bans per jail, and handing the result over only once the commit has succeeded.
 */
#include "database/fleet.hpp"

#include "database/fleet_sql.hpp"
#include "pg/connection.hpp"

#include <string>
#include <tuple>

namespace qv::db {

boost::asio::awaitable<pg::result<FleetFigures>> read_fleet_figures(pg::Connection& conn,
                                                                   std::chrono::milliseconds statement_timeout,
                                                                   FleetChecks checks) {
  // The transaction must open before the settings, which last only as long as it does; a timeout
  // of 0 becomes "0ms", which PostgreSQL takes as no limit.
  QV_CO_TRY(auto tx, conn.begin());
  // For this transaction only: the bound, and no JIT (its compilation costs more than
  // these statements on any fleet).
  QV_CO_CHECK(co_await tx.execute("select set_config('statement_timeout', $1, true), set_config('jit', 'off', true)",
                                  std::to_string(statement_timeout.count()) + "ms"));
  QV_CO_TRY(auto rows, co_await tx.query(fleet_agents_sql, checks.agents, checks.full_syncs));
  QV_CO_TRY(auto row, rows.single());
  FleetFigures out;
  std::int64_t lag_ms = 0;
  QV_CO_TRY(auto values, (row.columns<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                      std::int64_t, std::int64_t, std::int64_t>(
                                "agents", "agents_recent", "agents_today", "agents_behind", "pending_actions",
                                "lag_ms", "reports", "agents_unchecked")));
  // Matched to the column names above by position alone: all eight values are 64-bit integers, so
  // swapping two would still compile and silently exchange their figures.
  std::tie(out.agents, out.agents_recent, out.agents_today, out.agents_behind, out.pending_actions, lag_ms,
           out.reports, out.agents_unchecked) = values;
  out.lag = std::chrono::milliseconds(lag_ms);
  QV_CO_TRY(auto bans, co_await tx.query(fleet_bans_sql));
  QV_CO_TRY(auto jails, (bans.decode<std::string, std::int64_t>("jail", "bans")));
  for (auto& [jail, n] : jails) out.bans_by_jail.emplace_back(std::move(jail), n);
  QV_CO_CHECK(co_await tx.commit());
  co_return out;
}

}  // namespace qv::db
