#pragma once
// The fleet's bans in the agent's own nftables table (table inet NAME, four sets: see
// nft_sets.hpp), changed with one `nft -f` transaction per change list: all of it or
// nothing. What was applied is kept in the state directory (AppliedRecord), and every
// cycle the agent checks that its table is still there (and, every verify_interval,
// that the sets hold what it applied), restoring them from that record after a reboot
// or a flush of the ruleset without reporting anything to the fleet. Nothing here runs
// fail2ban's actions, so nothing the agent applies can come back as a report.

#include "agent/applied_record.hpp"
#include "agent/backend.hpp"
#include "agent/nft_sets.hpp"

#include <optional>

namespace qv::agent {

class NftBackend final : public Backend {
 public:
  NftBackend(const AgentConfig& config, CommandRunner& runner, WallClock wall);

  void maintain() override;
  ApplyOutcome apply(const std::vector<CheckedAction>& actions,
                     const std::function<void(std::span<const std::size_t>)>& applied) override;

 private:
  bool ready();
  // Brings the sets to what the record asks for; on a refusal reads the sets and tries
  // once more.
  bool converge();
  bool run_diff(const nft::Contents& want, std::int64_t now, std::string* error);
  // The sets as the kernel has them; empty (and table_missing_) when the table is gone.
  result<nft::Contents> read_sets(std::int64_t now);
  result<bool> table_exists();
  void load_rules();

  const AgentConfig& config_;
  CommandRunner& runner_;
  WallClock wall_;
  AppliedRecord record_;
  bool record_loaded_ = false;
  std::optional<nft::Contents> view_;  // what the sets hold, as far as the agent knows
  bool table_missing_ = false;
  std::int64_t last_verify_ = INT64_MIN;
};

}  // namespace qv::agent
