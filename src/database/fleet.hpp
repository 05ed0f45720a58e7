#pragma once
// What the operators' metrics read of the fleet: agents by when they were last seen,
// how far behind the recently seen ones are, the active bans by jail and the reports
// recorded. Read in one transaction (one snapshot) with a server-side bound on each
// statement. The queries are fleet_agents.sql and fleet_bans.sql beside this file.
//
// Listing what is due costs about a dozen index probes per agent and a row per active ban
// of an open full sync, so a read checks a bounded number of the agents that can be
// behind: those whose oldest due action can be the oldest first. The others are counted
// as unchecked, and while there are any, behind, pending and lag are lower bounds.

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
  std::int64_t agents_unchecked = 0; // recently seen, can be behind, not checked by this read
  // Active bans (not expired) by jail, the largest first.
  std::vector<std::pair<std::string, std::int64_t>> bans_by_jail;
};

// How many agents a read checks for actions due at most, and how many of those in their
// full sync (one row per active ban each). At 10,000 agents and 100,000 active bans these
// keep the read of the agents' figures near the cost of one pass over them.
struct FleetChecks {
  std::int64_t agents = 500;
  std::int64_t full_syncs = 1;
};

// Both queries; each statement is cut off by the server after `statement_timeout`.
boost::asio::awaitable<pg::result<FleetFigures>> read_fleet_figures(pg::Connection& conn,
                                                                   std::chrono::milliseconds statement_timeout,
                                                                   FleetChecks checks = {});

}  // namespace qv::db
