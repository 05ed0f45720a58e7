/*
 * Sends the queued reports to the service one by one, in the order the queue lists them.
 * flush_queue() takes the delivery lock, then reads, decodes, posts and removes each entry, with
 * classify() deciding whether it may leave the queue. Damaged entries are moved aside and refused
 * ones dropped, but the first one that must be kept ends the run, so later reports do not overtake
 * it. Removal comes after the answer, so an interruption in between repeats a report instead of
 * losing it.
 */
#include "agent/delivery.hpp"

#include "agent/file_lock.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::queue";

// A request shorter than this is not worth starting.
constexpr std::chrono::milliseconds kMinRequest{250};

std::string answer_text(const result<HttpResponse>& answer) {
  if (!answer) return answer.error().text();
  return fmt::format("status {}", answer->status);
}

}  // namespace

Verdict classify(const result<HttpResponse>& answer) {
  if (!answer) return Verdict::keep;
  long s = answer->status;
  if (s >= 200 && s < 300) return Verdict::delivered;
  if (s == 413 || s == 422) return Verdict::refused;
  // Redirects such as 302 end up here too.
  return Verdict::keep;
}

FlushResult flush_queue(const ReportQueue& queue, HttpClient& http, const AgentVersion& version,
                        const FlushOptions& options) {
  using clock = std::chrono::steady_clock;
  FlushResult out;

  // Declared outside both branches so that the lock is held until the function returns.
  std::optional<FileLock> lock;
  if (options.wait_for_lock) {
    auto l = FileLock::acquire(queue.delivery_lock());
    if (!l) {
      out.stopped = true;
      out.reason = l.error().text();
      return out;
    }
    lock.emplace(std::move(*l));
  } else {
    auto l = FileLock::try_acquire(queue.delivery_lock());
    if (!l) {
      out.stopped = true;
      out.reason = l.error().text();
      return out;
    }
    // The attempt worked but the lock is taken. This is reported as busy rather than stopped,
    // since nothing went wrong.
    if (!*l) {
      out.busy = true;
      return out;
    }
    lock.emplace(std::move(**l));
  }

  // New entries may arrive while we deliver: list again until nothing is left.
  for (;;) {
    auto names = queue.entries();
    if (!names) {
      out.stopped = true;
      out.reason = names.error().text();
      return out;
    }
    // The only way out of this loop without stopped being set.
    if (names->empty()) return out;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      auto text = queue.read(name);
      if (!text) {
        out.stopped = true;
        out.reason = text.error().text();
        out.stopped_at = name;
        // The entry at hand counts as remaining: stopping at index 2 of 5 leaves 3. Entries added
        // since the listing are not included.
        out.remaining = names->size() - i;
        return out;
      }
      auto report = decode_entry(*text);
      if (!report) {
        QV_ERROR(kTarget, "queue entry {} is damaged ({}); moved to {}/damaged, not sent", name,
                 report.error().text(), queue.dir().string());
        // A failed move has to end the run, because the entry would be listed again in each round
        // and the loop would never finish.
        if (auto q = queue.quarantine(name); !q) {
          out.stopped = true;
          out.reason = q.error().text();
          out.stopped_at = name;
          out.remaining = names->size() - i;
          return out;
        }
        ++out.damaged;
        continue;
      }

      std::chrono::milliseconds timeout = options.request_timeout;
      if (options.deadline) {
        // Worked out anew for each entry. With 200 ms left no request starts; with 4 s left and a
        // request_timeout of 10 s, the request gets 4 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - clock::now());
        if (left < kMinRequest) {
          out.stopped = true;
          out.reason = "no time left for another delivery";
          out.stopped_at = name;
          out.remaining = names->size() - i;
          return out;
        }
        timeout = std::min(timeout, left);
      }

      auto answer = http.post(report_path(report->kind), report_body(*report, version), timeout);
      switch (classify(answer)) {
        case Verdict::delivered:
          ++out.delivered;
          break;
        case Verdict::refused:
          QV_ERROR(kTarget, "the service refused the report ({}) with {}; dropped, it can never be accepted: {}",
                   describe(*report), answer_text(answer), quote_for_log(encode_entry(*report)));
          // Goes on to the removal below just like a delivered report, so a refusal does not block
          // the queue.
          ++out.refused;
          break;
        case Verdict::keep:
          out.stopped = true;
          out.reason = answer_text(answer);
          out.stopped_at = name;
          out.remaining = names->size() - i;
          return out;
      }
      // Stopping on failure also keeps the next listing from sending the same entry over and over.
      // The entry has already been counted as delivered or refused, and is then counted in
      // remaining as well.
      if (auto r = queue.remove(name); !r) {
        // Sent but still on disk: it will be sent once more, which the service tolerates
        // better than a lost report.
        out.stopped = true;
        out.reason = r.error().text();
        out.stopped_at = name;
        out.remaining = names->size() - i;
        return out;
      }
    }
  }
}

}  // namespace qv::agent
