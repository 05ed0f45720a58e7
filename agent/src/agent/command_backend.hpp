#pragma once
// The fleet's actions as apply commands (fail2ban's banip/unbanip by default): one run
// per batch of addresses of one kind and jail; a batch that fails is applied again one
// address per run, so that one bad action never blocks the rest. The echo marks of a
// whole batch are written before it runs.

#include "agent/backend.hpp"
#include "agent/marks.hpp"

namespace qv::agent {

class CommandBackend final : public Backend {
 public:
  CommandBackend(const AgentConfig& config, CommandRunner& runner, WallClock wall);

  ApplyOutcome apply(const std::vector<CheckedAction>& actions,
                     const std::function<void(std::span<const std::size_t>)>& applied) override;

 private:
  // Runs one command for the actions at `items` (all of one kind and jail).
  bool run(const std::vector<CheckedAction>& actions, const std::vector<std::size_t>& items);

  const AgentConfig& config_;
  CommandRunner& runner_;
  WallClock wall_;
  AppliedMarks marks_;
};

}  // namespace qv::agent
