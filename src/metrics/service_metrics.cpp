/*
 * Counts what happens to requests and turns the counts into metric families on demand. The
 * constructor makes every counter and histogram and keeps pointers to them, so the recording
 * methods only pick a slot and add to it. Counters live in the registry, while histograms are held
 * beside it and converted when collected. The pools keep their own figures, which are passed in
 * and summed at that moment.
 */
#include "metrics/service_metrics.hpp"

#include "metrics/families.hpp"

#include <prometheus/family.h>

#include <array>

namespace qv::metrics {
namespace {

using prometheus::MetricType;

// In the order of status_class's results: index 0 is "1xx", index 4 is "5xx".
constexpr std::array<const char*, 5> status_classes{"1xx", "2xx", "3xx", "4xx", "5xx"};
// The statuses of refused bodies that get a label of their own; others share "other".
constexpr std::array<unsigned, 4> body_statuses{400, 413, 422, 500};
// The constructor uses each kind's numeric value as an index into a vector of this list's length,
// so the values must stay below that length.
constexpr std::array<std::pair<pg::ErrorKind, const char*>, 6> error_kinds{{
    {pg::ErrorKind::server, "server"},
    {pg::ErrorKind::connection, "connection"},
    {pg::ErrorKind::timeout, "timeout"},
    {pg::ErrorKind::decode, "decode"},
    {pg::ErrorKind::pool_closed, "pool_closed"},
    {pg::ErrorKind::pool_timeout, "pool_timeout"},
}};

// The index into a route's row of counters: 404 gives 3. A status outside 100 to 599 is counted
// with the 5xx, so the index stays within the row.
std::size_t status_class(unsigned status) noexcept {
  const unsigned c = status / 100;
  return c >= 1 && c <= 5 ? c - 1 : 4;
}

// Goes by the length of `each`, which may be shorter than `routes`: the store histograms have no
// entry for the last label, "unmatched". Entry i of both must mean the same route.
prometheus::MetricFamily histograms(std::string name, std::string help, const std::vector<std::string>& routes,
                                    const std::vector<std::unique_ptr<Histogram>>& each) {
  std::vector<prometheus::ClientMetric> metrics;
  for (std::size_t i = 0; i < each.size(); ++i) {
    auto m = each[i]->collect();
    m.label.push_back({"route", routes[i]});
    metrics.push_back(std::move(m));
  }
  return family(std::move(name), std::move(help), MetricType::Histogram, std::move(metrics));
}

}  // namespace

ServiceMetrics::ServiceMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), registry_(std::make_shared<prometheus::Registry>()) {
  // Appended last, so that the router's indexes stay valid as they are. With two routes, 0 and 1
  // keep their slots and an index of 7 falls to slot 2.
  routes_.push_back("unmatched");
  auto& requests = prometheus::BuildCounter()
                       .Name("quorvane_http_requests_total")
                       .Help("Requests answered on the agents' listener, by route and status class")
                       .Register(*registry_);
  for (const auto& route : routes_) {
    std::array<prometheus::Counter*, 5> row{};
    for (std::size_t c = 0; c < status_classes.size(); ++c) {
      // The registry's family owns the counter; the pointer holds because registry_ lives as long
      // as this object. Making each combination now also exports it as 0 before its first request.
      row[c] = &requests.Add({{"route", route}, {"code", status_classes[c]}});
    }
    requests_.push_back(row);
    request_seconds_.push_back(std::make_unique<Histogram>());
  }
  // One histogram fewer than there are labels: "unmatched" gets none.
  for (std::size_t i = 0; i + 1 < routes_.size(); ++i) store_seconds_.push_back(std::make_unique<Histogram>());

  auth_refusals_ = &prometheus::BuildCounter()
                        .Name("quorvane_auth_refusals_total")
                        .Help("Requests refused with 401: the proxy did not report a verified client certificate")
                        .Register(*registry_)
                        .Add({});
  auto& bodies = prometheus::BuildCounter()
                     .Name("quorvane_http_refused_bodies_total")
                     .Help("Request bodies refused, by the status they were answered with")
                     .Register(*registry_);
  for (unsigned status : body_statuses) refused_bodies_.emplace_back(status, &bodies.Add({{"status", std::to_string(status)}}));
  // Status 0 marks the catch-all. It must stay last, since body_refused stops at the first entry
  // that fits and this one fits any status.
  refused_bodies_.emplace_back(0, &bodies.Add({{"status", "other"}}));

  auto& errors = prometheus::BuildCounter()
                     .Name("quorvane_db_errors_total")
                     .Help("Failed store operations and connection requests, by kind of database error")
                     .Register(*registry_);
  // Slots start as null pointers; one that no listed kind fills stays null, which db_error checks
  // for.
  db_errors_.resize(error_kinds.size());
  for (const auto& [kind, name] : error_kinds) db_errors_[static_cast<std::size_t>(kind)] = &errors.Add({{"kind", name}});
}

