#pragma once
// What the operators' metrics read of the fleet: agents by when they were last seen,
// how far behind the recently seen ones are, the active bans by jail and the reports
// recorded. Read in one transaction (one snapshot) with a server-side bound on each
// statement. The queries are fleet_agents.sql and fleet_bans.sql beside this file.

#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::pg {
class Connection;
}

namespace qv::db {

struct FleetFigures {
  std::int64_t agents = 0;           // registered
  std::int64_t agents_recent = 0;    // seen within 5 minutes
  std::int64_t agents_today = 0;     // seen within a day
  std::int64_t agents_behind = 0;    // recently seen, with an action due for over a minute
  std::int64_t pending_actions = 0;  // due for over a minute to recently seen agents
  std::chrono::milliseconds lag{0};  // how long the oldest of those has been due (0: none)
  std::int64_t reports = 0;          // highest report number
  // Active bans (not expired) by jail, the largest first.
  std::vector<std::pair<std::string, std::int64_t>> bans_by_jail;
};

// Both queries; each statement is cut off by the server after `statement_timeout`.
boost::asio::awaitable<pg::result<FleetFigures>> read_fleet_figures(pg::Connection& conn,
                                                                   std::chrono::milliseconds statement_timeout);

}  // namespace qv::db
