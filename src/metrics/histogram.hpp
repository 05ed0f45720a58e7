#pragma once
// A latency histogram whose observation is a few relaxed atomic additions: no lock, so
// it can sit on every request's path. Read by a scrape while it is being written: each
// bucket is exact, and the sum may trail the counts by the observations in flight.

#include <prometheus/client_metric.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::metrics {

// Bucket bounds in seconds for request and query latencies: 1 ms to 30 s.
const std::vector<double>& latency_buckets();

class Histogram {
 public:
  // `bounds`: upper bounds in seconds, ascending; +Inf is added.
  explicit Histogram(std::vector<double> bounds = latency_buckets());
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(std::chrono::nanoseconds elapsed) noexcept;

  // Cumulative buckets, their count and the sum in seconds.
  prometheus::ClientMetric collect() const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace qv::metrics
