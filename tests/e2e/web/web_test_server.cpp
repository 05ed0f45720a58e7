// A small service on the HTTP framework layer, for the end-to-end tests and the
// benchmark. Routes:
//   GET  /fast                 200 "ok"
//   POST /echo                 reads the body; 200 {"length":N}, or the refusal's status
//   POST /no-read              201 without reading the body
//   GET  /slow?ms=N            waits N ms (or the X-Delay-Ms header), then 200
//   GET  /stuck?ms=N           blocks a thread of the blocking pool N ms, then 200
//   GET  /big?bytes=N          200 with N bytes
//   GET  /peer                 200 with the TCP peer's address
//   GET  /header?name=X        200 with the first value of header X, 404 without one
//   GET  /status?code=N        a bare status N
//   GET  /resource?ms=N        waits N ms, then 200 while the test resource is open and 503
//                              once the shutdown hook closed it
// Options (--name=value): address, port (0: any free port), workers, max-blocking,
// keep-alive (s), json-limit (bytes), head-timeout-ms, body-timeout-ms,
// write-timeout-ms, linger-ms, grace (s), mercy (s), no-force, ident, no-ident,
// fail-startup.

#include "config/config.hpp"
#include "log/log.hpp"
#include "web/blocking_pool.hpp"
#include "web/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace asio = boost::asio;
using qv::web::Method;
using qv::web::Request;
using qv::web::Response;

namespace {

// The whole text has to be a decimal number that fits: "12x", "-1", an empty text and an overflow
// all give the fallback.
std::uint64_t number(std::string_view text, std::uint64_t fallback) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return fallback;
  return value;
}

