#pragma once
// The sweep's own reading of the configuration file: only default.databases.ban_db.url.
// quorvane-admin reads its file the same way.

#include "core/result.hpp"

#include <string>

namespace qv::config {

// Reads the URL from the file at `config_path`. On failure the error text is the whole
// ERROR record of the sweep ("Could not read config file `...`" or "Unable to load data
// from config file `...` <parser error>").
result<std::string> read_sweep_url(const std::string& config_path);

}  // namespace qv::config