void ServiceMetrics::request(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) noexcept {
  const std::size_t slot = route_slot(route);
  requests_[slot][status_class(status)]->Increment();
  request_seconds_[slot]->observe(elapsed);
}

// Counted under "unmatched", as no route is known yet. No duration is recorded, so that route's
// histogram can hold fewer entries than its counters add up to.
void ServiceMetrics::refused_head(unsigned status) noexcept {
  requests_.back()[status_class(status)]->Increment();
}

void ServiceMetrics::auth_refused() noexcept { auth_refusals_->Increment(); }

// Takes the first entry that fits: 413 stops at its own counter, 418 passes all four and ends at
// "other".
void ServiceMetrics::body_refused(unsigned status) noexcept {
  for (auto& [known, counter] : refused_bodies_) {
    if (known == status || known == 0) {
      counter->Increment();
      return;
    }
  }
}

void ServiceMetrics::store_operation(std::size_t route, std::chrono::nanoseconds elapsed) noexcept {
  // An index without a histogram is dropped here, not folded into "unmatched" as in request().
  if (route < store_seconds_.size()) store_seconds_[route]->observe(elapsed);
}

void ServiceMetrics::db_error(pg::ErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  if (i < db_errors_.size() && db_errors_[i] != nullptr) db_errors_[i]->Increment();
}

std::vector<prometheus::MetricFamily> ServiceMetrics::collect(const std::vector<pg::Pool::Status>& pools,
                                                              std::uint32_t max_connections) const {
  auto out = registry_->Collect();
  out.push_back(histograms("quorvane_http_request_duration_seconds",
                           "Time from a request's complete head until its answer was handed to the socket, by route",
                           routes_, request_seconds_));
  out.push_back(histograms("quorvane_db_operation_duration_seconds",
                           "Time of a request's store operation (its whole transaction), by route", routes_,
                           store_seconds_));

  pg::Pool::Status sum;
  for (const auto& s : pools) {
    sum.open += s.open;
    sum.idle += s.idle;
    sum.waiting += s.waiting;
    sum.acquire_timeouts += s.acquire_timeouts;
    sum.connection_failures += s.connection_failures;
  }
  // Pools with 5 open, 2 idle and 3 open, 3 idle give 8 - 5 = 3 in use. Should idle exceed open,
  // the result is 0 rather than a wrapped or negative number.
  const double in_use = static_cast<double>(sum.open >= sum.idle ? sum.open - sum.idle : 0);
  out.push_back(family("quorvane_db_pool_connections", "Open database connections of the pools, in use or idle",
                       MetricType::Gauge,
                       {sample(in_use, MetricType::Gauge, {{"state", "in_use"}}),
                        sample(static_cast<double>(sum.idle), MetricType::Gauge, {{"state", "idle"}})}));
  // Reported as given, not multiplied by the number of pools.
  out.push_back(gauge("quorvane_db_pool_max_connections", "The pools' connection limit (max_connections)",
                      max_connections));
  out.push_back(gauge("quorvane_db_pool_waiting", "Requests waiting for a database connection",
                      static_cast<double>(sum.waiting)));
  out.push_back(counter("quorvane_db_pool_acquire_timeouts_total",
                        "Requests that got no database connection within connect_timeout",
                        static_cast<double>(sum.acquire_timeouts)));
  out.push_back(counter("quorvane_db_pool_connection_failures_total", "Attempts to open a database connection that failed",
                        static_cast<double>(sum.connection_failures)));
  return out;
}

}  // namespace qv::metrics
