/*
 * Takes the database URL from the first source that supplies one and labels it with that source
 * for error messages.
 */
#include "admin/database_url.hpp"

#include "config/sweep_url.hpp"

namespace qv::admin {

result<DatabaseUrl> find_database_url(const std::optional<std::string>& command_line, const config::Environment& env,
                                      const std::string& config_path) {
  if (command_line) return DatabaseUrl{*command_line, "--database-url"};
  if (auto from_env = config::environment_database_url(env)) {
    // An error from this source ends the search; the configuration file is not tried instead.
    if (!*from_env) return from_env->error();
    return DatabaseUrl{**from_env, "APP_DATABASES"};
  }
  auto from_file = config::read_sweep_url(config_path);
  if (!from_file) return from_file.error();
  return DatabaseUrl{*from_file, config_path};
}

}  // namespace qv::admin
