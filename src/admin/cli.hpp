#pragma once
// The command line of quorvane-admin: its grammar, and the parsed invocation.

#include "core/ip_network.hpp"
#include "database/operations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::admin {

inline constexpr const char* default_config_path = "/opt/quorvane/App.toml";

enum class Command {
  agents_list,
  agents_remove,
  agents_prune,
  bans_list,
  bans_show,
  ban,
  unban,
  allow_add,
  allow_remove,
  allow_list,
  import,
  export_bans,
  history_prune,
  status,
  policy_show,
  policy_set,
};

// What the command line asks for; every value already checked.
struct Invocation {
  std::string config_path = default_config_path;
  std::optional<std::string> database_url;
  bool json = false;

  Command command = Command::status;
  std::optional<std::int64_t> stale_seconds;  // agents list, agents prune, status
  bool dry_run = false;
  std::vector<std::string> subjects;      // agents remove
  std::optional<std::string> jail;        // bans list, ban, import
  std::optional<IpNetwork> within;        // bans list
  bool all = false;                       // bans list
  IpNetwork network;                      // bans show, ban, unban, allow add/remove
  db::Expiry expiry;                      // ban, import
  std::optional<std::string> reason;      // ban, unban, import
  std::optional<std::string> comment;     // allow add
  std::string file;                       // import ("-": standard input)
  bool strict = false;                    // import
  std::int32_t batch = 5000;              // import, history prune
  bool plain = true;                      // export: plain (one network per line) or JSON
  std::int64_t older_than_seconds = 0;    // history prune
  std::vector<db::PolicySetting> policy;  // policy set
};

// Parses the arguments (args[0] the program). Help goes to standard output and usage
// errors to standard error; then the exit status (0 for help, 2 for a usage error) is
// returned instead of an invocation.
struct Parsed {
  std::optional<Invocation> invocation;
  int status = 0;
};
Parsed parse_command_line(int argc, const char* const* argv);

}  // namespace qv::admin
