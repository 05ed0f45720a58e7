#pragma once
// `quorvane-agent report`: run by fail2ban's action for every ban and unban in a jail.
// Reports the host's own decisions to the service; skips the echo of what the agent
// applied for the fleet and the end of a bantime (the ban's report already carried it);
// queues what cannot be delivered right now and returns quickly.

#include "agent/config.hpp"
#include "agent/http_client.hpp"
#include "agent/report.hpp"
#include "core/datetime.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>

namespace qv::agent {

// The action's tags as fail2ban fills them in, unchecked.
struct ReportArgs {
  ReportKind kind = ReportKind::ban;
  std::string jail;                      // <name>
  std::string ip;                        // <ip>
  std::optional<std::string> bantime;    // <bantime>: seconds, -1 for a permanent ban
  std::optional<std::string> ban_start;  // <time>: unix seconds when the ban began
};

enum class ReportOutcome {
  delivered,  // the service has it
  queued,     // on disk, delivered later in order
  skipped,    // the echo of the agent's own work: not reported
};

// Errors: ErrorKind::parse for arguments that are not a valid report (nothing queued),
// ErrorKind::io when the report could not even be queued.
result<ReportOutcome> run_report(const AgentConfig& config, const ReportArgs& args, HttpClient& http,
                                 Timestamp now);

}  // namespace qv::agent
