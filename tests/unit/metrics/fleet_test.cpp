// The fleet's figures as the operators' metrics cache them, with a reader that stands in
// for the database: how often it is read, what a scrape waits for, what a failure keeps,
// and how the figures come out as families.

#include "metrics/fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::db::FleetFigures;
using qv::metrics::FleetGauges;
using qv::metrics::FleetOptions;
using Families = std::vector<prometheus::MetricFamily>;

// What the fake database hands out, read by read; a read held at the gate waits until
// the test opens it.
struct FakeDb {
  // The expiry at the clock's maximum means the timer does not fire by itself, so a held read
  // resumes only through cancel().
  explicit FakeDb(asio::io_context& io) : gate(io) { gate.expires_at(asio::steady_timer::time_point::max()); }
  std::vector<qv::pg::result<FleetFigures>> answers;
  std::size_t reads = 0;
  // Looked at once as a read starts; clearing it later does not release a read already parked at
  // the gate.
  bool hold = false;
  asio::steady_timer gate;

  // The reader works on this object through a captured pointer, so the FakeDb has to outlive every
  // reader it hands out, and readers made from one FakeDb share its count and answers.
  qv::metrics::FleetReader reader() {
    return [this]() -> asio::awaitable<qv::pg::result<FleetFigures>> {
      // The index is taken before the gate, so a held read counts as started and keeps its own
      // answer whatever happens while it waits.
      const std::size_t n = reads++;
      // as_tuple hands the cancellation back as a value; without it cancel() would make this await
      // throw and the read would fail instead of going on.
      if (hold) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      // Reads past the end repeat the last answer: with two answers, the third read has n = 2 and
      // gets answers[1]. At least one answer must be set, since size() - 1 wraps on an empty list
      // and at() throws.
      co_return answers.at(n < answers.size() ? n : answers.size() - 1);
    };
  }
};

FleetFigures figures(std::int64_t recent, std::chrono::milliseconds lag,
                     std::vector<std::pair<std::string, std::int64_t>> jails = {{"sshd", 3}}) {
  FleetFigures f;
  f.agents = 10;
  f.agents_recent = recent;
  f.agents_today = 9;
  f.agents_behind = 2;
  f.pending_actions = 5;
  f.lag = lag;
  f.reports = 77;
  f.agents_unchecked = 4;
  f.bans_by_jail = std::move(jails);
  return f;
}

