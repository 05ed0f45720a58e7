#pragma once
// Launching and running the HTTP service: runtime, start-up steps, listener, request
// loop, graceful shutdown.

#include "config/config.hpp"
#include "core/result.hpp"
#include "web/observer.hpp"
#include "web/router.hpp"
#include "web/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::web {

// The exit status of a failed launch or a failed shutdown.
inline constexpr int launch_failure_status = 101;

// Connection-level limits and deadlines.
struct HttpOptions {
  // The whole request head, from its first byte (a client that trickles it is cut off).
  std::chrono::milliseconds head_timeout{10'000};
  // The whole request body, from the moment the handler asks for it.
  std::chrono::milliseconds body_timeout{30'000};
  // Each response, from its first byte to its last (a client that does not read is dropped).
  std::chrono::milliseconds write_timeout{30'000};
  // Reading and discarding what a client still sends after its connection's last answer.
  std::chrono::milliseconds linger{2'000};
  // Size of the request head (request line and header fields); over it: 431.
  std::size_t header_limit = 16 * 1024;
  // An unread body up to this size is skipped to keep the connection; a larger one,
  // a chunked one or one the client waits to send (Expect: 100-continue) closes it.
  std::uint64_t drain_limit = 64 * 1024;
};

// A start-up step, run in order before the listener opens; a failure aborts the launch.
struct StartupStep {
  std::string name;
  std::function<boost::asio::awaitable<result<void>>(Runtime&)> run;
};

// Run in order when a shutdown begins, while the listener closes.
using ShutdownHook = std::function<boost::asio::awaitable<void>()>;

// A second listener with routes of its own (the operators' endpoints). It is bound
// right after the main one (a failure fails the launch), stays open through the
// shutdown, so that it can still tell that the service is going, and closes once the
// main listener's connections are done. Its requests are not observed.
struct SideListener {
  std::string name;  // in its announcement: "serving <name> on http://<address>:<port>"
  std::string address;
  std::uint16_t port = 0;
  Router router;
};

struct Service {
  Router router;
  std::optional<SideListener> side;
  // Told of every answer of the main listener (may be null).
  std::shared_ptr<RequestObserver> observer;
  std::vector<StartupStep> startup;
  std::vector<ShutdownHook> on_shutdown;
  // Run in order once the main listener's connections have all ended (or were cut off at
  // the end of mercy), unless the shutdown failed: requests that arrive on open
  // connections during the shutdown are still served, so what they need (the database
  // pool) is closed here.
  std::vector<ShutdownHook> on_drained;
  // Run on the calling thread once the runtime's threads have stopped, before the runtime
  // is destroyed, whatever the outcome (state bound to the runtime is released here).
  std::vector<std::function<void()>> on_stopped;
  HttpOptions http;
};

// Runs the service until a shutdown signal and returns the process exit status:
//  - creates the runtime: `workers` threads and a blocking pool of at most `max_blocking`;
//  - runs the start-up steps, checks the route table and the settings, binds `address`:`port`
//    and announces the listening address in one WARN record;
//  - serves; on SIGINT (with `shutdown.ctrlc`) or a signal of `shutdown.signals` it stops
//    accepting (without resetting connections already made), runs the shutdown hooks,
//    and answers every request still arriving on an open connection with "Connection:
//    close" (an idle connection is left for its client to close, never closed under it);
//    lets requests in progress finish within `grace` seconds, closes connections still
//    reading a request head, gives the others until `grace` + `mercy` for their I/O,
//    then closes them and cancels their handlers; then runs the drained hooks;
//  - returns 0 after a clean shutdown (with `shutdown.force`, tasks left on the runtime get
//    500 ms more, then the runtime stops), and 101 (launch_failure_status) when the launch
//    fails or connections are still busy a second after `grace` + `mercy`, after ERROR
//    records naming the cause and the reason on standard error.
int run(const config::ServerConfig& config, Service service);

}  // namespace qv::web
