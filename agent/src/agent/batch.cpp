/*
 * Packs actions into batches in one pass, remembering the open batch of each kind and jail and the
 * last batch that took each jail and address.
 */
#include "agent/batch.hpp"

#include <map>
#include <utility>

namespace qv::agent {

std::vector<Batch> plan_batches(const std::vector<CheckedAction>& actions, const BatchLimits& ban,
                                const BatchLimits& unban) {
  std::vector<Batch> batches;
  std::vector<std::size_t> bytes;  // per batch
  std::map<std::pair<ActionKind, std::string>, std::size_t> open;
  std::map<std::pair<std::string, std::string>, std::size_t> last_of_key;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const CheckedAction& a = actions[i];
    const BatchLimits& lim = a.kind == ActionKind::ban ? ban : unban;
    std::size_t cost = argument_cost(a.ip);
    auto key = std::make_pair(a.jail, a.ip);
    auto last = last_of_key.find(key);
    auto group = open.find({a.kind, a.jail});
    std::size_t target = batches.size();
    if (group != open.end()) {
      std::size_t b = group->second;
      // Ban, unban, ban of one address gives batches 0, 1 and 2: the open ban batch 0 lies before
      // batch 1, so the second ban cannot join it.
      bool after_key = last == last_of_key.end() || b > last->second;
      bool room = batches[b].items.size() < lim.max_items && bytes[b] + cost <= lim.max_bytes;
      if (after_key && room) target = b;
    }
    if (target == batches.size()) {
      // Limits are tested only on joining, so an address larger than max_bytes still gets a batch.
      batches.push_back(Batch{a.kind, a.jail, {}});
      bytes.push_back(0);
      open[{a.kind, a.jail}] = target;
    }
    batches[target].items.push_back(i);
    bytes[target] += cost;
    last_of_key[key] = target;
  }
  return batches;
}

}  // namespace qv::agent
