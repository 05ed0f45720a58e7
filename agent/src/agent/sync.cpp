#include "agent/sync.hpp"

#include "agent/changes.hpp"
#include "agent/curl_client.hpp"
#include "agent/delivery.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::sync";

std::string answer_text(const result<HttpResponse>& answer) {
  if (!answer) return answer.error().text();
  return fmt::format("status {}", answer->status);
}

}  // namespace

std::chrono::milliseconds backoff_delay(const AgentConfig& config, int failures) {
  auto delay = config.interval;
  for (int i = 0; i < failures && delay < config.max_backoff; ++i) delay *= 2;
  return std::min(delay, config.max_backoff);
}

std::string wait_preference(const AgentConfig& config) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(config.interval).count();
  return fmt::format("wait={}", std::max<long long>(seconds, 1));
}

std::chrono::milliseconds next_pause(const AgentConfig& config, const CycleResult& cycle, int failures) {
  using namespace std::chrono_literals;
  if (failures > 0) return backoff_delay(config, failures);
  if (!cycle.waited) return config.interval;
  if (cycle.fetched > 0 && cycle.applied == 0) return config.interval;
  if (cycle.fetched == 0 && cycle.fetch_took < 1s) return std::min<std::chrono::milliseconds>(1s, config.interval);
  return 0ms;
}

SyncEngine::SyncEngine(const AgentConfig& config, HttpClient& http, CommandRunner& runner, WallClock wall,
                       SteadyClock steady)
    : config_(config),
      http_(http),
      steady_(std::move(steady)),
      queue_(config.state_dir),
      pending_(config.state_dir),
      backend_(make_backend(config, runner, std::move(wall))) {
  // Applied before a restart and not yet confirmed: confirmed first, not applied again.
  if (auto ids = pending_.load(); !ids) {
    QV_ERROR(kTarget, "{}", ids.error().text());
  } else {
    unconfirmed_ = std::move(*ids);
    if (!unconfirmed_.empty()) {
      QV_INFO(kTarget, "{} applied action(s) wait for their confirmation", unconfirmed_.size());
    }
  }
}

void SyncEngine::note_failure(std::int64_t id, std::chrono::steady_clock::time_point now) {
  Retry& r = retries_[id];
  r.failures += 1;
  r.next = now + backoff_delay(config_, r.failures);
}

std::size_t SyncEngine::post_confirmation(std::span<const std::int64_t> ids) {
  auto answer = http_.post("/confirm-action", confirm_body(ids, config_.version), config_.request_timeout);
  if (answer && answer->status >= 200 && answer->status < 300) return ids.size();
  if (answer && answer->status == 413 && ids.size() > 1) {
    // The service takes smaller bodies than this one: halve until it does.
    std::size_t half = ids.size() / 2;
    std::size_t first = post_confirmation(ids.first(half));
    return first < half ? first : half + post_confirmation(ids.subspan(half));
  }
  QV_WARN(kTarget, "confirmation of {} applied action(s) failed ({}); it is sent again next cycle", ids.size(),
          answer_text(answer));
  return 0;
}

bool SyncEngine::confirm_pending(CycleResult& out) {
  std::size_t done = 0;
  bool all = true;
  while (done < unconfirmed_.size()) {
    std::span<const std::int64_t> rest(unconfirmed_.data() + done, unconfirmed_.size() - done);
    auto part = rest.first(ids_per_body(rest));
    std::size_t taken = post_confirmation(part);
    done += taken;
    if (taken < part.size()) {
      all = false;
      break;
    }
  }
  out.confirmed += done;
  if (done > 0) {
    unconfirmed_.erase(unconfirmed_.begin(), unconfirmed_.begin() + static_cast<std::ptrdiff_t>(done));
    if (auto r = pending_.replace(unconfirmed_); !r) QV_ERROR(kTarget, "{}", r.error().text());
  }
  return all;
}

