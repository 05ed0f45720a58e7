#pragma once
// Grouping a change list into apply commands: actions of the same kind and jail share
// one run, and no action overtakes an earlier one for the same jail and address.

#include "agent/changes.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qv::agent {

struct Batch {
  ActionKind kind = ActionKind::ban;
  std::string jail;
  std::vector<std::size_t> items;  // indices into the actions, in list order
};

struct BatchLimits {
  std::size_t max_items = 1;  // addresses per run
  std::size_t max_bytes = 0;  // exec bytes the addresses may take (text, terminator, pointer)
};

// The batches in the order they must run. An action joins the open batch of its kind
// and jail unless that batch is full or an earlier action for the same jail and address
// sits in that batch or a later one; then it opens a new batch at the end. So the list's
// order holds for every (jail, address), and a full sync of many jails needs one run per
// jail and limit, not one per change of jail in the list.
std::vector<Batch> plan_batches(const std::vector<CheckedAction>& actions, const BatchLimits& ban,
                                const BatchLimits& unban);

// What one address costs in an exec.
inline std::size_t argument_cost(const std::string& ip) { return ip.size() + 1 + sizeof(char*); }

}  // namespace qv::agent