// name{labels} -> value, for the gauges and counters of the families.
std::map<std::string, double> values(const Families& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    for (const auto& m : f.metric) {
      std::string key = f.name;
      for (const auto& l : m.label) key += "{" + l.name + "=" + l.value + "}";
      // Labels join the key in the order the sample lists them. Tests for a missing sample use
      // count(), because operator[] on this map would insert a zero.
      out[key] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return out;
}

class FleetGaugesTest : public ::testing::Test {
 protected:
  // Options are taken by value, so a test may change its own copy afterwards without touching
  // gauges already made.
  std::shared_ptr<FleetGauges> make(FleetOptions options) {
    return std::make_shared<FleetGauges>(io_.get_executor(), db_.reader(), options);
  }
  // Runs one scrape on the loop to its end.
  Families scrape(const std::shared_ptr<FleetGauges>& gauges) {
    auto f = asio::co_spawn(io_, gauges->collect(), asio::use_future);
    // A context that ran out of work stays stopped, and run_one() would then return at once
    // without running anything, leaving the loop below spinning. The loop ends when the scrape
    // does, so a read still held stays pending for the next scrape.
    io_.restart();
    while (f.wait_for(0s) != std::future_status::ready) io_.run_one();
    return f.get();
  }

  // Declared before db_, whose gate is built on it and must be destroyed first.
  asio::io_context io_;
  FakeDb db_{io_};
};

TEST_F(FleetGaugesTest, FiguresComeOutAsGaugesWithTheLargestJailsNamedAndTheRestTogether) {
  FleetOptions options;
  options.jail_labels = 2;
  // With two labels, sshd and nginx keep their names and the other two are added up: 7 + 5 = 12
  // under (other). The total still covers all four: 50 + 30 + 12 = 92.
  db_.answers = {figures(8, 90'500ms, {{"sshd", 50}, {"nginx", 30}, {"postfix", 7}, {"dovecot", 5}})};
  auto v = values(scrape(make(options)));
  EXPECT_EQ(v["quorvane_fleet_agents{seen=5m}"], 8);
  EXPECT_EQ(v["quorvane_fleet_agents{seen=1d}"], 9);
  EXPECT_EQ(v["quorvane_fleet_agents{seen=ever}"], 10);
  EXPECT_EQ(v["quorvane_fleet_agents_behind"], 2);
  EXPECT_EQ(v["quorvane_fleet_pending_actions"], 5);
  EXPECT_DOUBLE_EQ(v["quorvane_fleet_lag_seconds"], 90.5);
  EXPECT_EQ(v["quorvane_fleet_agents_unchecked"], 4);
  EXPECT_EQ(v["quorvane_fleet_reports_total"], 77);
  EXPECT_EQ(v["quorvane_fleet_active_bans"], 92);
  EXPECT_EQ(v["quorvane_fleet_active_bans_by_jail{jail=sshd}"], 50);
  EXPECT_EQ(v["quorvane_fleet_active_bans_by_jail{jail=nginx}"], 30);
  EXPECT_EQ(v["quorvane_fleet_active_bans_by_jail{jail=(other)}"], 12);
  EXPECT_EQ(v.count("quorvane_fleet_active_bans_by_jail{jail=postfix}"), 0u);
  EXPECT_EQ(v["quorvane_fleet_reads_total"], 1);
  EXPECT_LT(v["quorvane_fleet_figures_age_seconds"], 60);
}

TEST_F(FleetGaugesTest, AtMostOneReadPerIntervalAndAgainOnceItHasPassed) {
  FleetOptions options;
  options.interval = 1h;
  db_.answers = {figures(1, 0ms), figures(2, 0ms)};
  auto gauges = make(options);
  scrape(gauges);
  auto second = values(scrape(gauges));
  EXPECT_EQ(db_.reads, 1u);
  EXPECT_EQ(second["quorvane_fleet_agents{seen=5m}"], 1);  // from memory

  // Only the gauges made from here on see this interval.
  options.interval = 0ms;  // every scrape finds the figures old
  auto eager = make(options);
  scrape(eager);
  auto fresh = values(scrape(eager));
  // One read by the first gauges and two by the eager ones, as both use the same fake. The third
  // read is past the end of the answers and repeats the second.
  EXPECT_EQ(db_.reads, 3u);
  EXPECT_EQ(fresh["quorvane_fleet_agents{seen=5m}"], 2);
}

TEST_F(FleetGaugesTest, ASlowReadIsWaitedForAtMostTheWaitAndNeverStartedTwice) {
  FleetOptions options;
  options.interval = 0ms;
  options.wait = 50ms;
  db_.answers = {figures(1, 0ms), figures(2, 0ms)};
  auto gauges = make(options);
  scrape(gauges);  // figures of the first read

  // Set after the first scrape, so that there are figures to fall back on while the second read
  // hangs.
  db_.hold = true;
  const auto started = std::chrono::steady_clock::now();
  auto during = values(scrape(gauges));  // starts the second read, which hangs
  // The gate does not open during this scrape, so it can end only by giving up its wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  auto again = values(scrape(gauges));  // the read is still in flight: no other starts
  EXPECT_EQ(db_.reads, 2u);
  EXPECT_EQ(during["quorvane_fleet_agents{seen=5m}"], 1);  // the last figures, aging
  EXPECT_EQ(again["quorvane_fleet_agents{seen=5m}"], 1);
  EXPECT_GE(again["quorvane_fleet_figures_age_seconds"], 0.05);

  // cancel() merely queues the held read's resumption; it runs once the next scrape drives the
  // loop.
  db_.gate.cancel();  // the database answers
  db_.hold = false;
  auto after = values(scrape(gauges));
  EXPECT_EQ(after["quorvane_fleet_agents{seen=5m}"], 2);
}

TEST_F(FleetGaugesTest, AFailedReadKeepsTheLastFiguresAndIsCounted) {
  FleetOptions options;
  options.interval = 0ms;
  // Failure, success, failure: the first shows what comes out with no figures at all, the last
  // what remains of earlier ones.
  db_.answers = {qv::pg::result<FleetFigures>(qv::pg::Error(qv::pg::ErrorKind::timeout, "statement timeout")),
                 figures(4, 0ms), qv::pg::result<FleetFigures>(qv::pg::Error(qv::pg::ErrorKind::server, "gone"))};
  auto gauges = make(options);
  auto none = values(scrape(gauges));
  EXPECT_EQ(none["quorvane_fleet_read_failures_total"], 1);
  EXPECT_EQ(none.count("quorvane_fleet_agents{seen=5m}"), 0u);  // nothing read yet: no figures
  EXPECT_EQ(none.count("quorvane_fleet_figures_age_seconds"), 0u);
  EXPECT_EQ(values(scrape(gauges))["quorvane_fleet_agents{seen=5m}"], 4);
  auto kept = values(scrape(gauges));
  EXPECT_EQ(kept["quorvane_fleet_agents{seen=5m}"], 4);
  EXPECT_EQ(kept["quorvane_fleet_read_failures_total"], 2);
  // Failed reads are included: three scrapes made three reads, two of which failed.
  EXPECT_EQ(kept["quorvane_fleet_reads_total"], 3);
}

TEST_F(FleetGaugesTest, AfterStopNoReadStarts) {
  FleetOptions options;
  options.interval = 0ms;
  db_.answers = {figures(1, 0ms)};
  auto gauges = make(options);
  scrape(gauges);
  // stop() is a coroutine and is run to its end before the next scrape. With an interval of zero
  // that scrape would otherwise read again, so a count still at 1 is due to the stop.
  auto f = asio::co_spawn(io_, gauges->stop(), asio::use_future);
  io_.restart();
  while (f.wait_for(0s) != std::future_status::ready) io_.run_one();
  auto v = values(scrape(gauges));
  EXPECT_EQ(db_.reads, 1u);
  EXPECT_EQ(v["quorvane_fleet_agents{seen=5m}"], 1);
}

}  // namespace
