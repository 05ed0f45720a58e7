#pragma once
// The agent registry: every request that passed the certificate check registers or
// refreshes its agent first, inside the request's transaction, in the same statement as
// the request's routine: the database hands the routine the agent id itself, so the
// registration costs no round trip of its own.
//
// A request's statement begins with `QV_REGISTERED_AGENT_SQL` (a materialized `agent`
// row: the registration's `id` and how many rows it returned, `registrations`); its
// parameters $1 to $6 are the registration's (subject, address, time, version major,
// minor and patch), the routine's own follow from $7, and the routine takes the
// request's time from $3 (one `now` for both). The statement yields, on every row,
// `agent_id` and `registrations`, then `returned` (true on each of the routine's rows;
// NULL on the one row there is when the routine returned none) and the routine's
// columns.
//
// The statement and its COMMIT travel together (pg::Transaction::query_and_commit), so
// the statement itself refuses every row the store would refuse, through
// refuse_request_row (an error, SQLSTATE `refused_row_sqlstate`, before anything
// commits): a registration of no row, of several rows or of a NULL id (the routine then
// never runs), and a routine's row with a NULL where the store needs a value. Column
// types are the store's check on the statement's first run on a connection (they stay
// fixed while it is prepared).

#include "core/datetime.hpp"
#include "database/records.hpp"
#include "pg/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::pg {
class Rows;
}

namespace qv::db {

#define QV_REGISTERED_AGENT_SQL                                                                            \
  "with agent as materialized (\n"                                                                       \
  "  select (array_agg(r.id))[1] as id, count(*) as registrations\n"                                     \
  "    from (select create_or_update_agent($1, $2, $3, $4, $5, $6) as id) r\n"                           \
  "  having case when count(*) <> 1\n"                                                                   \
  "              then refuse_request_row('create_or_update_agent returned ' || count(*) || ' rows, '\n"  \
  "                                      || 'expected one')\n"                                           \
  "              when count(r.id) <> 1\n"                                                                \
  "              then refuse_request_row('create_or_update_agent returned a NULL id')\n"                 \
  "              else true end)\n"
// The condition on a row `a` of `agent` under which the routine runs.
#define QV_REGISTERED_SQL(a) a ".registrations = 1 and " a ".id is not null"
// A condition on the routine's row `l` that refuses it, with `message`, when `null_test`
// (an SQL condition) holds.
#define QV_ROW_REFUSED_WHEN_SQL(null_test, message) \
  "case when " null_test " then refuse_request_row('" message "') else true end"
// The usual end of a request's statement: `routine` (a call of a set-returning routine
// that names the agent `a.id`) joined to the registration's row, each of its rows
// passing `row_check` (a condition on the row `l`), then `tail` ("offset 0", or
// "limit 1" for the first row alone).
#define QV_ROUTINE_OF_AGENT_SQL(routine, row_check, tail)                                   \
  "select a.id as agent_id, a.registrations, c.*\n"                                       \
  "  from agent a\n"                                                                      \
  "  left join lateral (select true as returned, l.* from " routine " l\n"                \
  "                      where " QV_REGISTERED_SQL("a") "\n"                              \
  "                        and " row_check " " tail ") c on true"

// The SQLSTATE of refuse_request_row.
inline constexpr std::string_view refused_row_sqlstate = "QV001";
// A statement's refusal of a row is the store's finding on its rows: a decode error
// with the refusal's text. Any other error is returned as it is.
pg::Error refused_row_as_decode(pg::Error e);

// The registration's parameters of a request's statement ($1 to $6), in order.
struct AgentRegistration {
  std::string_view subject_dn;
  std::string_view address;
  Timestamp seen;
  std::optional<std::int32_t> major, minor, patch;  // all three NULL without a version
};
AgentRegistration agent_registration(std::string_view subject_dn, std::string_view address, Timestamp seen,
                                     const std::optional<ClientVersion>& version);

// What a request's rows say of its registration, checked as strictly as a row of its
// own: one registration whose id is a non-NULL bigint. `routine_rows` tells whether the
// rows are the routine's (false: the one row holds the registration alone).
struct Registered {
  std::int64_t agent = 0;
  bool routine_rows = false;
};
pg::result<Registered> registered(const pg::Rows& rows);

// The first column of the routine's part of a request's rows.
inline constexpr int routine_column = 3;

// The current time, read once per operation.
Timestamp current_time();

}  // namespace qv::db
