/*
 * Builds the router for the operators' endpoints and the coroutines that answer them. A metrics
 * scrape first runs the same check as the readiness route, then gathers pool, feed, fleet and
 * process figures in turn into one list, serialized at the end. The database, feed and fleet are
 * optional: a missing one leaves its figures empty or out. Readiness is a race between a database
 * query and a timer, with the shutdown flag read before and after.
 */
#include "server/operators.hpp"

#include "feed/feed.hpp"
#include "metrics/families.hpp"
#include "metrics/fleet.hpp"
#include "metrics/service_metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

namespace qv::server {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using web::Response;

// The pools' status, each read on its own loop (a pool is used from its loop only).
awaitable<std::vector<pg::Pool::Status>> pool_status(const Db& db) {
  std::vector<pg::Pool::Status> out;
  for (std::size_t i = 0; i < db.pools->size(); ++i) {
    pg::Pool& pool = db.pools->pool(i);
    // Runs the read on the pool's executor and resumes here with the value. Each read is awaited
    // before the next starts, so the figures of several pools are not one snapshot.
    out.push_back(co_await asio::co_spawn(
        pool.executor(), [&pool]() -> awaitable<pg::Pool::Status> { co_return pool.status(); }, asio::use_awaitable));
  }
  co_return out;
}

awaitable<bool> ready(const ServiceState& state);

awaitable<Response> serve_metrics(const ServiceState& state) {
  // Awaited before anything else is read, so an unresponsive database delays the scrape by up to
  // the 1000 ms of the readiness deadline.
  const bool is_ready = co_await ready(state);
  std::vector<pg::Pool::Status> pools;
  std::uint32_t max_connections = 0;
  if (state.db && state.db->pools) {
    pools = co_await pool_status(*state.db);
    max_connections = state.db->pools->max_connections();
  }
  auto families = state.metrics->collect(pools, max_connections);
  families.push_back(metrics::gauge("quorvane_ready",
                                    "1 when the copy is ready (as GET /readyz answers 200), else 0", is_ready ? 1 : 0));
  // The feed families share a single call to counters(); without a feed they are absent from the
  // output rather than zero.
  if (state.feed) {
    // The waiting change listing (Prefer: wait=N).
    const auto c = state.feed->counters();
    families.push_back(metrics::gauge("quorvane_feed_waiting_requests", "Change listings waiting in the feed now",
                                      static_cast<double>(c.waiters)));
    families.push_back(metrics::counter("quorvane_feed_notifications_total",
                                        "Notifications of new actions received by the feed's listening connection",
                                        static_cast<double>(c.notifications)));
    families.push_back(metrics::counter("quorvane_feed_woken_total", "Waiting listings answered with actions",
                                        static_cast<double>(c.woken)));
    families.push_back(metrics::counter("quorvane_feed_gathered_statements_total",
                                        "Statements that did gathered waiting listings together",
                                        static_cast<double>(c.return_batches)));
    families.push_back(metrics::counter("quorvane_feed_gathered_listings_total",
                                        "Waiting listings gathered into those statements",
                                        static_cast<double>(c.returned)));
    families.push_back(metrics::counter("quorvane_feed_gathered_alone_total",
                                        "Gathered waiting listings whose statement failed, each then done on its own",
                                        static_cast<double>(c.returns_alone)));
    families.push_back(metrics::counter("quorvane_feed_connects_total",
                                        "Listening connections the feed made (the first and every reconnection)",
                                        static_cast<double>(c.connects)));
    families.push_back(metrics::gauge("quorvane_feed_listening", "1 while the feed's listening connection is up",
                                      c.listening ? 1 : 0));
  }
  if (state.fleet) {
    auto fleet = co_await state.fleet->collect();
    for (auto& f : fleet) families.push_back(std::move(f));
  }
  for (auto& f : metrics::process_families()) families.push_back(std::move(f));
  co_return Response::with_body(200, metrics::exposition_content_type, metrics::serialize(families));
}

// A connection of this loop's pool answers SELECT 1, all within the deadline. The check
// runs as a task of its own: when the deadline passes first, the answer goes out at
// once and the check ends by itself (its query bounded by the connection's deadline).
awaitable<bool> database_answers(const Db& db) {
  // Shared by the waiting caller and the detached check, which may outlast it: the shared pointer
  // keeps the timer and the flag alive for whichever ends last. The timer serves both as deadline
  // and as completion signal.
  struct Probe {
    explicit Probe(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;
    bool ok = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>(ex);
  probe->done.expires_after(readiness_deadline);
  auto pools = db.pools;
  asio::co_spawn(
      ex,
      [probe, pools]() -> awaitable<void> {
        auto conn = co_await pools->acquire();
        if (conn) {
          // With the connection's own query deadline: a shorter one set for this call
          // would stay armed after it and cut off the next request's query.
          auto rows = co_await (*conn)->query("SELECT 1");
          probe->ok = rows.has_value();
        }
        // Reached also when acquire gave no connection, so that failure is reported without
        // waiting for the deadline. The flag is set before this, so the resumed caller reads the
        // final verdict.
        probe->done.cancel();
      },
      asio::detached);
  // Cancelling completes the wait with an error, which as_tuple delivers as a value instead of an
  // exception. It is ignored because only the flag matters: a good answer after 20 ms ends the
  // wait then with true, while none by 1000 ms leaves false.
  co_await probe->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return probe->ok;
}

awaitable<bool> ready(const ServiceState& state) {
  if (state.shutting_down.load() || !state.db || !state.db->pools) co_return false;
  const bool ok = co_await database_answers(*state.db);
  // Shutdown may begin while the query is awaited, so the flag is read again and a good database
  // answer cannot hide it.
  co_return ok && !state.shutting_down.load();
}

awaitable<Response> serve_readiness(const ServiceState& state) {
  // Awaited into a variable: g++ 12 miscompiles a co_await inside the condition here.
  const bool is_ready = co_await ready(state);
  if (!is_ready) co_return Response::of(503);
  co_return Response::with_body(200, "text/plain; charset=utf-8", "ready\n");
}

}  // namespace

web::Router operator_routes(const ServiceState& state) {
  using web::Method;
  web::Router router;
  const ServiceState* s = &state;
  // The lambda is no coroutine itself: it hands back the one made by serve_metrics, whose frame
  // refers to the state and not to the lambda's capture.
  router.add(Method::get, "/metrics", [s](web::Request&) { return serve_metrics(*s); });
  router.add(Method::get, "/livez", [](web::Request&) -> awaitable<Response> {
    co_return Response::with_body(200, "text/plain; charset=utf-8", "live\n");
  });
  router.add(Method::get, "/readyz", [s](web::Request&) { return serve_readiness(*s); });
  return router;
}

}  // namespace qv::server