CycleResult SyncEngine::run_cycle(bool wait) {
  CycleResult out;

  // 0. What the host lost of what the agent applied, whether or not the service answers.
  backend_->maintain();

  // 1. This host's reports first, in order.
  if (auto r = queue_.prepare(); !r) {
    QV_ERROR(kTarget, "{}", r.error().text());
    out.ok = false;
    return out;
  }
  FlushOptions opts;
  opts.wait_for_lock = true;
  opts.request_timeout = config_.request_timeout;
  FlushResult flushed = flush_queue(queue_, http_, config_.version, opts);
  out.queued_reports = flushed.remaining;
  if (flushed.delivered > 0) QV_INFO(kTarget, "delivered {} queued report(s)", flushed.delivered);
  if (flushed.stopped) {
    QV_WARN(kTarget, "{} report(s) wait in the queue: {}", flushed.remaining, flushed.reason);
  }
  queue_.sweep_temporaries(std::chrono::hours(1));

  // 2. Confirmations the service did not take last time (a service that takes them with
  // the waiting listing gets them there instead).
  const bool carry = wait && carry_;
  if (!carry && !confirm_pending(out)) {
    out.ok = false;
    return out;
  }

  // 3. The fleet's actions for this host.
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  auto fetch_start = clock::now();
  PostOptions waiting;
  if (wait) waiting.prefer = wait_preference(config_);
  waiting.stop_on_signal = true;
  const std::size_t carried = carry ? ids_per_body(unconfirmed_) : 0;
  auto answer = http_.post("/changes", changes_body(config_.version, std::span(unconfirmed_).first(carried)),
                           config_.request_timeout + (wait ? config_.interval : std::chrono::milliseconds(0)), waiting);
  out.fetch_took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - fetch_start);
  if (!answer || answer->status != 200) {
    QV_WARN(kTarget, "cannot fetch the change list: {}", answer_text(answer));
    out.ok = false;
    return out;
  }
  out.waited = answer->preference_applied.starts_with("wait=");
  // A service that says Confirmed-Actions recorded what this listing carried before it
  // listed (and takes them so next time); one that does not has ignored them: they are
  // confirmed on their own below.
  const bool takes = !answer->confirmed_actions.empty();
  if (carried > 0 && takes) {
    out.confirmed += carried;
    unconfirmed_.erase(unconfirmed_.begin(), unconfirmed_.begin() + static_cast<std::ptrdiff_t>(carried));
    if (auto r = pending_.replace(unconfirmed_); !r) QV_ERROR(kTarget, "{}", r.error().text());
  }
  carry_ = takes;
  auto feed = parse_feed(answer->body);
  if (!feed) {
    QV_ERROR(kTarget, "{}", feed.error().text());
    out.ok = false;
    return out;
  }
  answer->body.clear();
  answer->body.shrink_to_fit();
  for (const auto& p : feed->problems) {
    QV_ERROR(kTarget, "change list element {} ignored: {}", p.index, p.what);
  }
  // Applied here but not yet confirmed: only their confirmation is missing.
  const std::set<std::int64_t> applied_before(unconfirmed_.begin(), unconfirmed_.end());
  std::erase_if(feed->actions, [&](const FeedAction& a) { return applied_before.contains(a.id); });
  out.fetched = feed->actions.size();
  double fetch_s = seconds_since(fetch_start);

  // 4. Check, then apply. An action that fails holds back the later actions for the
  // same jail and address, so they never overtake it.
  auto now = steady_();
  std::set<std::pair<std::string, std::string>> held;
  std::vector<CheckedAction> ready;
  for (const FeedAction& a : feed->actions) {
    auto canonical = canonical_ip(a.ip);
    std::pair<std::string, std::string> key{a.jail, canonical ? *canonical : a.ip};
    if (held.contains(key)) {
      ++out.deferred;
      continue;
    }
    if (auto it = retries_.find(a.id); it != retries_.end() && now < it->second.next) {
      held.insert(key);
      ++out.deferred;
      continue;
    }
    auto checked = check_action(a);
    if (!checked) {
      QV_ERROR(kTarget, "action {} refused: {}; left unconfirmed", a.id, checked.error().text());
      note_failure(a.id, now);
      held.insert(key);
      ++out.failed;
      continue;
    }
    ready.push_back(std::move(*checked));
  }

  auto apply_start = clock::now();
  ApplyOutcome applied = backend_->apply(ready, [&](std::span<const std::size_t> part) {
    // Known on disk as applied before anything else runs: a restart confirms these
    // instead of applying them again.
    std::vector<std::int64_t> ids;
    ids.reserve(part.size());
    for (std::size_t i : part) ids.push_back(ready[i].id);
    if (auto r = pending_.append(ids); !r) QV_ERROR(kTarget, "{}", r.error().text());
    unconfirmed_.insert(unconfirmed_.end(), ids.begin(), ids.end());
  });
  out.applied = applied.applied.size();
  out.failed += applied.failed.size();
  out.deferred += applied.deferred.size();
  for (std::size_t i : applied.applied) retries_.erase(ready[i].id);
  for (std::size_t i : applied.failed) note_failure(ready[i].id, now);

  // Forget back-offs of actions the service no longer lists.
  std::set<std::int64_t> listed;
  for (const auto& a : feed->actions) listed.insert(a.id);
  std::erase_if(retries_, [&](const auto& kv) { return !listed.contains(kv.first); });

  double apply_s = seconds_since(apply_start);

  // 5. Confirm what was applied: with the next waiting listing when the service takes
  // them there (it is asked at once), else now.
  auto confirm_start = clock::now();
  if (!(wait && carry_) && !confirm_pending(out)) out.ok = false;
  if (out.fetched > 0) {
    QV_INFO(kTarget,
            "cycle: {} listed, {} applied, {} confirmed, {} failed, {} deferred "
            "(fetching {:.2f} s, applying {:.2f} s, confirming {:.2f} s)",
            out.fetched, out.applied, out.confirmed, out.failed, out.deferred, fetch_s, apply_s,
            seconds_since(confirm_start));
  }
  return out;
}