// The value of `name` in a query "a=1&b=2" (no decoding).
std::string_view query_value(std::string_view query, std::string_view name) {
  // Takes one pair at a time off the front, and the first match wins: for "b" in "a=1&b=2" it
  // drops "a=1&" and returns "2". A name without '=' gives an empty value, just like a missing
  // name. The result points into the query, so it must not outlive it.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

asio::awaitable<void> sleep_for(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  // as_tuple hands over the timer's error as a value, which is dropped here, so a cancelled wait
  // ends early without the wait itself throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An IPv4 address takes the first 4 bytes of the array, an IPv6 address all 16.
std::string peer_text(const qv::IpNetwork& peer) {
  if (peer.family == qv::IpNetwork::Family::v4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(peer.bytes.begin(), 4, bytes.begin());
    return asio::ip::address_v4(bytes).to_string();
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(peer.bytes.begin(), 16, bytes.begin());
  return asio::ip::address_v6(bytes).to_string();
}

// A stand-in for a resource opened at start-up and closed at shutdown.
std::atomic<bool> resource_open{false};
// Not owned; null until the start-up step has succeeded. The /stuck handler uses it without a
// check, so it relies on requests being served after start-up.
qv::web::Runtime* runtime = nullptr;

qv::result<void> open_resource(qv::web::Runtime& rt, bool fail) {
  // Fails before anything is set, so the resource stays closed. The text reappears in the launch
  // error that the tests look for.
  if (fail) return qv::Error(qv::ErrorKind::generic, "refused on request");
  runtime = &rt;
  resource_open = true;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::install();

  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") {
      std::fprintf(stderr, "web_test_server: unexpected argument %s\n", argv[i]);
      return 2;
    }
    arg.remove_prefix(2);
    auto eq = arg.find('=');
    // "--grace=2" is stored as "grace" with "2", and a flag such as "--no-ident" with an empty
    // value. A repeated option overwrites the earlier one, which the launch tests rely on. Unknown
    // names are stored and ignored.
    options[std::string(arg.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
  }
  // A missing option and one whose value is not a number both give the fallback.
  auto option = [&](const char* name, std::uint64_t fallback) {
    auto it = options.find(name);
    return it == options.end() ? fallback : number(it->second, fallback);
  };

  qv::config::ServerConfig config;
  config.address = options.count("address") ? options["address"] : "127.0.0.1";
  config.port = static_cast<std::uint16_t>(option("port", 0));
  config.workers = static_cast<std::uint32_t>(option("workers", 2));
  config.max_blocking = static_cast<std::uint32_t>(option("max-blocking", 4));
  config.keep_alive = static_cast<std::uint32_t>(option("keep-alive", 5));
  // no-ident wins over ident; without a value the Server header is left out.
  config.ident = options.count("no-ident") ? std::nullopt
                 : options.count("ident")  ? std::optional<std::string>(options["ident"])
                                           : std::optional<std::string>("web-test-server");
  // The limit is set only when the option is given, otherwise the configuration's own default
  // stays. The 1 MiB applies when the given value is not a number.
  if (options.count("json-limit")) config.limits.sizes["json"] = option("json-limit", 1 << 20);
  config.shutdown.signals = {SIGTERM};
  config.shutdown.grace = static_cast<std::uint32_t>(option("grace", 2));
  config.shutdown.mercy = static_cast<std::uint32_t>(option("mercy", 3));
  config.shutdown.force = !options.count("no-force");

  qv::web::Service service;
  // The service's present value is passed as the fallback, so a deadline without an option keeps
  // its default.
  auto ms = [&](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(option(name, static_cast<std::uint64_t>(fallback.count())));
  };
  service.http.head_timeout = ms("head-timeout-ms", service.http.head_timeout);
  service.http.body_timeout = ms("body-timeout-ms", service.http.body_timeout);
  service.http.write_timeout = ms("write-timeout-ms", service.http.write_timeout);
  service.http.linger = ms("linger-ms", service.http.linger);

  const bool fail_startup = options.count("fail-startup") != 0;
  // The flag is captured by value, so the step does not depend on the lifetime of the local
  // variable.
  service.startup.push_back({"test resource", [fail_startup](qv::web::Runtime& rt) -> asio::awaitable<qv::result<void>> {
                               co_return open_resource(rt, fail_startup);
                             }});
  service.on_shutdown.push_back([]() -> asio::awaitable<void> {
    // The resource is closed before the line is logged, so a test that has seen the line can count
    // on the resource being closed.
    resource_open = false;
    QV_WARN("web_test_server", "shutdown hook ran");
    co_return;
  });
  service.on_drained.push_back([]() -> asio::awaitable<void> {
    QV_WARN("web_test_server", "drained hook ran");
    co_return;
  });

  auto& router = service.router;
  router.add(Method::get, "/fast", [](Request&) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "text/plain", "ok");
  });
  router.add(Method::post, "/echo", [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body();
    // A refused body ends with the status that the reader reports, such as 413 over the limit or
    // 400 for malformed chunks.
    if (!body) co_return Response::of(body.error().status);
    co_return Response::with_body(200, "application/json", "{\"length\":" + std::to_string(body->size()) + "}");
  });
  router.add(Method::post, "/no-read", [](Request&) -> asio::awaitable<Response> { co_return Response::of(201); });
  router.add(Method::get, "/slow", [](Request& request) -> asio::awaitable<Response> {
    std::uint64_t delay = number(query_value(request.query(), "ms"), 0);
    // The header takes precedence over the query; if its value is not a number, the delay from the
    // query stays.
    if (auto header = request.header("X-Delay-Ms")) delay = number(*header, delay);
    co_await sleep_for(delay);
    co_return Response::with_body(200, "text/plain", "slept " + std::to_string(delay));
  });
  router.add(Method::get, "/stuck", [](Request& request) -> asio::awaitable<Response> {
    std::uint64_t delay = number(query_value(request.query(), "ms"), 0);
    auto sleep = [delay] { std::this_thread::sleep_for(std::chrono::milliseconds(delay)); };
    // The sleep runs on a pool thread, so the worker that serves other connections stays free.
    // Once it runs, the sleep cannot be interrupted, which is how the tests make a shutdown fail.
    // If the pool did not run it, the answer is 503.
    bool ran = co_await runtime->run_blocking(sleep);
    co_return Response::with_body(ran ? 200 : 503, "text/plain", "blocked " + std::to_string(delay));
  });
  router.add(Method::get, "/big", [](Request& request) -> asio::awaitable<Response> {
    auto size = number(query_value(request.query(), "bytes"), 0);
    // The whole body is built in memory before any of it is sent, so each request costs its full
    // size.
    co_return Response::with_body(200, "application/octet-stream", std::string(size, 'x'));
  });
  router.add(Method::get, "/peer", [](Request& request) -> asio::awaitable<Response> {
    // The peer may be unknown; that is reported as 500 instead of reading an empty value.
    if (!request.peer()) co_return Response::of(500);
    co_return Response::with_body(200, "text/plain", peer_text(*request.peer()));
  });
  router.add(Method::get, "/header", [](Request& request) -> asio::awaitable<Response> {
    auto value = request.header(query_value(request.query(), "name"));
    if (!value) co_return Response::of(404);
    co_return Response::with_body(200, "text/plain", std::string(*value));
  });
  router.add(Method::get, "/status", [](Request& request) -> asio::awaitable<Response> {
    // A missing or unreadable code becomes 500.
    co_return Response::of(static_cast<unsigned>(number(query_value(request.query(), "code"), 500)));
  });
  router.add(Method::get, "/resource", [](Request& request) -> asio::awaitable<Response> {
    co_await sleep_for(number(query_value(request.query(), "ms"), 0));
    // Checked after the wait, not before it, so that a shutdown during the wait is noticed.
    if (!resource_open) co_return Response::of(503);
    co_return Response::with_body(200, "text/plain", "resource");
  });

  // The result of run is the exit status, which the tests compare: 0 after a normal shutdown, 101
  // after a failed launch or shutdown.
  return qv::web::run(config, std::move(service));
}
