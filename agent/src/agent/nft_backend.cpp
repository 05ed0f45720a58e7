/*
 * Makes the nftables sets match the record of bans applied for the fleet. Both apply and maintain
 * end in converge, which computes the wanted contents from the record, compares them with view_,
 * the contents the sets are believed to hold, and runs the difference through nft as one script.
 * apply changes the record in memory first, and persists it and reports success only once nft has
 * accepted the change. maintain checks the real table against view_, so that outside changes are
 * noticed and put right.
 */
#include "agent/nft_backend.hpp"

#include "agent/file_lock.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::nftables";
// 512 << 20 is 536,870,912; it is passed only for the full table listing, which grows with the
// number of bans.
constexpr std::size_t kListingCap = 512u << 20;

std::string one_line(std::string_view output) {
  std::string_view s = output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return quote_for_log(s, 400);
}

std::string failure(const CommandResult& r) {
  return r.output.empty() ? r.describe() : fmt::format("{}: {}", r.describe(), one_line(r.output));
}

}  // namespace

NftBackend::NftBackend(const AgentConfig& config, CommandRunner& runner, WallClock wall)
    : config_(config), runner_(runner), wall_(std::move(wall)), record_(config.state_dir) {}

// Must succeed before any converge: a record that was not loaded would look like no bans at all,
// and the sets would be emptied to match. A failed load is tried again on the next call.
bool NftBackend::ready() {
  if (record_loaded_) return true;
  if (auto r = ensure_directory(config_.state_dir); !r) {
    QV_ERROR(kTarget, "{}", r.error().text());
    return false;
  }
  if (auto r = record_.load(); !r) {
    QV_ERROR(kTarget, "cannot read what the agent applied: {}", r.error().text());
    return false;
  }
  record_loaded_ = true;
  QV_INFO(kTarget, "{} ban(s) applied for the fleet on record", record_.entries().size());
  return true;
}

// Lists the tables instead of asking for the one, so that a missing table (false) stays distinct
// from a failing nft (an error). Whole lines are compared, so a table whose name merely starts
// with ours does not match.
result<bool> NftBackend::table_exists() {
  auto r = runner_.run({config_.nftables.nft, "list", "tables", "inet"}, config_.apply_timeout);
  if (!r.ok()) return Error(ErrorKind::io, "nft list tables: " + failure(r));
  std::string want = "table inet " + config_.nftables.table;
  std::string_view out = r.output;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line == want) return true;
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
  }
  return false;
}

result<nft::Contents> NftBackend::read_sets(std::int64_t now) {
  auto exists = table_exists();
  if (!exists) return exists.error();
  if (!*exists) {
    // Tells run_diff to run its script even when the difference is empty.
    table_missing_ = true;
    return nft::Contents{};
  }
  auto r = runner_.run({config_.nftables.nft, "-j", "list", "table", "inet", config_.nftables.table},
                       config_.apply_timeout, kListingCap);
  if (!r.ok()) return Error(ErrorKind::io, "nft list table: " + failure(r));
  return nft::parse_listing(r.output, now);
}

void NftBackend::load_rules() {
  if (config_.nftables.rules_file.empty()) return;
  auto r = runner_.run({config_.nftables.nft, "-f", config_.nftables.rules_file}, config_.apply_timeout);
  if (r.ok()) {
    QV_INFO(kTarget, "loaded {}", config_.nftables.rules_file);
  } else {
    QV_ERROR(kTarget, "cannot load {}: {}", config_.nftables.rules_file, failure(r));
  }
}

