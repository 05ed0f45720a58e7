#pragma once
// The agent registry: every request that passed the certificate check registers or
// refreshes its agent first, inside the request's transaction.

#include "core/datetime.hpp"
#include "database/records.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::pg {
class Transaction;
}

namespace qv::db {

inline constexpr std::string_view register_agent_sql =
    "select create_or_update_agent($1, $2, $3, $4, $5, $6) as id";

// Calls create_or_update_agent and returns the agent id (its one row's first column, a
// non-NULL bigint). No row, several rows, NULL or another type is an error.
boost::asio::awaitable<pg::result<std::int64_t>> register_agent(pg::Transaction& tx, std::string_view subject_dn,
                                                            std::string_view address, Timestamp seen,
                                                            const std::optional<ClientVersion>& version);

// The current time, read once per operation.
Timestamp current_time();

}  // namespace qv::db
