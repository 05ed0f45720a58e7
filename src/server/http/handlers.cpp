// The endpoints, all on one request skeleton:
//   inputs in order: caller address, certificate headers, body; the first that cannot be
//      had ends the request with its status and a warning;
//   certificate verdict: an unverified caller gets its "auth" record and 401, and never
//      touches the pool;
//   pooled connection: 503 (or 500 without a pool) with a warning when none can be had;
//      so neither an unverified caller nor a body still on its way holds a connection
//      (a waiting listing gathered with others takes none: its batch has one);
//      ban and unban reports queue for it ahead of listings and confirmations (a lost
//      report is a ban never stored; the others are repeated by the agent);
//   "auth" success record;  the one store operation;
//   success status;  or "Error <text> on <path>" and 500;  the connection goes back.
// Caller text (address, certificate name) is written into records as log::Caller:
// escaped and bounded, straight into the line.

#include "server/http/handlers.hpp"

#include "database/action.hpp"
#include "feed/feed.hpp"
#include "log/log.hpp"
#include "metrics/service_metrics.hpp"
#include "server/http/action_json.hpp"
#include "server/requests/bodies.hpp"
#include "server/requests/guards.hpp"
#include "server/requests/prefer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

namespace qv::server {
namespace {

using boost::asio::awaitable;
using web::Response;

constexpr std::string_view http_target = "quorvane_server::http";
constexpr std::string_view guard_target = "quorvane_server::http::_";
constexpr std::string_view auth_target = "auth";

// The quoted, escaped form in which refused inputs show their error.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Response refused(const web::Request& req, std::string_view kind, std::string_view guard, const Refusal& r) {
  // A request that the shutdown cut off is reported by the web layer, not as a refusal.
  if (!req.cut_off()) QV_WARN(guard_target, "{} `{}` failed: {}.", kind, guard, debug_quote(r.reason));
  return Response::of(r.status);
}

// No body: GET /changes.
struct NoBody {};

template <class Body>
using Decoder = Input<Body> (*)(std::string_view);

struct Endpoint {
  RouteId route;
  std::string_view auth_path;   // in the auth records
  std::string_view error_path;  // in the error record
  pg::Admission admission = pg::Admission::ordinary;
};

// The inputs of one request.
template <class Body>
struct Inputs {
  RequestIpAddr caller;
  NginxCertHeaders cert;
  Body body;
  pg::PooledConnection conn;
};

// The caller's identity and the body: all of it comes from the request alone.
template <class Body>
awaitable<std::variant<Inputs<Body>, Response>> take_request_inputs(const ServiceState& state, web::Request& req,
                                                                    std::string_view body_guard,
                                                                    Decoder<Body> decode) {
  ProxyHeaders headers{req.header(guard_text::kForwardedForHeader), req.header(guard_text::kClientVerifyHeader),
                       req.header(guard_text::kClientDnHeader)};
  auto caller = request_ip_addr(headers, req.peer(), state.trusted_proxies);
  if (!caller) co_return refused(req, "Request guard", "RequestIpAddr", caller.error());
  NginxCertHeaders cert = nginx_cert_headers(headers, req.peer(), state.trusted_proxies);

  Body body{};
  if constexpr (!std::is_same_v<Body, NoBody>) {
    auto bytes = co_await req.read_body();
    if (!bytes) {
      if (state.metrics) state.metrics->body_refused(bytes.error().status);
      co_return refused(req, "Data guard", body_guard, Refusal(bytes.error().status, bytes.error().reason));
    }
    auto decoded = decode(*bytes);
    if (!decoded) {
      if (state.metrics) state.metrics->body_refused(decoded.error().status);
      co_return refused(req, "Data guard", body_guard, decoded.error());
    }
    body = std::move(*decoded);
  }
  co_return Inputs<Body>{std::move(*caller), std::move(cert), std::move(body), {}};
}

// The skeleton around one store operation. `op` takes the inputs and yields
// result<Response> (the success answer) from the store. With `op_connects`, the
// operation takes no pooled connection from the skeleton (a waiting listing gathered with
// others: its batch has its own, and it takes one only when it lists on its own).
template <class Body, class Op>
awaitable<Response> skeleton(const ServiceState& state, web::Request& req, Endpoint endpoint,
                             std::string_view body_guard, Decoder<Body> decode, Op op, bool op_connects = false) {
  auto taken = co_await take_request_inputs<Body>(state, req, body_guard, decode);
  if (auto* refusal = std::get_if<Response>(&taken)) co_return std::move(*refusal);
  auto& in = std::get<Inputs<Body>>(taken);
  const log::Caller ip{in.caller.ip, kMaxForwardedFor};
  const log::Caller dn{in.cert.subject_dn, kMaxSubjectDn};

  if (!in.cert.verified) {
    QV_INFO(auth_target, "{}: {} failed cert auth for {}", ip, dn, endpoint.auth_path);
    if (state.metrics) state.metrics->auth_refused();
    co_return Response::of(401);
  }

  if (!op_connects) {
    auto conn = co_await pooled_connection(state.db ? &*state.db : nullptr, state.metrics.get(), endpoint.admission);
    if (!conn) co_return refused(req, "Request guard", connection_guard_name, conn.error());
    in.conn = std::move(*conn);
  }

  QV_INFO(auth_target, "{}: {} auth success for {}", ip, dn, endpoint.auth_path);
  const auto started = std::chrono::steady_clock::now();
  pg::result<Response> outcome = co_await op(in);
  if (state.metrics) {
    state.metrics->store_operation(endpoint.route, std::chrono::steady_clock::now() - started);
    if (!outcome) state.metrics->db_error(outcome.error().kind());
  }
  if (!outcome) {
    if (!req.cut_off()) QV_ERROR(http_target, "Error {} on {}", outcome.error().text(), endpoint.error_path);
    co_return Response::of(500);
  }
  co_return std::move(*outcome);
}

Input<NoBody> no_body(std::string_view) { return NoBody{}; }

// The seconds a change listing may wait: none without the feed or without a `wait`
// preference it can honour.
std::optional<std::uint32_t> waiting_for(const ServiceState& state, const web::Request& req) {
  return state.feed ? preferred_wait(req.header(kPreferHeader), state.max_wait) : std::nullopt;
}

// Whether a change listing is gathered with the other waiting listings of its loop.
bool gathered(const ServiceState& state, const web::Request& req) {
  return waiting_for(state, req) && state.feed->gathers_returns();
}

awaitable<Response> ban_ip(const ServiceState& state, web::Request& req) {
  return skeleton<AddRequest>(state, req, {route_ban_ip, "/ban-ip", "/ban-ip", pg::Admission::first}, "Json<AddRequest>",
                              &decode_add_request,
                              [](Inputs<AddRequest>& in) -> awaitable<pg::result<Response>> {
                                auto done = co_await db::record_ban(*in.conn, in.cert.subject_dn, in.caller.ip, in.body);
                                if (!done) co_return done.error();
                                co_return Response::of(201);
                              });
}

awaitable<Response> unban_ip(const ServiceState& state, web::Request& req) {
  return skeleton<RemoveRequest>(state, req, {route_unban_ip, "/unban-ip", "/unban-ip", pg::Admission::first},
                                 "Json<RemoveRequest>",
                                 &decode_remove_request, [](Inputs<RemoveRequest>& in) -> awaitable<pg::result<Response>> {
                                   auto done =
                                       co_await db::record_unban(*in.conn, in.cert.subject_dn, in.caller.ip, in.body);
                                   if (!done) co_return done.error();
                                   co_return Response::of(200);
                                 });
}

// What a listing request does with confirmations: a GET carries none, and its answer says
// nothing of them; a POST confirms the ids of its "confirm" when it has one (an empty
// list included), and its waiting answer says how many it took.
struct Confirming {
  bool answered = false;                           // the answer says "Confirmed-Actions"
  const std::vector<std::int64_t>* ids = nullptr;  // none: nothing to confirm
};

// The change listing. With a `wait` preference that the service honours, an empty list
// is not answered at once: the listing's transaction commits, its connection goes back
// to the pool, and the request waits in the feed until something is due for the agent
// (answered with it), the wait runs out or the service shuts down (answered "[]"), or
// the client leaves (not answered). Such answers say "Preference-Applied: wait=N".
// A waiting POST may carry the ids the agent applied since its last listing ("confirm"):
// they are confirmed in the listing's own transaction, before it lists, so a woken agent
// costs one transaction instead of a confirmation and a listing. Every answer to a waiting
// POST says "Confirmed-Actions: <ids recorded>", so an agent knows this copy takes them.
// With changes.return_ms, waiting listings are gathered (see feed.hpp): the registration,
// confirmation and listing of each are done with those of the other waiting requests of
// its loop in one statement, and only a request whose batch failed lists on its own.
template <class Body>
awaitable<pg::result<Response>> change_list(const ServiceState& state, web::Request& req, Inputs<Body>& in,
                                            std::optional<db::ClientVersion> version, Confirming confirm) {
  const auto wait = waiting_for(state, req);
  if (!wait) {
    auto actions = co_await db::list_agent_changes(*in.conn, version, in.cert.subject_dn, in.caller.ip);
    if (!actions) co_return actions.error();
    co_return Response::with_body(200, "application/json", actions_to_json(*actions));
  }

  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<db::AgentChanges> listed;
  feed::Ticket ticket;
  if (!in.conn) {
    // Gathered: done in one statement with the other waiting requests of this loop.
    db::ReturningAgent request{version, in.cert.subject_dn, in.caller.ip,
                               confirm.ids ? std::optional(*confirm.ids) : std::nullopt};
    auto returned = co_await state.feed->list_returning(executor, std::move(request));
    if (returned.listed) {
      ticket = returned.ticket;
      listed = std::move(returned.listed);
    } else {
      // The batch could not do it: this request lists on its own, as one that is not gathered.
      auto conn = co_await pooled_connection(state.db ? &*state.db : nullptr, state.metrics.get());
      if (!conn) co_return refused(req, "Request guard", connection_guard_name, conn.error());
      in.conn = std::move(*conn);
    }
  }
  if (!listed) {
    ticket = state.feed->ticket(executor);
    auto own = co_await db::list_agent_changes_of(*in.conn, version, in.cert.subject_dn, in.caller.ip, confirm.ids);
    in.conn.release();  // a waiting request holds no connection
    if (!own) co_return own.error();
    listed = std::move(*own);
  }
  std::vector<db::Action> actions = std::move(listed->actions);
  if (actions.empty()) {
    feed::Waiter waiter(*state.feed, ticket, listed->agent, feed::Clock::now() + std::chrono::seconds(*wait), executor);
    req.on_client_gone([&waiter] { waiter.cancel(); });
    auto outcome = co_await waiter.wait();
    req.on_client_gone({});
    actions = std::move(outcome.actions);
  }
  Response response = Response::with_body(200, "application/json", actions_to_json(actions));
  response.headers.push_back({std::string(kPreferenceAppliedHeader), "wait=" + std::to_string(*wait)});
  if (confirm.answered) {
    response.headers.push_back(
        {std::string(kConfirmedActionsHeader), std::to_string(confirm.ids ? confirm.ids->size() : 0)});
  }
  co_return response;
}

awaitable<Response> list_changes(const ServiceState& state, web::Request& req) {
  return skeleton<NoBody>(state, req, {route_list_changes, "/changes", "/changes"}, "", &no_body,
                          [&state, &req](Inputs<NoBody>& in) -> awaitable<pg::result<Response>> {
                            return change_list(state, req, in, std::nullopt, Confirming{});
                          },
                          gathered(state, req));
}

awaitable<Response> list_changes_post(const ServiceState& state, web::Request& req) {
  // Only a request that waits reads the confirmations it may carry.
  const Decoder<ListChangesRequest> decode =
      waiting_for(state, req) ? &decode_waiting_list_changes_request : &decode_list_changes_request;
  return skeleton<ListChangesRequest>(state, req, {route_list_changes_post, "POST /changes", "/changes"}, "Json<ListChangesRequest>",
                                      decode,
                                      [&state, &req](Inputs<ListChangesRequest>& in) -> awaitable<pg::result<Response>> {
                                        const auto& ids = in.body.confirm;
                                        return change_list(state, req, in, in.body.version,
                                                           Confirming{true, ids ? &*ids : nullptr});
                                      },
                                      gathered(state, req));
}

awaitable<Response> confirm_actions(const ServiceState& state, web::Request& req) {
  return skeleton<ConfirmRequest>(state, req, {route_confirm_actions, "/confirm-action", "/confirm-action"}, "Json<ConfirmRequest>",
                                  &decode_confirm_request, [](Inputs<ConfirmRequest>& in) -> awaitable<pg::result<Response>> {
                                    auto done = co_await db::confirm_agent_actions(
                                        *in.conn, in.body.version, in.cert.subject_dn, in.caller.ip, in.body.ids);
                                    if (!done) co_return done.error();
                                    co_return Response::of(201);
                                  });
}

}  // namespace

web::Router routes(const ServiceState& state) {
  using web::Method;
  web::Router router;
  const ServiceState* s = &state;
  router.add(Method::post, "/ban-ip", [s](web::Request& r) { return ban_ip(*s, r); });
  router.add(Method::post, "/unban-ip", [s](web::Request& r) { return unban_ip(*s, r); });
  router.add(Method::get, "/changes", [s](web::Request& r) { return list_changes(*s, r); });
  router.add(Method::post, "/changes", [s](web::Request& r) { return list_changes_post(*s, r); });
  router.add(Method::post, "/confirm-action", [s](web::Request& r) { return confirm_actions(*s, r); });
  return router;
}

}  // namespace qv::server
