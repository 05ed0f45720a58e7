#pragma once

#include <string>

namespace qv::server {

// `expired-cron`: starts a runtime, runs the sweep once with the configuration file at
// `config_path`, and returns the exit status (0 done, 1 after one ERROR record).
int run_expiry_command(const std::string& config_path);

}  // namespace qv::server
