#pragma once
// What the agent itself did to the local jails on the fleet's behalf, so that the
// reporter can tell the host's own decisions from the echo of the agent's work.
//
// STATE/marks/ holds one small file per (jail, address), named "JAIL@ADDRESS" with the
// prefix's "/" written as "_": "banned SINCE" while a ban that the agent applied for the
// fleet is in place, "unbanning SINCE" while the agent runs an unban for the fleet. The
// sync program writes the marks of a whole batch before it runs the apply command
// (fail2ban runs the report action synchronously inside that command); the reporter
// reads and clears one. A lookup opens one file, however many marks there are. Every
// change is made under STATE/applied.lock; a mark file is replaced by a rename, and the
// directory is synced once per batch.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::agent {

enum class MarkKind { banned, unbanning };

struct Mark {
  MarkKind kind = MarkKind::banned;
  std::string jail;        // valid_jail
  std::string ip;          // canonical_ip form
  std::int64_t since = 0;  // unix seconds when it was set

  friend bool operator==(const Mark&, const Mark&) = default;
};

struct MarkKey {
  std::string jail;  // valid_jail
  std::string ip;    // canonical_ip form
};

class AppliedMarks {
 public:
  explicit AppliedMarks(std::filesystem::path state_dir);

  result<std::optional<Mark>> find(const std::string& jail, const std::string& ip) const;

  // Sets the mark and returns the one it replaced.
  result<std::optional<Mark>> set(MarkKind kind, const std::string& jail, const std::string& ip,
                                  std::int64_t now) const;

  // Sets the same kind of mark on every key, under one lock and one directory sync;
  // returns what each replaced, in the keys' order.
  result<std::vector<std::optional<Mark>>> set_all(MarkKind kind, const std::vector<MarkKey>& keys,
                                                   std::int64_t now) const;

  // Puts back what `set` replaced (removes the mark when `previous` is empty).
  result<void> restore(const std::string& jail, const std::string& ip,
                       const std::optional<Mark>& previous) const;

  // The same for a batch: previous[i] belongs to keys[i].
  result<void> restore_all(const std::vector<MarkKey>& keys, const std::vector<std::optional<Mark>>& previous) const;

  // Removes the mark and returns it.
  result<std::optional<Mark>> take(const std::string& jail, const std::string& ip) const;

  // Removes the marks of every key.
  result<void> take_all(const std::vector<MarkKey>& keys) const;

  result<std::vector<Mark>> all() const;

 private:
  std::filesystem::path path_of(const std::string& jail, const std::string& ip) const;
  result<std::optional<Mark>> read(const std::string& jail, const std::string& ip) const;
  result<void> write(const Mark& mark) const;
  result<void> remove(const std::string& jail, const std::string& ip) const;
  // Moves the marks of the single-file layout of earlier versions into the directory.
  result<void> migrate_legacy() const;

  std::filesystem::path dir_;
  std::filesystem::path legacy_;
  std::filesystem::path lock_;
};

}  // namespace qv::agent
