#include "database/agent.hpp"

#include "pg/connection.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

#include <chrono>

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
  auto rows = co_await tx.query_first(register_agent_sql, params);
  if (!rows) co_return rows.error();
  auto row = rows->first();
  if (!row) co_return row.error();
  co_return row->get<std::int64_t>(0);
}

}  // namespace qv::db
