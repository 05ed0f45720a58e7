// g++ 12 with the sanitizers reports the result<void> a start-up step's coroutine returns
// as read before it is set (-Wmaybe-uninitialized, inlined Asio frame code); it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "server/service.hpp"

#include "config/config.hpp"
#include "feed/feed.hpp"
#include "log/log.hpp"
#include "database/fleet.hpp"
#include "metrics/fleet.hpp"
#include "metrics/service_metrics.hpp"
#include "server/operators.hpp"
#include "server/db.hpp"
#include "server/http/handlers.hpp"
#include "web/runtime.hpp"
#include "web/service.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

namespace qv::server {
namespace {

// A configuration error before the runtime exists ends the launch the same way as a
// failed launch: ERROR record, reason on standard error, status 101.
int configuration_failed(const std::string& reason) {
  QV_ERROR(log::web_target, "configuration error: {}", reason);
  std::cerr << "service launch aborted: configuration error: " << reason << "\n";
  return web::launch_failure_status;
}

// Tells the service's metrics of every request the agents' listener answers.
class RequestCounter final : public web::RequestObserver {
 public:
  explicit RequestCounter(std::shared_ptr<metrics::ServiceMetrics> metrics) : metrics_(std::move(metrics)) {}
  void answered(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) noexcept override {
    metrics_->request(route, status, elapsed);
  }
  void refused_head(unsigned status) noexcept override { metrics_->refused_head(status); }

 private:
  std::shared_ptr<metrics::ServiceMetrics> metrics_;
};

std::vector<std::string> route_labels(const web::Router& router) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < router.size(); ++i) {
    labels.push_back(fmt::format("{} {}", web::method_name(router.method(i)), router.path(i)));
  }
  return labels;
}

}  // namespace

int run_service() {
  // 1. The definition: the configuration sources (the file is read now), the pool step,
  //    the route table.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto figment = config::Figment::collect(config::process_environment(), cwd);
  if (!figment) return configuration_failed(figment.error().text());

  // 2. What the runtime needs, before it exists.
  auto runtime = config::read_runtime(*figment);
  if (!runtime) return configuration_failed(runtime.error().text());
  // The pool keys, read once: they bound the workers below, and the pool step opens the
  // pools with them (or reports why they cannot be read).
  const auto pool_keys = config::read_pool(*figment, runtime->workers);

  ServiceState state;
  web::Service service;
  service.router = routes(state);
  state.metrics = std::make_shared<metrics::ServiceMetrics>(route_labels(service.router));
  service.observer = std::make_shared<RequestCounter>(state.metrics);
  // The server keys are checked after the pool step; a key that cannot be read makes the
  // launch fail there.
  auto server = config::read_server(*figment);
  config::ServerConfig settings;
  service.startup.push_back(web::StartupStep{
      "ban_db pool", [&](web::Runtime& rt) -> boost::asio::awaitable<result<void>> {
        auto db = co_await open_db(pool_keys, rt.loops());
        if (!db) co_return db.error();
        state.db = std::move(*db);
        // The waiting change feed: its listening connection goes to the same database.
        if (server && settings.changes.max_wait > 0) {
          feed::FeedOptions options;
          options.url = state.db->pools->pool(0).options().url;
          options.connect_timeout = state.db->pools->pool(0).options().connect_timeout;
          options.gather = std::chrono::milliseconds(settings.changes.gather_ms);
          options.return_window = std::chrono::milliseconds(settings.changes.return_ms);
          state.feed = std::make_shared<feed::Feed>(rt.loops(), state.db->pools, std::move(options));
          state.max_wait = settings.changes.max_wait;
          state.feed->start();
        }
        // The fleet's figures, read on the first loop from its pool.
        if (server && settings.admin && settings.fleet_metrics_interval > 0) {
          metrics::FleetOptions options;
          options.interval = std::chrono::seconds(settings.fleet_metrics_interval);
          options.wait = fleet_scrape_wait;
          state.fleet = std::make_shared<metrics::FleetGauges>(
              state.db->pools->pool(0).executor(),
              [pools = state.db->pools]() -> boost::asio::awaitable<pg::result<db::FleetFigures>> {
                auto conn = co_await pools->acquire();
                if (!conn) co_return conn.error();
                auto figures = co_await db::read_fleet_figures(**conn, fleet_statement_timeout);
                co_return figures;
              },
              options);
        }
        co_return result<void>{};
      }});

  if (server) {
    settings = std::move(*server);
    // Each worker loop has a pool of its own with at least one connection: more loops than
    // max_connections would open more connections than it allows.
    if (pool_keys && pool_keys->max_connections < settings.workers) {
      QV_WARN(pg::pool_log_target, "max_connections = {} is less than the {} workers: starting {} workers",
              pool_keys->max_connections, settings.workers, pool_keys->max_connections);
      settings.workers = pool_keys->max_connections;
    }
  } else {
    settings.workers = runtime->workers;
    settings.max_blocking = runtime->max_blocking;
    settings.shutdown.force = runtime->force;
    Error error = server.error();
    service.startup.push_back(web::StartupStep{
        "configuration", [error](web::Runtime&) -> boost::asio::awaitable<result<void>> { co_return error; }});
  }
  state.trusted_proxies = settings.trusted_proxies;
  if (settings.admin) {
    service.side = web::SideListener{"operators' endpoints", settings.admin->address, settings.admin->port,
                                     operator_routes(state)};
  }

  // Shutdown. Waiting listings are answered "[]" at once, so that their agents ask
  // another copy. The pools stay open while connections are: a request that still
  // arrives on one is served (a proxy cannot send it elsewhere once it has sent it here).
  // They close once the connections have ended; connections in use by requests cut off
  // at the end of mercy are closed as those requests hand them back.
  service.on_shutdown.push_back([&state]() -> boost::asio::awaitable<void> {
    state.shutting_down.store(true);  // readiness answers 503 from now on
    if (state.fleet) co_await state.fleet->stop();
    if (state.feed) co_await state.feed->shut_down();
  });
  service.on_drained.push_back([&state]() -> boost::asio::awaitable<void> {
    if (state.db && state.db->pools) co_await state.db->pools->close();
  });

  // The pools are bound to the runtime's loops: they go before the loops do.
  service.on_stopped.push_back([&state] {
    state.fleet.reset();
    if (state.feed) state.feed->stopped();
    state.feed.reset();
    if (state.db && state.db->pools) state.db->pools->close_stopped();
    state.db.reset();
  });
  return web::run(settings, std::move(service));
}

}  // namespace qv::server
