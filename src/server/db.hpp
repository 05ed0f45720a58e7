#pragma once
// `Db`: the service's PostgreSQL pools (named `ban_db` in the configuration), one per
// worker event loop, held as service state from the start-up step until shutdown, and
// the pooled-connection input.

#include "core/result.hpp"
#include "pg/pool.hpp"
#include "web/refusal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>

namespace qv::config {
struct PoolConfig;
}  // namespace qv::config

namespace qv::metrics {
class ServiceMetrics;
}

namespace qv::server {

// Refused inputs carry the status that ends the request (one vocabulary with the web layer).
using web::Input;
using web::Refusal;

struct Db {
  std::shared_ptr<pg::PoolSet> pools;
};

// The pool keys of the configuration (seconds) as the client's options.
pg::PoolOptions pool_options(const config::PoolConfig& config);

// The pool step: with the pool keys of `databases.ban_db` (as config::read_pool read
// them), creates one pool per worker loop (sharing max_connections and min_connections
// among them) and checks that the database answers on every loop. On failure (the keys'
// own error included) writes the one ERROR record "failed to initialize database: ..."
// and returns the error.
boost::asio::awaitable<result<Db>> open_db(const result<config::PoolConfig>& keys,
                                           std::span<const boost::asio::any_io_executor> loops);

// The pooled-connection input: an exclusive connection of the calling loop's pool within
// connect_timeout (queued as `admission` says while every connection is in use); 503 when
// the pool cannot supply one, 500 when there is no pool at all. The pool's error is
// counted in `metrics`, if given.
boost::asio::awaitable<Input<pg::PooledConnection>> pooled_connection(
    const Db* db, metrics::ServiceMetrics* metrics = nullptr, pg::Admission admission = pg::Admission::ordinary);

// The declared type named in the warning of a refused connection input.
inline constexpr std::string_view connection_guard_name = "Connection<Db>";

}  // namespace qv::server
