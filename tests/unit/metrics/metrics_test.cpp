// The service's metrics without a service: bucket edges, counts under concurrent
// observers, status classes and the labels a request can reach.

#include "metrics/families.hpp"
#include "metrics/histogram.hpp"
#include "metrics/service_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::metrics::Histogram;

TEST(Histogram, AnObservationOnABoundCountsInThatBucket) {
  // Two bounds give three buckets, the last being +Inf.
  Histogram h({0.001, 0.01});
  h.observe(1ms);          // on the first bound: le="0.001"
  h.observe(1ms + 1ns);    // just above it
  h.observe(10ms);         // on the second bound
  h.observe(20s);          // +Inf
  h.observe(-5ns);         // a clock that went back counts as zero
  auto m = h.collect().histogram;
  ASSERT_EQ(m.bucket.size(), 3u);
  // Counts are cumulative. The first bucket has the 1ms and the negative observation, the second
  // adds 1ms + 1ns and 10ms to make 4, and +Inf adds the 20s to make 5.
  EXPECT_EQ(m.bucket[0].cumulative_count, 2u);
  EXPECT_EQ(m.bucket[1].cumulative_count, 4u);
  EXPECT_EQ(m.bucket[2].cumulative_count, 5u);
  EXPECT_TRUE(std::isinf(m.bucket[2].upper_bound));
  EXPECT_EQ(m.sample_count, 5u);
  // The negative observation adds nothing to the sum; taken as it is, it would shift the sum by
  // 5e-9, more than the tolerance.
  EXPECT_NEAR(m.sample_sum, 0.001 + 0.001000001 + 0.01 + 20, 1e-9);
}

TEST(Histogram, ConcurrentObserversLoseNothing) {
  Histogram h;
  constexpr int threads = 4, each = 50'000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&h, t] {
      // Each thread keeps to its own range, such as 0 to 6 microseconds for thread 0 and 3000 to
      // 3006 for thread 3, while all of them update the one histogram.
      for (int i = 0; i < each; ++i) h.observe(std::chrono::microseconds(t * 1000 + i % 7));
    });
  }
  // Joining first makes every observation visible to collect(), so the count must be exactly 4 *
  // 50,000 = 200,000.
  for (auto& th : pool) th.join();
  EXPECT_EQ(h.collect().histogram.sample_count, std::uint64_t(threads) * each);
}

// Finds the sample whose label set equals the given one, in whatever order the labels come; an
// empty set matches only a sample without labels. A missing sample fails the test but lets it run
// on with -1.
double value_of(const std::vector<prometheus::MetricFamily>& families, const std::string& name,
                const std::map<std::string, std::string>& labels) {
  for (const auto& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      if (have == labels) return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  ADD_FAILURE() << "no sample " << name;
  return -1;
}

TEST(ServiceMetrics, RequestsByRouteAndStatusClass) {
  // A route is passed as its index in this list, so with two routes any index from 2 up is
  // "unmatched".
  qv::metrics::ServiceMetrics m({"POST /ban-ip", "GET /changes"});
  struct Case {
    std::size_t route;
    unsigned status;
    std::string label, code;
  };
  const Case cases[] = {
      {0, 201, "POST /ban-ip", "2xx"},  {1, 200, "GET /changes", "2xx"}, {1, 401, "GET /changes", "4xx"},
      {1, 503, "GET /changes", "5xx"},  {2, 404, "unmatched", "4xx"},    {std::size_t(-1), 404, "unmatched", "4xx"},
      {0, 999, "POST /ban-ip", "5xx"},  // a status out of range is not a label of its own
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> labels{{"route", c.label}, {"code", c.code}};
    // The sample has to exist before its first request, as value_of fails on a missing one.
    // Comparing with the earlier value lets two cases share the same labels.
    const double before = value_of(m.collect({}, 0), "quorvane_http_requests_total", labels);
    m.request(c.route, c.status, 1ms);
    EXPECT_EQ(value_of(m.collect({}, 0), "quorvane_http_requests_total", labels), before + 1)
        << c.route << " " << c.status;
  }
  m.refused_head(431);
  // Two table cases with unmatched routes, plus the refused head, which has no route and whose 431
  // falls in the 4xx class.
  EXPECT_EQ(value_of(m.collect({}, 0), "quorvane_http_requests_total", {{"route", "unmatched"}, {"code", "4xx"}}), 3);
}

TEST(ServiceMetrics, RefusedBodiesOfAnUnlistedStatusCountAsOther) {
  qv::metrics::ServiceMetrics m({"POST /ban-ip"});
  // 413 comes twice to show that a listed status adds up, and 418 is the one without a label of
  // its own.
  for (unsigned status : {400u, 413u, 413u, 422u, 418u}) m.body_refused(status);
  auto f = m.collect({}, 0);
  EXPECT_EQ(value_of(f, "quorvane_http_refused_bodies_total", {{"status", "400"}}), 1);
  EXPECT_EQ(value_of(f, "quorvane_http_refused_bodies_total", {{"status", "413"}}), 2);
  EXPECT_EQ(value_of(f, "quorvane_http_refused_bodies_total", {{"status", "422"}}), 1);
  EXPECT_EQ(value_of(f, "quorvane_http_refused_bodies_total", {{"status", "other"}}), 1);
}

TEST(ServiceMetrics, PoolsAreSummed) {
  qv::metrics::ServiceMetrics m({});
  // Idle is 1 + 2 = 3, and in use is what remains of the first figures: (3 - 1) + (2 - 2) = 2.
  // Waiting, timeouts and failures are plain sums: 2 + 0, 5 + 1 and 7 + 0. The maximum is the
  // second argument of collect() and is not summed.
  std::vector<qv::pg::Pool::Status> pools{{3, 1, 2, 5, 7}, {2, 2, 0, 1, 0}};
  auto f = m.collect(pools, 8);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_connections", {{"state", "in_use"}}), 2);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_connections", {{"state", "idle"}}), 3);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_waiting", {}), 2);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_acquire_timeouts_total", {}), 6);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_connection_failures_total", {}), 7);
  EXPECT_EQ(value_of(f, "quorvane_db_pool_max_connections", {}), 8);
}

}  // namespace
