#include "database/agent.hpp"

#include "pg/connection.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

#include <chrono>
#include <string>

namespace qv::db {

Timestamp current_time() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return Timestamp{now.time_since_epoch().count()};
}

boost::asio::awaitable<result<std::int64_t>> register_agent(pg::Transaction& tx, std::string_view subject_dn,
                                                            std::string_view address, Timestamp seen,
                                                            const std::optional<ClientVersion>& version) {
  pg::Params params;
  params.text(subject_dn).text(address).timestamptz(to_pg(seen));
  if (version) {
    params.int4(version->major).int4(version->minor).int4(version->patch);
  } else {
    params.null(pg::oid::int4).null(pg::oid::int4).null(pg::oid::int4);
  }
  // Exactly one row: several would leave it open which agent the request acts for.
  auto rows = co_await tx.query(register_agent_sql, params);
  if (!rows) co_return rows.error();
  auto row = rows->first();
  if (!row) co_return row.error();
  if (rows->size() > 1) {
    co_return Error(ErrorKind::db_decode,
                    "create_or_update_agent returned " + std::to_string(rows->size()) + " rows, expected one");
  }
  co_return row->get<std::int64_t>(0);
}

}  // namespace qv::db
