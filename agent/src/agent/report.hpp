#pragma once
// One report of the host's own decision (a ban or an unban) on its way to the service,
// its form in the on-disk queue, and the request that delivers it.

#include "agent/version.hpp"
#include "core/datetime.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::agent {

enum class ReportKind { ban, unban };

std::string_view to_string(ReportKind kind);

struct Report {
  ReportKind kind = ReportKind::ban;
  std::string jail;                     // valid_jail
  std::string ip;                       // canonical_ip form
  std::optional<Timestamp> expire_time; // bans only; none: a ban without end
  Timestamp reported_at;                // when the host decided

  friend bool operator==(const Report&, const Report&) = default;
};

// The queue entry: one JSON object on one line, ending in a line feed.
std::string encode_entry(const Report& report);

// Reads a queue entry back, checking every field as outside input: a file that is cut
// short, damaged or edited into something else is refused, never half-read.
result<Report> decode_entry(std::string_view text);

// The service path and JSON body that deliver the report:
// POST /ban-ip {"destination_ip","jail","expire_time"?,"version"}
// POST /unban-ip {"destination_ip","version"}
std::string_view report_path(ReportKind kind);
std::string report_body(const Report& report, const AgentVersion& version);

// "ban 192.0.2.7 in jail sshd" for log lines (fields are validated).
std::string describe(const Report& report);

}  // namespace qv::agent
