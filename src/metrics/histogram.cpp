/*
 * Sorts latencies into buckets held as separate atomic counts. observe adds to exactly one bucket
 * and to the sum; collect adds the buckets up into the cumulative form Prometheus expects, so the
 * cost of that falls on the scrape.
 */
#include "metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace qv::metrics {

const std::vector<double>& latency_buckets() {
  static const std::vector<double> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                          0.25,  0.5,    1,     2.5,  5,     10,   30};
  return bounds;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  // Whole nanoseconds let observe compare integers, and a bound belongs to its own bucket: 0.0025
  // s becomes 2500000 ns, which counts there, while 2500001 ns goes to the next.
  for (double b : bounds_) bounds_ns_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
  // A negative duration counts as 0; cast to unsigned, it would wrap the sum.
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  // Buckets are few: a linear scan beats a binary search here.
  std::size_t i = 0;
  while (i < bounds_ns_.size() && ns > bounds_ns_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

prometheus::ClientMetric Histogram::collect() const {
  prometheus::ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back(bucket);
  }
  // Taken from the same loads as the buckets, so it equals the +Inf bucket even during writes.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return metric;
}

}  // namespace qv::metrics