int run_sync(const AgentConfig& config, bool once) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  CurlClient::global_init();
  CurlClient http(config);
  ProcessRunner runner;
  SyncEngine engine(
      config, http, runner,
      [] {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return Timestamp{us.count()};
      },
      [] { return std::chrono::steady_clock::now(); });

  QV_INFO(kTarget, "quorvane-agent {} syncing with {}, waiting up to {} s for changes", to_string(config.version),
          config.server_url, config.interval.count() / 1000.0);
  std::mt19937 rng{std::random_device{}()};
  int failures = 0;
  for (;;) {
    CycleResult r = engine.run_cycle(!once);
    if (once) return r.ok && r.queued_reports == 0 ? 0 : 1;
    failures = r.ok ? 0 : failures + 1;
    auto delay = next_pause(config, r, failures);
    if (failures > 0) {
      // Up to a fifth shorter, so that a fleet coming back does not arrive all at once.
      std::uniform_int_distribution<long long> cut(0, delay.count() / 5);
      delay -= std::chrono::milliseconds(cut(rng));
      QV_WARN(kTarget, "cycle failed ({} in a row); next attempt in {:.1f} s", failures, delay.count() / 1000.0);
    }
    timespec ts{static_cast<time_t>(delay.count() / 1000), static_cast<long>((delay.count() % 1000) * 1000000)};
    for (;;) {
      int sig = sigtimedwait(&stop, nullptr, &ts);
      if (sig == SIGTERM || sig == SIGINT) {
        QV_INFO(kTarget, "stopping on signal {}", sig);
        return 0;
      }
      if (sig == SIGHUP) {
        QV_INFO(kTarget, "SIGHUP ignored: restart the service to read the configuration again");
        continue;  // waits the full delay again; harmless
      }
      break;  // timeout (or EINTR)
    }
  }
}

}  // namespace qv::agent
