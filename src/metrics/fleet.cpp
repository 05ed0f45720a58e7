/*
 * Turns cached database figures into metric families for a scrape. collect hops onto loop_, where
 * collect_here starts a read if one is due, waits on a timer of its own, and then lets families
 * build the result from whatever is cached. read runs detached from the scrape that started it;
 * when it ends it updates the cache and cancels the waiting timers, which wakes those scrapes
 * early. The members that change are touched only by coroutines spawned on loop_, so that loop
 * must not run them in parallel.
 */
#include "metrics/fleet.hpp"

#include "log/log.hpp"
#include "metrics/families.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qv::metrics {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using prometheus::MetricType;

constexpr std::string_view log_target = "quorvane_server::metrics";
constexpr const char* other_jails = "(other)";  // no jail name holds parentheses

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
double number(std::int64_t n) { return static_cast<double>(n); }

}  // namespace

FleetGauges::FleetGauges(asio::any_io_executor loop, FleetReader reader, FleetOptions options)
    : loop_(std::move(loop)), reader_(std::move(reader)), options_(options) {}

// Written as `co_return co_await co_spawn(loop_, [self] { ... })`, g++ 12 let go of
// `self` once too often and freed the gauges while they were in use (valgrind showed
// it): the hops keep their coroutine and result in named variables, no capturing lambda.
awaitable<std::vector<prometheus::MetricFamily>> FleetGauges::collect() {
  const auto self = shared_from_this();  // alive across the hop, whoever lets go meanwhile
  // collect_here runs on loop_, while this coroutine resumes on its caller's own executor once the
  // result is there.
  auto out = co_await asio::co_spawn(loop_, collect_here(), asio::use_awaitable);
  co_return out;
}

awaitable<void> FleetGauges::stop() {
  const auto self = shared_from_this();
  co_await asio::co_spawn(loop_, stop_here(), asio::use_awaitable);
}

// Only sets the flag: a read already under way is neither cancelled nor waited for, and still
// stores its figures when it ends.
awaitable<void> FleetGauges::stop_here() {
  stopped_ = true;
  co_return;
}

awaitable<std::vector<prometheus::MetricFamily>> FleetGauges::collect_here() {
  const auto now = Clock::now();
  // The interval runs from the start of the last attempt, whether it succeeded or failed, so a
  // failing database is not asked more often. With 15 s and an attempt at 0 s, a scrape at 10 s
  // gets the cache and one at 15 s starts a read. The first scrape finds attempt_at_ empty and
  // reads at once.
  if (!reading_ && !stopped_ && (!attempt_at_ || now - *attempt_at_ >= options_.interval)) {
    // Set before the spawn, with no suspension since the test above, so a second scrape cannot
    // start another read.
    reading_ = true;
    attempt_at_ = now;
    asio::co_spawn(loop_, read(shared_from_this()), asio::detached);
  }
  // Scrapes that arrive during a read started by another one wait here too, each for up to its own
  // full `wait`.
  if (reading_) {
    auto timer = std::make_shared<asio::steady_timer>(loop_);
    timer->expires_after(options_.wait);
    waiting_.push_back(timer);
    // as_tuple delivers the error code as a value instead of throwing, so cancellation by read and
    // plain expiry both continue below.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiting_, timer);
  }
  // The clock is read again because the wait may have taken time, which the reported age has to
  // include.
  co_return families(Clock::now());
}

awaitable<void> FleetGauges::read(std::shared_ptr<FleetGauges> self) {
  const auto started = Clock::now();
  auto figures = co_await self->reader_();
  // Duration and count cover failed reads too; failures_ counts the failed ones among them.
  last_duration_ = Clock::now() - started;
  ++reads_;
  if (figures) {
    if (failing_) QV_INFO(log_target, "fleet figures read again");
    failing_ = false;
    figures_ = std::move(*figures);
    // The figures may be as old as the start of the read, so age counts from there: after a read
    // of 2 s they are already 2 s old.
    read_at_ = started;
  } else {
    ++failures_;
    // Only a change of state is logged: the first failure of a run warns, later ones just count,
    // and the next success logs the recovery.
    if (!failing_) {
      QV_WARN(log_target, "cannot read the fleet figures: {}; serving the last ones", figures.error().text());
    }
    failing_ = true;
  }
  reading_ = false;
  // cancel() only queues the completions, so no waiter erases its timer from waiting_ while this
  // loop walks it. By the time they resume, the cache is up to date and reading_ is false.
  for (auto& timer : waiting_) timer->cancel();
}

