/*
 * Applies ban and unban actions by running the configured commands, while keeping marks for each
 * jail and address under state_dir. apply() has the actions planned into batches and hands each
 * batch, less the held-back items, to run(), which writes the marks, runs one command and puts the
 * earlier marks back if it fails. A failed batch of several is run again item by item. Once an
 * action has failed, later ones for the same jail and address are deferred, so they never overtake
 * it.
 */
#include "agent/command_backend.hpp"

#include "agent/batch.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <set>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::sync";

std::string one_line(std::string_view output) {
  std::string_view s = output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return quote_for_log(s, 300);
}

// "192.0.2.7, 192.0.2.8 and 498 more"
std::string some_addresses(const std::vector<CheckedAction>& actions, const std::vector<std::size_t>& items) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += actions[items[i]].ip;
  }
  // With 7 items the loop has written five addresses and this adds " and 2 more"; with exactly 5
  // nothing is added.
  if (items.size() > kShown) out += fmt::format(" and {} more", items.size() - kShown);
  return out;
}

BatchLimits limits_for(const CommandTemplate& tpl, std::size_t apply_batch) {
  // Such a command gets one address per run, whatever apply_batch says, and no size limit.
  if (!tpl.takes_many()) return BatchLimits{1, SIZE_MAX};
  std::size_t budget = argument_budget();
  std::size_t fixed = tpl.fixed_size();
  // The addresses get what the fixed part of the command leaves of the budget. The comparison
  // guards an unsigned subtraction: a budget of 100 with a fixed size of 120 gives 0 here instead
  // of wrapping to a huge number.
  return BatchLimits{apply_batch, budget > fixed ? budget - fixed : 0};
}

}  // namespace

// The config and the runner are held by reference, so both must outlive the backend.
CommandBackend::CommandBackend(const AgentConfig& config, CommandRunner& runner, WallClock wall)
    : config_(config), runner_(runner), wall_(std::move(wall)), marks_(config.state_dir) {}

bool CommandBackend::run(const std::vector<CheckedAction>& actions, const std::vector<std::size_t>& items) {
  // The items must not be empty, and the first one settles the kind and the jail for the whole
  // command.
  const CheckedAction& first = actions[items.front()];
  const ActionKind kind = first.kind;
  const std::string& jail = first.jail;
  std::string_view verb = kind == ActionKind::ban ? "ban" : "unban";
  std::vector<MarkKey> keys;
  std::vector<std::string> ips;
  keys.reserve(items.size());
  ips.reserve(items.size());
  for (std::size_t i : items) {
    keys.push_back({actions[i].jail, actions[i].ip});
    ips.push_back(actions[i].ip);
  }
  std::string what = items.size() == 1
                         ? fmt::format("action {} ({} {} in jail {})", first.id, verb, first.ip, jail)
                         : fmt::format("{} actions ({} {} in jail {})", items.size(), verb,
                                       some_addresses(actions, items), jail);

  // The marks go down before the command runs: fail2ban runs the report action inside
  // the command, and the reporter must find them there.
  std::int64_t now_s = wall_().unix_micros / 1000000;
  // The call hands back what was marked for these keys before, which the failure path below needs.
  // If the marks cannot be written, the command is not run.
  auto previous = marks_.set_all(kind == ActionKind::ban ? MarkKind::banned : MarkKind::unbanning, keys, now_s);
  if (!previous) {
    QV_ERROR(kTarget, "{} not applied: {}", what, previous.error().text());
    return false;
  }
  const CommandTemplate& tpl = kind == ActionKind::ban ? config_.ban_command : config_.unban_command;
  CommandResult run = runner_.run(tpl.build(jail, ips), config_.apply_timeout);

  if (!run.ok()) {
    // A failed run counts as not applied, so the marks return to their earlier state. If that
    // fails too, it is only logged.
    if (auto r = marks_.restore_all(keys, *previous); !r) {
      QV_ERROR(kTarget, "cannot restore the marks of {}: {}", what, r.error().text());
    }
    QV_ERROR(kTarget, "{} failed: {}{}{}", what, run.describe(), run.output.empty() ? "" : ": ",
             run.output.empty() ? "" : one_line(run.output));
    return false;
  }
  if (kind == ActionKind::unban) {
    // Nothing applied for the fleet stays in place after an unban. The reporter has
    // usually taken the marks already; where fail2ban had no such ban, they are still here.
    if (auto r = marks_.take_all(keys); !r) {
      QV_ERROR(kTarget, "cannot clear the marks of {}: {}", what, r.error().text());
    }
  }
  if (items.size() == 1) {
    QV_INFO(kTarget, "applied action {}: {} {} in jail {}", first.id, verb, first.ip, jail);
  } else {
    QV_INFO(kTarget, "applied {} actions in one run: {} {} in jail {}", items.size(), verb,
            some_addresses(actions, items), jail);
  }
  return true;
}

ApplyOutcome CommandBackend::apply(const std::vector<CheckedAction>& actions,
                                   const std::function<void(std::span<const std::size_t>)>& applied) {
  ApplyOutcome out;
  auto batches = plan_batches(actions, limits_for(config_.ban_command, config_.apply_batch),
                              limits_for(config_.unban_command, config_.apply_batch));
  // An action that failed holds back the later ones for its jail and address.
  std::set<std::pair<std::string, std::string>> held;
  // The key has both parts, so a failure in one jail does not hold back the same address in
  // another.
  auto is_held = [&](std::size_t i) { return held.contains({actions[i].jail, actions[i].ip}); };

  for (const Batch& b : batches) {
    std::vector<std::size_t> items;
    // Checked anew for each batch, since an earlier one may have added to the set: if an unban
    // fails in the first batch, a ban of that address and jail in the second is deferred.
    for (std::size_t i : b.items) (is_held(i) ? out.deferred : items).push_back(i);
    if (items.empty()) continue;
    if (run(actions, items)) {
      out.applied.insert(out.applied.end(), items.begin(), items.end());
      applied(items);
      continue;
    }
    // A batch of one has already had a run of its own, so the failure is known to be this
    // action's.
    if (items.size() == 1) {
      out.failed.push_back(items.front());
      held.insert({actions[items.front()].jail, actions[items.front()].ip});
      continue;
    }
    // Find the failing ones: each action on its own, in order.
    QV_WARN(kTarget, "applying the {} actions of the failed run one by one", items.size());
    std::vector<std::size_t> done;
    for (std::size_t i : items) {
      // An item can become held within this loop, when an earlier item for the same jail and
      // address has just failed.
      if (is_held(i)) {
        out.deferred.push_back(i);
      } else if (run(actions, {i})) {
        done.push_back(i);
      } else {
        out.failed.push_back(i);
        held.insert({actions[i].jail, actions[i].ip});
      }
    }
    out.applied.insert(out.applied.end(), done.begin(), done.end());
    // The callback gets a view of this local vector, valid only during the call. It is skipped
    // when every single run failed.
    if (!done.empty()) applied(done);
  }
  return out;
}

}  // namespace qv::agent
