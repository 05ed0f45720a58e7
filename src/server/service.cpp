#include "server/service.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

#include <filesystem>
#include <iostream>

namespace qv::server {
namespace {

constexpr std::string_view target = "web";
constexpr std::string_view pool_target = "pg::pool";

int launch_failed(const std::string& reason) {
  QV_ERROR(target, "launch failed: {}", reason);
  std::cerr << "quorvane-server: aborting: " << reason << "\n";
  return 101;
}

}  // namespace

int run_service() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto figment = config::Figment::collect(config::process_environment(), cwd);
  if (!figment) return launch_failed(figment.error().text());
  auto runtime = config::read_runtime(*figment);
  if (!runtime) return launch_failed(runtime.error().text());

  auto pool = config::read_pool(*figment, runtime->workers);
  if (!pool) {
    QV_ERROR(pool_target, "failed to initialize database: {}", pool.error().text());
    return launch_failed("database pool `ban_db` failed to initialize");
  }
  QV_ERROR(pool_target, "failed to initialize database: {}", "no database client in this build");
  return launch_failed("database pool `ban_db` failed to initialize");
}

}  // namespace qv::server
