#pragma once
// What the agent has applied to its nftables sets for the fleet: (jail, address) and the
// ban's end. It is the truth the sets are rebuilt from after a reboot or a flush of the
// ruleset, without asking the service. STATE/nftables-applied holds a snapshot and
// STATE/nftables-applied.journal the changes since (both begin with "@ GENERATION"; a
// journal of another generation than the snapshot's is already in it), one line each:
//   "+ JAIL ADDRESS END" (END in unix microseconds, "-" for none) and "- JAIL ADDRESS".
// A change is appended and synced only after the host took it; the journal is folded
// into a new snapshot when it grows longer than the snapshot. A line cut short by a
// crash is dropped: the change it stood for was not confirmed and comes again.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::agent {

class AppliedRecord {
 public:
  using Key = std::pair<std::string, std::string>;  // jail, canonical address
  static constexpr std::int64_t kNever = INT64_MAX;

  explicit AppliedRecord(std::filesystem::path state_dir);

  result<void> load();

  const std::map<Key, std::int64_t>& entries() const { return entries_; }

  struct Change {
    Key key;
    std::optional<std::int64_t> expires;  // none: removed
  };

  // Applies the changes in memory (in order); `undo` puts the record back as it was.
  void apply(const std::vector<Change>& changes);
  void undo(const std::vector<Change>& changes);

  // Makes the changes applied last durable.
  result<void> persist(const std::vector<Change>& changes);

  // Forgets bans that ended by `now` (in memory; a load forgets them again).
  void drop_ended(std::int64_t now);

 private:
  result<void> compact();

  std::filesystem::path snapshot_;
  std::filesystem::path journal_;
  std::map<Key, std::int64_t> entries_;
  std::vector<std::pair<Key, std::optional<std::int64_t>>> undo_;
  std::size_t journal_lines_ = 0;
  std::uint64_t generation_ = 0;
  bool journal_started_ = false;
};

}  // namespace qv::agent
