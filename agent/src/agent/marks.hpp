#pragma once
// What the agent itself did to the local jails on the fleet's behalf, so that the
// reporter can tell the host's own decisions from the echo of the agent's work.
//
// STATE/applied holds one line per (jail, address): "banned" while a ban that the agent
// applied for the fleet is in place, "unbanning" while the agent runs an unban for the
// fleet. The sync program writes a mark before it runs the apply command (fail2ban runs
// the report action synchronously inside that command); the reporter reads and clears
// it. Every change is made under STATE/applied.lock and written atomically.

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

class AppliedMarks {
 public:
  explicit AppliedMarks(std::filesystem::path state_dir);

  result<std::optional<Mark>> find(const std::string& jail, const std::string& ip) const;

  // Sets the mark and returns the one it replaced.
  result<std::optional<Mark>> set(MarkKind kind, const std::string& jail, const std::string& ip,
                                  std::int64_t now) const;

  // Puts back what `set` replaced (removes the mark when `previous` is empty).
  result<void> restore(const std::string& jail, const std::string& ip,
                       const std::optional<Mark>& previous) const;

  // Removes the mark and returns it.
  result<std::optional<Mark>> take(const std::string& jail, const std::string& ip) const;

  result<std::vector<Mark>> all() const;

 private:
  result<std::vector<Mark>> load() const;
  result<void> save(const std::vector<Mark>& marks) const;

  std::filesystem::path file_;
  std::filesystem::path lock_;
};

}  // namespace qv::agent
