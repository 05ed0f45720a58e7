#include "server/expire_cron.hpp"

#include "core/redact.hpp"
#include "log/log.hpp"
#include "server/sweep_config.hpp"

namespace qv::server {
namespace {
constexpr std::string_view target = "quorvane_server::expire_cron";
}

int run_expiry_command(const std::string& config_path) {
  auto url = read_sweep_url(config_path);
  if (!url) {
    QV_ERROR(target, "{}", url.error().text());
    return 1;
  }
  QV_ERROR(target, "Unable to open database {}, Error {}", redact_connection_string(*url),
           "no database client in this build");
  return 1;
}

}  // namespace qv::server
