#pragma once
// Where quorvane-admin finds its database.

#include "config/config.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>

namespace qv::admin {

struct DatabaseUrl {
  std::string url;
  std::string source;  // "--database-url", "APP_DATABASES" or the configuration file's path
};

// The first of: the command line's --database-url; `ban_db.url` of the environment
// variable APP_DATABASES, read as the service reads it; default.databases.ban_db.url of
// the file at `config_path`, read as expired-cron reads it. Error texts never hold a
// password.
result<DatabaseUrl> find_database_url(const std::optional<std::string>& command_line, const config::Environment& env,
                                      const std::string& config_path);

}  // namespace qv::admin
