#pragma once
// Ids the agent has applied but the service has not yet taken as confirmed, kept in
// STATE/confirm-pending so that a restart confirms them instead of applying them again.
// One decimal id per line; each part is appended and synced as soon as it is applied,
// and the file is rewritten when confirmations go through. A line cut short by a crash
// is dropped: that action is applied again (harmlessly) and confirmed then.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace qv::agent {

class PendingConfirmations {
 public:
  explicit PendingConfirmations(std::filesystem::path state_dir);

  result<std::vector<std::int64_t>> load() const;
  result<void> append(std::span<const std::int64_t> ids) const;
  // The file then holds exactly `ids` (nothing at all when empty).
  result<void> replace(std::span<const std::int64_t> ids) const;

 private:
  std::filesystem::path file_;
};

}  // namespace qv::agent
