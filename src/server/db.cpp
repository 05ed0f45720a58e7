#include "server/db.hpp"

#include "config/config.hpp"
#include "core/redact.hpp"
#include "log/log.hpp"

namespace qv::server {

boost::asio::awaitable<result<Db>> open_db(const config::Figment& figment, boost::asio::any_io_executor executor) {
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
  auto pool = std::make_shared<pg::Pool>(std::move(executor), pg::pool_options(*keys));
  // The pool writes its own ERROR record when the step fails.
  auto started = co_await pool->start();
  if (!started) co_return started.error();
  co_return Db{std::move(pool)};
}

boost::asio::awaitable<Outcome<pg::PooledConnection>> pooled_connection(const Db* db) {
  if (db == nullptr || !db->pool) co_return Refusal(500, "no database pool is attached to the service");
  auto conn = co_await db->pool->acquire();
  if (!conn) co_return Refusal(503, conn.error().text());
  co_return std::move(*conn);
}

}  // namespace qv::server
