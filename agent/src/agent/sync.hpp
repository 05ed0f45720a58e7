#pragma once
// `quorvane-agent sync`: deliver the queued reports, fetch the fleet's actions for this
// host, apply them through the backend (apply commands in batches, or the agent's
// nftables sets in one transaction), confirm the ones that were applied, and again. A
// service that says it takes them (Confirmed-Actions) gets the confirmations inside the
// next waiting fetch ("confirm"): one request per wake instead of two.
// The fetch asks the service to wait up to `interval` for something to be due ("Prefer:
// wait=N"): a service that does so answers within milliseconds of a fleet action, and
// the next cycle starts at once; one that answers at once without saying so is asked
// again after `interval`, as a plain poll.
// Service outages are waited out with a bounded exponential back-off; an action that
// cannot be applied is logged, left unconfirmed and retried on its own back-off.

#include "agent/backend.hpp"
#include "agent/changes.hpp"
#include "agent/command.hpp"
#include "agent/config.hpp"
#include "agent/http_client.hpp"
#include "agent/pending.hpp"
#include "agent/queue.hpp"
#include "core/datetime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::agent {

struct CycleResult {
  bool ok = true;              // the service answered every request of the cycle
  std::size_t fetched = 0;     // actions in the feed
  std::size_t applied = 0;
  std::size_t confirmed = 0;
  std::size_t failed = 0;      // refused or failed this cycle
  std::size_t deferred = 0;    // waiting for their back-off or behind a failed action
  std::size_t queued_reports = 0;  // reports still waiting after the flush
  bool waited = false;             // the service held the fetch until something was due (or the wait ended)
  std::chrono::milliseconds fetch_took{0};
};

// The "Prefer" value of the fetch: wait=N, N the interval in whole seconds (at least 1).
std::string wait_preference(const AgentConfig& config);

// The wait after `failures` failures in a row (failures >= 1): interval x 2^failures,
// at most max_backoff.
std::chrono::milliseconds backoff_delay(const AgentConfig& config, int failures);

// The pause before the next cycle, after `cycle` and `failures` failed cycles in a row
// (this one included). A service that waited is asked again at once, unless that would
// only bring the same answer at once: everything it listed was held back or refused
// (then `interval`), or it answered "[]" without waiting (a copy shutting down: a second).
std::chrono::milliseconds next_pause(const AgentConfig& config, const CycleResult& cycle, int failures);

class SyncEngine {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  SyncEngine(const AgentConfig& config, HttpClient& http, CommandRunner& runner, WallClock wall,
             SteadyClock steady);

  // `wait`: ask the service to hold the fetch until something is due (not for a single
  // cycle run by hand, which should end at once).
  CycleResult run_cycle(bool wait = true);

 private:
  struct Retry {
    int failures = 0;
    std::chrono::steady_clock::time_point next;
  };

  // Confirms `unconfirmed_` in batches the service's body limit takes; false when the
  // service did not take them all (the rest stays, also on disk).
  bool confirm_pending(CycleResult& out);
  // How many of the leading ids the service took.
  std::size_t post_confirmation(std::span<const std::int64_t> ids);
  void note_failure(std::int64_t id, std::chrono::steady_clock::time_point now);

  const AgentConfig& config_;
  HttpClient& http_;
  SteadyClock steady_;
  ReportQueue queue_;
  PendingConfirmations pending_;
  std::unique_ptr<Backend> backend_;
  std::map<std::int64_t, Retry> retries_;
  std::vector<std::int64_t> unconfirmed_;  // applied, confirmation not yet accepted
  bool carry_ = false;  // the service's last listing said it takes confirmations carried in the next
};

// The program: cycles until SIGTERM or SIGINT (or after one cycle with `once`).
// Returns the exit status.
int run_sync(const AgentConfig& config, bool once);

}  // namespace qv::agent
