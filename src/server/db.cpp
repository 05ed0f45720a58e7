#include "server/db.hpp"

#include "metrics/service_metrics.hpp"

#include "config/config.hpp"
#include "core/redact.hpp"
#include "log/log.hpp"

namespace qv::server {

pg::PoolOptions pool_options(const config::PoolConfig& c) {
  pg::PoolOptions o;
  o.url = c.url;
  o.min_connections = c.min_connections;
  o.max_connections = c.max_connections;
  o.connect_timeout = std::chrono::seconds(c.connect_timeout);
  if (c.idle_timeout) o.idle_timeout = std::chrono::seconds(*c.idle_timeout);
  return o;
}

boost::asio::awaitable<result<Db>> open_db(const config::Figment& figment,
                                           std::span<const boost::asio::any_io_executor> loops) {
  // `workers` only sets the default pool size here; a bad value is reported by the checks.
  auto runtime = config::read_runtime(figment);
  std::uint32_t workers = runtime ? runtime->workers : config::available_cpus();
  auto keys = config::read_pool(figment, workers);
  if (!keys) {
    QV_ERROR(pg::pool_log_target, "failed to initialize database: {}", keys.error().text());
    co_return keys.error();
  }
  if (has_unencoded_at_in_password(keys->url)) {
    QV_ERROR(pg::pool_log_target, "failed to initialize database: {}", unencoded_at_error);
    co_return Error(ErrorKind::config, std::string(unencoded_at_error));
  }
  if (keys->max_connections < loops.size()) {
    // Each loop needs a connection of its own to serve requests at all.
    QV_WARN(pg::pool_log_target, "max_connections = {} is less than the {} workers: up to {} connections may open",
            keys->max_connections, loops.size(), loops.size());
  }
  auto pools = std::make_shared<pg::PoolSet>(loops, pool_options(*keys));
  // The pools write their own ERROR record when the step fails.
  auto started = co_await pools->start();
  if (!started) co_return Error(ErrorKind::generic, started.error().text());
  co_return Db{std::move(pools)};
}

boost::asio::awaitable<Input<pg::PooledConnection>> pooled_connection(const Db* db, metrics::ServiceMetrics* metrics) {
  if (db == nullptr || !db->pools) co_return Refusal(500, "no database pool is attached to the service");
  auto conn = co_await db->pools->acquire();
  if (!conn) {
    if (metrics) metrics->db_error(conn.error().kind());
    co_return Refusal(503, conn.error().text());
  }
  co_return std::move(*conn);
}

}  // namespace qv::server