std::vector<prometheus::MetricFamily> FleetGauges::families(Clock::time_point now) const {
  std::vector<prometheus::MetricFamily> out;
  out.push_back(counter("quorvane_fleet_reads_total", "Reads of the fleet figures from the database", number(reads_)));
  out.push_back(counter("quorvane_fleet_read_failures_total", "Reads of the fleet figures that failed",
                        static_cast<double>(failures_)));
  out.push_back(gauge("quorvane_fleet_read_duration_seconds", "How long the last read of the fleet figures took",
                      seconds(last_duration_)));
  // Until a read has succeeded, the figures are left out rather than reported as zero; the read
  // counters above are still served.
  if (!figures_) return out;
  const auto& f = *figures_;
  out.push_back(gauge("quorvane_fleet_figures_age_seconds",
                      "Age of the fleet figures served (since the start of the read that gave them)",
                      seconds(now - read_at_)));
  out.push_back(family("quorvane_fleet_agents", "Registered agents, by how recently they were last seen",
                       MetricType::Gauge,
                       {sample(number(f.agents_recent), MetricType::Gauge, {{"seen", "5m"}}),
                        sample(number(f.agents_today), MetricType::Gauge, {{"seen", "1d"}}),
                        sample(number(f.agents), MetricType::Gauge, {{"seen", "ever"}})}));
  out.push_back(gauge("quorvane_fleet_agents_behind",
                      "Agents seen within 5 minutes with an action due for more than a minute (a lower bound "
                      "while quorvane_fleet_agents_unchecked is above 0)",
                      number(f.agents_behind)));
  out.push_back(gauge("quorvane_fleet_pending_actions",
                      "Actions due for more than a minute to agents seen within 5 minutes (a lower bound while "
                      "quorvane_fleet_agents_unchecked is above 0)",
                      number(f.pending_actions)));
  out.push_back(gauge("quorvane_fleet_lag_seconds",
                      "How long the oldest action due to an agent seen within 5 minutes has been due, when that is "
                      "over a minute, else 0 (a lower bound while quorvane_fleet_agents_unchecked is above 0)",
                      seconds(f.lag)));
  out.push_back(gauge("quorvane_fleet_agents_unchecked",
                      "Agents seen within 5 minutes that may be behind but that the last read did not check (it "
                      "checks a bounded number, those whose oldest due action may be the oldest first)",
                      number(f.agents_unchecked)));
  out.push_back(counter("quorvane_fleet_reports_total", "Ban and unban reports recorded (the highest report number)",
                        number(f.reports)));

  // Position alone decides which jails get a label, so bans_by_jail must come with the largest
  // first for the help text to hold. With jail_labels at 2 and counts 50, 30, 5 and 3, the first
  // two keep their names, "(other)" gets 8 and the total is 88.
  std::int64_t total = 0;
  std::int64_t rest = 0;
  std::vector<prometheus::ClientMetric> jails;
  for (std::size_t i = 0; i < f.bans_by_jail.size(); ++i) {
    const auto& [jail, n] = f.bans_by_jail[i];
    total += n;
    if (i < options_.jail_labels) {
      jails.push_back(sample(number(n), MetricType::Gauge, {{"jail", jail}}));
    } else {
      rest += n;
    }
  }
  // With no more jails than jail_labels there is no "(other)" sample at all, not one of value 0.
  if (f.bans_by_jail.size() > options_.jail_labels) {
    jails.push_back(sample(number(rest), MetricType::Gauge, {{"jail", other_jails}}));
  }
  out.push_back(gauge("quorvane_fleet_active_bans", "Active bans (not expired)", number(total)));
  out.push_back(family("quorvane_fleet_active_bans_by_jail",
                       "Active bans (not expired) of the largest jails; the other jails' together as \"(other)\"",
                       MetricType::Gauge, std::move(jails)));
  return out;
}

}  // namespace qv::metrics
