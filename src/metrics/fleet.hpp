#pragma once
// The fleet's gauges (agents, lag, pending actions, active bans, reports), read from the
// database at most once per interval and cached. A scrape never costs more than the
// cache: the scrape that finds the figures older than the interval starts one read
// (never two at a time) and waits for it at most `wait`; a read that takes longer goes
// on by itself and the scrape serves the figures it has, with their age. A failed read
// keeps the last figures (and their growing age).
//
// All of its state lives on one event loop (the one given): callers from any loop hop
// onto it, so nothing here locks.

#include "database/fleet.hpp"
#include "pg/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <prometheus/metric_family.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv::metrics {

struct FleetOptions {
  std::chrono::milliseconds interval{15'000};  // at most one read per interval
  std::chrono::milliseconds wait{1'000};       // the longest a scrape waits for a read
  std::size_t jail_labels = 20;                // the largest jails by name; the rest as "(other)"
};

// One read of the figures (a pooled connection and the queries, on the calling loop).
using FleetReader = std::function<boost::asio::awaitable<pg::result<db::FleetFigures>>()>;

class FleetGauges : public std::enable_shared_from_this<FleetGauges> {
 public:
  FleetGauges(boost::asio::any_io_executor loop, FleetReader reader, FleetOptions options);
  FleetGauges(const FleetGauges&) = delete;
  FleetGauges& operator=(const FleetGauges&) = delete;

  // The fleet's families, from any loop (see above).
  boost::asio::awaitable<std::vector<prometheus::MetricFamily>> collect();

  // No read starts after this (shutdown); collect serves what it has.
  boost::asio::awaitable<void> stop();

 private:
  using Clock = std::chrono::steady_clock;
  boost::asio::awaitable<std::vector<prometheus::MetricFamily>> collect_here();
  boost::asio::awaitable<void> stop_here();
  // One read; `self` keeps the gauges alive until it ends.
  boost::asio::awaitable<void> read(std::shared_ptr<FleetGauges> self);
  std::vector<prometheus::MetricFamily> families(Clock::time_point now) const;

  boost::asio::any_io_executor loop_;
  FleetReader reader_;
  FleetOptions options_;
  std::optional<db::FleetFigures> figures_;
  Clock::time_point read_at_{};                   // start of the read that gave figures_
  std::optional<Clock::time_point> attempt_at_;   // start of the last read
  std::chrono::nanoseconds last_duration_{0};
  bool reading_ = false;
  bool stopped_ = false;
  bool failing_ = false;  // the last read failed (logged once until one succeeds)
  std::uint64_t reads_ = 0;
  std::uint64_t failures_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;  // scrapes waiting for the read
};

}  // namespace qv::metrics
