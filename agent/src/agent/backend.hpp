#pragma once
// Where the fleet's actions take effect on the host: the apply commands (fail2ban's jails
// by default) or the agent's own nftables sets.

#include "agent/changes.hpp"
#include "agent/command.hpp"
#include "agent/config.hpp"
#include "core/datetime.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qv::agent {

struct ApplyOutcome {
  std::vector<std::size_t> applied;   // indices into the actions given
  std::vector<std::size_t> failed;    // refused by the host, or the host's state could not be changed
  std::vector<std::size_t> deferred;  // held back behind a failed action for the same jail and address
};

using WallClock = std::function<Timestamp()>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Once per cycle, whether or not the service answers: puts back what the host lost of
  // what the agent applied (nothing for backends whose state the host keeps itself).
  virtual void maintain() {}

  // Applies checked actions; actions for the same jail and address take effect in the
  // list's order. `applied` receives the indices of each part as soon as it is in place,
  // before the next part runs.
  virtual ApplyOutcome apply(const std::vector<CheckedAction>& actions,
                             const std::function<void(std::span<const std::size_t>)>& applied) = 0;
};

std::unique_ptr<Backend> make_backend(const AgentConfig& config, CommandRunner& runner, WallClock wall);

}  // namespace qv::agent
