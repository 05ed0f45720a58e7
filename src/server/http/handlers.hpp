#pragma once
// The five endpoints and the route table that mounts them under "/".

#include "core/ip_network.hpp"
#include "server/db.hpp"
#include "web/router.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::feed {
class Feed;
}

namespace qv::metrics {
class ServiceMetrics;
class FleetGauges;
}

namespace qv::server {

// What the handlers share: the pool (absent until the pool step succeeded) and the peers
// whose proxy headers are believed.
struct ServiceState {
  std::optional<Db> db;
  std::vector<IpNetwork> trusted_proxies;
  // The waiting form of the change listing (absent: a listing never waits), and the
  // longest wait it grants.
  std::shared_ptr<feed::Feed> feed;
  std::uint32_t max_wait = 0;
  // Counts refusals, store operations and database errors (may be null).
  std::shared_ptr<metrics::ServiceMetrics> metrics;
  // The fleet's figures for the operators' metrics (absent: not served).
  std::shared_ptr<metrics::FleetGauges> fleet;
  // Set when a shutdown begins.
  std::atomic<bool> shutting_down{false};
};

// The routes' positions in the route table.
enum RouteId : std::size_t { route_ban_ip, route_unban_ip, route_list_changes, route_list_changes_post,
                             route_confirm_actions };

// POST /ban-ip, POST /unban-ip, GET /changes, POST /changes, POST /confirm-action, in the
// order of RouteId. `state` must outlive the router.
web::Router routes(const ServiceState& state);

}  // namespace qv::server