// Needs view_ to be set. It changes view_ only after nft has accepted the script; on failure view_
// keeps its old contents and the reason goes to error.
bool NftBackend::run_diff(const nft::Contents& want, std::int64_t now, std::string* error) {
  nft::Diff d = nft::diff(*view_, want, now);
  if (d.empty() && !table_missing_) return true;
  auto path = config_.state_dir / "nftables-change.nft";
  if (auto w = write_file_atomically(path, nft::script(config_.nftables.table, d, now)); !w) {
    *error = w.error().text();
    return false;
  }
  auto started = std::chrono::steady_clock::now();
  auto r = runner_.run({config_.nftables.nft, "-f", path.string()}, config_.apply_timeout);
  if (!r.ok()) {
    *error = failure(r);
    return false;
  }
  if (d.removals() + d.additions() > 0) {
    QV_INFO(kTarget, "sets changed in one transaction: {} element(s) added, {} removed ({:.2f} s in nft)",
            d.additions(), d.removals(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  view_ = want;
  // The flag is cleared before the rules file is loaded, so the file is loaded once for each time
  // the table was missing. A failure to load it is logged and does not make the change fail.
  if (table_missing_) {
    table_missing_ = false;
    load_rules();
  }
  return true;
}

bool NftBackend::converge() {
  std::int64_t now = wall_().unix_micros;
  std::vector<nft::Ban> bans;
  bans.reserve(record_.entries().size());
  // The jail is dropped here, so an address banned in two jails is passed to desired twice.
  for (const auto& [key, expires] : record_.entries()) bans.push_back({key.second, expires});
  nft::Contents want = nft::desired(bans, now);

  if (!view_) {
    auto have = read_sets(now);
    if (!have) {
      QV_ERROR(kTarget, "{}", have.error().text());
      return false;
    }
    view_ = std::move(*have);
    last_verify_ = now;
  }
  std::string error;
  if (run_diff(want, now, &error)) return true;
  // nft may refuse a script because view_ no longer matches the sets, so the second try starts
  // from a fresh listing. There is no third: view_ is reset, and the next call reads the sets
  // first.
  QV_WARN(kTarget, "nft refused the change ({}); reading the sets and trying again", error);
  auto have = read_sets(now);
  if (!have) {
    QV_ERROR(kTarget, "{}", have.error().text());
    view_.reset();
    return false;
  }
  view_ = std::move(*have);
  last_verify_ = now;
  if (run_diff(want, now, &error)) return true;
  QV_ERROR(kTarget, "nft refused the change again: {}", error);
  view_.reset();
  return false;
}

void NftBackend::maintain() {
  if (!ready()) return;
  std::int64_t now = wall_().unix_micros;
  record_.drop_ended(now);
  // A full listing is made only when view_ is unknown or the interval has passed. With an interval
  // of 300 s and the last listing at 1000 s, a pass at 1299 s only checks that the table exists
  // and one at 1300 s reads it all. A listing made by converge restarts the interval too.
  bool verify = !view_ || now - last_verify_ >= std::chrono::duration_cast<std::chrono::microseconds>(
                                                      config_.nftables.verify_interval).count();
  if (verify) {
    auto have = read_sets(now);
    if (!have) {
      QV_ERROR(kTarget, "{}", have.error().text());
      view_.reset();
      return;
    }
    // On the first listing there is no earlier view to compare with, so differences are not
    // reported as changes by others.
    bool first = !view_;
    view_ = std::move(*have);
    last_verify_ = now;
    if (table_missing_) {
      QV_WARN(kTarget, "table inet {} is missing; creating it{}", config_.nftables.table,
              record_.entries().empty() ? "" : " with the bans on record");
    } else if (!first) {
      std::vector<nft::Ban> bans;
      for (const auto& [key, expires] : record_.entries()) bans.push_back({key.second, expires});
      // This difference serves only the warning; converge computes its own and does the repair.
      nft::Diff d = nft::diff(*view_, nft::desired(bans, now), now);
      if (!d.empty()) {
        QV_WARN(kTarget, "the sets differ from what the agent applied ({} element(s) missing or changed, {} extra); "
                         "restoring them", d.additions(), d.removals());
      }
    }
  } else {
    auto exists = table_exists();
    if (!exists) {
      QV_ERROR(kTarget, "{}", exists.error().text());
      return;
    }
    if (!*exists) {
      QV_WARN(kTarget, "table inet {} is gone (a reboot or a flush of the ruleset); restoring {} ban(s) from the record",
              config_.nftables.table, record_.entries().size());
      // An empty view makes the next difference contain the whole record, so no listing is needed.
      view_ = nft::Contents{};
      table_missing_ = true;
    }
  }
  converge();
}

ApplyOutcome NftBackend::apply(const std::vector<CheckedAction>& actions,
                               const std::function<void(std::span<const std::size_t>)>& applied) {
  ApplyOutcome out;
  if (actions.empty()) return out;
  std::vector<std::size_t> all(actions.size());
  // The batch succeeds or fails as a whole, so applied or failed gets all the indexes.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (!ready()) {
    out.failed = all;
    return out;
  }
  std::vector<AppliedRecord::Change> changes;
  changes.reserve(actions.size());
  for (const auto& a : actions) {
    AppliedRecord::Key key{a.jail, a.ip};
    if (a.kind == ActionKind::ban) {
      // A ban without an end is stored as kNever, because an empty value in a change stands for an
      // unban.
      changes.push_back({key, a.expire_time ? a.expire_time->unix_micros : AppliedRecord::kNever});
    } else {
      changes.push_back({key, std::nullopt});
    }
  }
  record_.apply(changes);
  if (!converge()) {
    // Without this, the next maintain would build its wanted contents from actions that were
    // reported as failed.
    record_.undo(changes);
    QV_ERROR(kTarget, "{} action(s) not applied; left unconfirmed", actions.size());
    out.failed = all;
    return out;
  }
  // The record in memory is not undone on this path: it matches what the sets now hold, and
  // undoing it would make the next converge take the bans out again.
  if (auto r = record_.persist(changes); !r) {
    // The sets hold them, but a restart would not know: not confirmed, so they come again
    // and the record is written then.
    QV_ERROR(kTarget, "cannot record what was applied: {}; left unconfirmed", r.error().text());
    out.failed = all;
    return out;
  }
  QV_INFO(kTarget, "applied {} action(s) in one transaction", actions.size());
  out.applied = all;
  // Called only after the record is persisted, so what the caller does here can rely on the bans
  // being found again after a restart.
  applied(all);
  return out;
}

}  // namespace qv::agent
