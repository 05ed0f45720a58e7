#pragma once
// The five endpoints and the route table that mounts them under "/".

#include "core/ip_network.hpp"
#include "server/db.hpp"
#include "web/router.hpp"

#include <vector>

namespace qv::server {

// What the handlers share: the pool (absent until the pool step succeeded) and the peers
// whose proxy headers are believed.
struct ServiceState {
  std::optional<Db> db;
  std::vector<IpNetwork> trusted_proxies;
};

// POST /ban-ip, POST /unban-ip, GET /changes, POST /changes, POST /confirm-action.
// `state` must outlive the router.
web::Router routes(const ServiceState& state);

}  // namespace qv::server
