#pragma once
// The command line of quorvane-server: grammar, help, parse errors and exit statuses.

#include <functional>
#include <string>
#include <vector>

namespace qv::server {

inline constexpr const char* default_config_path = "/opt/quorvane/App.toml";

struct Dispatch {
  std::function<int()> serve;                                 // returns the exit status
  std::function<int(const std::string& config_path)> expired_cron;  // returns the exit status
};

// Parses `args` (args[0] is the program name as started) and runs one subcommand.
// Help and parser messages go straight to standard output / error. Returns the exit status.
int run_command_line(const std::vector<std::string>& args, const Dispatch& dispatch);

}  // namespace qv::server
