#include "database/agent.hpp"

#include "pg/connection.hpp"

#include <chrono>

namespace qv::db {

Timestamp current_time() {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return Timestamp{now.time_since_epoch().count()};
}

boost::asio::awaitable<pg::result<std::int64_t>> register_agent(pg::Transaction& tx, std::string_view subject_dn,
                                                                std::string_view address, Timestamp seen,
                                                                const std::optional<ClientVersion>& version) {
  std::optional<std::int32_t> major, minor, patch;  // all three NULL without a version
  if (version) {
    major = version->major;
    minor = version->minor;
    patch = version->patch;
  }
  QV_CO_TRY(auto rows, co_await tx.query(register_agent_sql, subject_dn, address, seen, major, minor, patch));
  // Exactly one row: several would leave it open which agent the request acts for.
  QV_CO_TRY(auto row, rows.single());
  co_return row.get<std::int64_t>(0);
}

}  // namespace qv::db
