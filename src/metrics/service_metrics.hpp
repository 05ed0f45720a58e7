#pragma once
// The service's own metrics: requests, refusals, store operations, pools, the process.
// Everything a request touches is made when the service is assembled and is then only
// incremented (relaxed atomics: no lock on the request's path). No label takes a value
// a caller chooses: routes are the service's own, statuses are folded into classes or
// a fixed set.

#include "metrics/histogram.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::metrics {

class ServiceMetrics {
 public:
  // `routes`: the label of each route of the agents' router ("POST /ban-ip"), in the
  // router's order; a route index outside it counts as "unmatched".
  explicit ServiceMetrics(std::vector<std::string> routes);
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // A request answered with `status` after `elapsed`.
  void request(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) noexcept;
  // A request head refused before routing.
  void refused_head(unsigned status) noexcept;
  // A caller whose certificate was not verified (401).
  void auth_refused() noexcept;
  // A request body refused with `status` (400, 413, 422, ...).
  void body_refused(unsigned status) noexcept;
  // A store operation of `route` that took `elapsed`, and its error if it failed.
  void store_operation(std::size_t route, std::chrono::nanoseconds elapsed) noexcept;
  void db_error(pg::ErrorKind kind) noexcept;

  // The families of all of the above, and the pools' as given (one status per pool).
  std::vector<prometheus::MetricFamily> collect(const std::vector<pg::Pool::Status>& pools,
                                                std::uint32_t max_connections) const;

  // The route labels, "unmatched" last.
  const std::vector<std::string>& routes() const noexcept { return routes_; }

 private:
  std::size_t route_slot(std::size_t route) const noexcept {
    return route < routes_.size() - 1 ? route : routes_.size() - 1;
  }

  std::vector<std::string> routes_;
  std::shared_ptr<prometheus::Registry> registry_;
  // [route][status class 1xx..5xx]
  std::vector<std::array<prometheus::Counter*, 5>> requests_;
  std::vector<std::unique_ptr<Histogram>> request_seconds_;
  std::vector<std::unique_ptr<Histogram>> store_seconds_;
  prometheus::Counter* auth_refusals_ = nullptr;
  std::vector<std::pair<unsigned, prometheus::Counter*>> refused_bodies_;  // the last: any other status
  std::vector<prometheus::Counter*> db_errors_;                             // by pg::ErrorKind
};

// The process: start time, build, resident memory, CPU time, open and allowed file
// descriptors (from /proc/self; what cannot be read is left out).
std::vector<prometheus::MetricFamily> process_families();

}  // namespace qv::metrics
