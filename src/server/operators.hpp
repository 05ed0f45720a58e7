#pragma once
// The operators' endpoints, served on their own listener (`admin_address`), never on
// the agents' one:
//   GET /metrics  the metrics in the text exposition format;
//   GET /livez    200 while the event loops run (no database access);
//   GET /readyz   200 when a pooled connection answers a trivial query within
//                 readiness_deadline and no shutdown has begun; 503 otherwise.

#include "server/http/handlers.hpp"
#include "web/router.hpp"

#include <chrono>

namespace qv::server {

inline constexpr std::chrono::milliseconds readiness_deadline{1'000};

// A scrape waits at most this long for a read of the fleet's figures; the database cuts
// off each of the read's statements after fleet_statement_timeout.
inline constexpr std::chrono::milliseconds fleet_scrape_wait{1'000};
inline constexpr std::chrono::milliseconds fleet_statement_timeout{10'000};

// `state` must outlive the router; its metrics must be set.
web::Router operator_routes(const ServiceState& state);

}  // namespace qv::server
