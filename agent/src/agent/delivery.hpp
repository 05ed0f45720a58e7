#pragma once
// Delivering queued reports to the service, oldest first, one deliverer at a time.

#include "agent/http_client.hpp"
#include "agent/queue.hpp"
#include "agent/version.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qv::agent {

// What an answer means for a report.
enum class Verdict {
  delivered,  // 2xx: the service has it
  refused,    // 413 or 422: the service will never take this report; it is dropped
  keep,       // anything else: kept in place and retried later, in order
};

// 2xx delivered; 413 and 422 (the service's verdicts on the body itself) refused; every
// other answer, and no answer, is kept: 5xx and timeouts pass, 401 and 403 need the
// operator (certificate), 400 is what the TLS proxy answers for a missing or rejected
// client certificate, 404 and 405 mean a wrong server_url, 408 and 429 are transient.
Verdict classify(const result<HttpResponse>& answer);

struct FlushResult {
  std::size_t delivered = 0;
  std::size_t refused = 0;      // dropped after a permanent refusal (logged)
  std::size_t damaged = 0;      // unreadable entries moved aside (logged)
  std::size_t remaining = 0;    // entries left in the queue
  bool busy = false;            // another process holds the delivery lock
  bool stopped = false;         // an entry had to be kept: the rest waits behind it
  std::string reason;           // why it stopped, for the log
  std::optional<std::string> stopped_at;  // the entry that was kept
};

struct FlushOptions {
  bool wait_for_lock = true;  // false: give up at once when another process delivers
  std::chrono::milliseconds request_timeout{10000};
  // When set, no request starts after this point and none runs past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Sends the queue's entries in order until it is empty or one has to be kept.
// Delivered and refused entries are removed; the rest stays for the next attempt.
FlushResult flush_queue(const ReportQueue& queue, HttpClient& http, const AgentVersion& version,
                        const FlushOptions& options);

}  // namespace qv::agent
