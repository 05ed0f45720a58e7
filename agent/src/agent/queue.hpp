#pragma once
// The on-disk queue of reports that are not delivered yet: one file per report in
// STATE/queue, named by a 20-digit sequence number, so the directory order is the
// order of the host's decisions.
//
// An entry is written to a hidden temporary file and fsynced first, then linked under
// its number while STATE/queue.lock is held (so two reporters never take the same
// number or reorder), then the directory is fsynced. A crash at any point leaves either
// a complete entry or a hidden temporary file that is never read as an entry.

#include "agent/report.hpp"
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::agent {

class ReportQueue {
 public:
  explicit ReportQueue(std::filesystem::path state_dir);

  // Creates the directories when missing.
  result<void> prepare() const;

  // Adds the report durably at the end of the queue; returns the entry's name.
  result<std::string> enqueue(const Report& report) const;

  // Names of the entries, oldest first.
  result<std::vector<std::string>> entries() const;

  // The entry's text (as written; see decode_entry).
  result<std::string> read(const std::string& name) const;

  // Removes a delivered or dropped entry (durably).
  result<void> remove(const std::string& name) const;

  // Moves an entry that cannot be read into STATE/queue/damaged for the operator.
  result<void> quarantine(const std::string& name) const;

  // Deletes temporary files left by writers that died more than `age` ago.
  void sweep_temporaries(std::chrono::seconds age) const;

  // Held by whoever delivers entries, so that one process at a time sends them, in order.
  std::filesystem::path delivery_lock() const { return state_dir_ / "delivery.lock"; }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path state_dir_;
  std::filesystem::path dir_;
};

}  // namespace qv::agent
