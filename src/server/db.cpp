#include "server/db.hpp"

#include "metrics/service_metrics.hpp"

#include "config/config.hpp"
#include "core/redact.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <string_view>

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

namespace {

// What the database server lets roles other than superusers open at once.
constexpr std::string_view server_limit_sql =
    "select current_setting('max_connections')::int4, current_setting('superuser_reserved_connections')::int4";

// A WARN when the pools may open more connections than the server allows: requests would
// then meet "too many clients" refusals instead of waiting for a pooled connection. Runs
// on the first pool's loop; a failed read is no reason to stop the start.
boost::asio::awaitable<void> warn_over_server_limit(std::shared_ptr<pg::PoolSet> pools) {
  auto conn = co_await pools->pool(0).acquire();
  if (!conn) co_return;
  auto rows = co_await (*conn)->query(server_limit_sql);
  if (!rows || rows->empty()) co_return;
  auto limits = (*rows)[0].columns<std::int32_t, std::int32_t>();
  if (!limits) co_return;
  const auto [server_max, reserved] = *limits;
  const std::int64_t allowed = std::int64_t(server_max) - reserved;
  if (pools->max_connections() > allowed) {
    QV_WARN(pg::pool_log_target,
            "the pools may open {} connections ({} workers) but the database server allows {} "
            "(max_connections = {} less superuser_reserved_connections = {})",
            pools->max_connections(), pools->size(), allowed, server_max, reserved);
  }
}

}  // namespace

boost::asio::awaitable<result<Db>> open_db(const result<config::PoolConfig>& keys,
                                           std::span<const boost::asio::any_io_executor> loops) {
  if (!keys) {
    QV_ERROR(pg::pool_log_target, "failed to initialize database: {}", keys.error().text());
    co_return keys.error();
  }
  if (has_unencoded_at_in_password(keys->url)) {
    QV_ERROR(pg::pool_log_target, "failed to initialize database: {}", unencoded_at_error);
    co_return Error(ErrorKind::config, std::string(unencoded_at_error));
  }
  auto pools = std::make_shared<pg::PoolSet>(loops, pool_options(*keys));
  // The pools write their own ERROR record when the step fails.
  auto started = co_await pools->start();
  if (!started) co_return Error(ErrorKind::generic, started.error().text());
  auto check_limit = warn_over_server_limit(pools);
  co_await boost::asio::co_spawn(pools->pool(0).executor(), std::move(check_limit), boost::asio::use_awaitable);
  co_return Db{std::move(pools)};
}

boost::asio::awaitable<Input<pg::PooledConnection>> pooled_connection(const Db* db, metrics::ServiceMetrics* metrics,
                                                                      pg::Admission admission) {
  if (db == nullptr || !db->pools) co_return Refusal(500, "no database pool is attached to the service");
  auto conn = co_await db->pools->acquire(admission);
  if (!conn) {
    if (metrics) metrics->db_error(conn.error().kind());
    co_return Refusal(503, conn.error().text());
  }
  co_return std::move(*conn);
}

}  // namespace qv::server
