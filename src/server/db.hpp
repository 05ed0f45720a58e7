#pragma once
// `Db`: the service's PostgreSQL pool (named `ban_db` in the configuration), held as
// service state from the start-up step until shutdown, and the pooled-connection input.

#include "core/result.hpp"
#include "pg/pool.hpp"
#include "server/requests/refusal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qv::config {
class Figment;
}

namespace qv::server {

struct Db {
  std::shared_ptr<pg::Pool> pool;
};

// The pool step: reads the pool keys of `databases.ban_db`, creates the pool and checks
// that the database answers. On failure writes the one ERROR record
// "failed to initialize database: ..." and returns the error.
boost::asio::awaitable<result<Db>> open_db(const config::Figment& figment, boost::asio::any_io_executor executor);

// The pooled-connection input: an exclusive connection within connect_timeout; 503 when
// the pool cannot supply one, 500 when there is no pool at all.
boost::asio::awaitable<Outcome<pg::PooledConnection>> pooled_connection(const Db* db);

// The declared type named in the warning of a refused connection input.
inline constexpr std::string_view connection_guard_name = "Connection<Db>";

}  // namespace qv::server
