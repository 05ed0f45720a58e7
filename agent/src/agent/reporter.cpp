#include "agent/reporter.hpp"

#include "agent/delivery.hpp"
#include "agent/input.hpp"
#include "agent/marks.hpp"
#include "agent/queue.hpp"
#include "log/log.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::report";

// An "unbanning" mark older than this belongs to an apply command that never finished
// (a crash): it no longer speaks for the agent.
std::chrono::seconds stale_after(const AgentConfig& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.apply_timeout) + std::chrono::seconds(60);
}

// Whether an unban is fail2ban lifting the ban at the end of its bantime (true) or
// earlier, by hand (false); nothing when the tags are missing and we cannot tell.
std::optional<bool> bantime_ended(std::optional<double> bantime, std::optional<double> start, Timestamp now) {
  if (!bantime || !start) return std::nullopt;
  if (*bantime < 0) return false;  // a permanent ban has no end of its own
  double now_s = static_cast<double>(now.unix_micros) / 1e6;
  return *start + *bantime <= now_s + 1.0;
}

}  // namespace

result<ReportOutcome> run_report(const AgentConfig& config, const ReportArgs& args, HttpClient& http,
                                 Timestamp now) {
  auto started = std::chrono::steady_clock::now();
  if (!valid_jail(args.jail)) {
    return Error(ErrorKind::parse, fmt::format("jail {} is not a valid jail name", quote_for_log(args.jail)));
  }
  auto ip = canonical_ip(args.ip);
  if (!ip) return ip.error();
  std::optional<double> bantime, start;
  if (args.bantime) {
    auto v = parse_seconds(*args.bantime);
    if (!v) return Error(ErrorKind::parse, "--bantime: " + v.error().text());
    bantime = *v;
  }
  if (args.ban_start) {
    auto v = parse_seconds(*args.ban_start);
    if (!v) return Error(ErrorKind::parse, "--time: " + v.error().text());
    start = *v;
  }

  Report report;
  report.kind = args.kind;
  report.jail = args.jail;
  report.ip = *ip;
  report.reported_at = now;
  if (args.kind == ReportKind::ban) {
    auto end = expire_time(bantime, start, now);
    if (!end) return end.error();
    report.expire_time = *end;
  }

  ReportQueue queue(config.state_dir);
  if (auto r = queue.prepare(); !r) return r.error();
  AppliedMarks marks(config.state_dir);
  std::int64_t now_s = now.unix_micros / 1000000;

  if (args.kind == ReportKind::ban) {
    auto mark = marks.find(report.jail, report.ip);
    if (!mark) return mark.error();
    if (*mark && (*mark)->kind == MarkKind::banned) {
      QV_INFO(kTarget, "{} not reported: the agent applied it for the fleet", describe(report));
      return ReportOutcome::skipped;
    }
  } else {
    auto mark = marks.take(report.jail, report.ip);
    if (!mark) return mark.error();
    if (*mark && (*mark)->kind == MarkKind::unbanning) {
      const Mark& m = **mark;
      if (now_s - m.since <= stale_after(config).count()) {
        QV_INFO(kTarget, "{} not reported: the agent applied it for the fleet", describe(report));
        return ReportOutcome::skipped;
      }
      QV_WARN(kTarget, "stale unban mark for {} in jail {} (set at {}) ignored", m.ip, m.jail, m.since);
    }
    // The end of a bantime is no decision: the ban's report carried that end, and the
    // service lifts the fleet's ban then unless a longer ban of it is still running
    // elsewhere. Only an unban before the end (or of a permanent ban) is reported.
    auto ended = bantime_ended(bantime, start, now);
    if (ended.value_or(false)) {
      QV_INFO(kTarget, "{} not reported: the end of its bantime", describe(report));
      return ReportOutcome::skipped;
    }
    if (!ended && *mark && (*mark)->kind == MarkKind::banned) {
      // Without the tags we cannot tell; a ban applied for the fleet is not this host's.
      QV_INFO(kTarget, "{} not reported: a ban the agent applied for the fleet", describe(report));
      return ReportOutcome::skipped;
    }
  }

  // The report is on disk before anything is sent: a reporter killed mid-request loses
  // nothing, and reports reach the service in the order they were queued.
  auto name = queue.enqueue(report);
  if (!name) return name.error();

  FlushOptions opts;
  opts.wait_for_lock = false;
  opts.request_timeout = config.report_timeout;
  opts.deadline = started + config.report_timeout;
  FlushResult flushed = flush_queue(queue, http, config.version, opts);

  std::error_code ec;
  if (!std::filesystem::exists(queue.dir() / *name, ec) && !ec) {
    QV_INFO(kTarget, "reported {}", describe(report));
    return ReportOutcome::delivered;
  }
  if (flushed.busy) {
    QV_INFO(kTarget, "{} queued; another agent process is delivering the queue", describe(report));
  } else {
    QV_WARN(kTarget, "{} queued, {} report(s) waiting: {}", describe(report), flushed.remaining, flushed.reason);
  }
  return ReportOutcome::queued;
}

}  // namespace qv::agent
