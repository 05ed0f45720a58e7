#include "web/service.hpp"

#include "web/blocking_pool.hpp"
#include "web/detail/response_head.hpp"
#include "web/detail/server_state.hpp"

#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <linux/filter.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::Connection;
using detail::ServerState;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view target = "web";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int launch_failed(std::string_view cause) {
  QV_ERROR(target, "launch failed: {}", cause);
  write_stderr(fmt::format("service launch aborted: {}\n", cause));
  return launch_failure_status;
}

std::string signal_name(int number) {
  if (const char* abbrev = ::sigabbrev_np(number)) return fmt::format("SIG{}", abbrev);
  return fmt::format("signal {}", number);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == error_code(ENFILE, boost::system::system_category());
}

using Executors = std::vector<asio::io_context::executor_type>;

// Each connection runs as its own task on one of the workers' event loops, taken in
// turn; a loop has one thread, so a connection's task and its watchdog never run at the
// same time.
class ConnectionSpawner {
 public:
  ConnectionSpawner(std::shared_ptr<ServerState> state, Executors workers)
      : state_(std::move(state)), workers_(std::move(workers)) {}
  const asio::io_context::executor_type& next_loop() {
    const auto& loop = workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    return loop;
  }
  void serve(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(state_, std::move(socket));
    state_->add(connection);
    asio::co_spawn(connection->executor(), connection->serve(connection),
                   asio::bind_cancellation_slot(connection->cancel_slot(), asio::detached));
  }

 private:
  std::shared_ptr<ServerState> state_;
  Executors workers_;
  std::size_t next_ = 0;
};

// Accepts connections until cancelled.
asio::awaitable<void> accept_loop(ConnectionSpawner& spawner, tcp::acceptor& acceptor) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool starved = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(spawner.next_loop(), use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (transient_accept_error(ec)) {
        // Out of descriptors or memory: report it once, retry shortly.
        if (!starved) QV_ERROR(target, "cannot accept connections: {}", ec.message());
        starved = true;
        pause.expires_after(std::chrono::milliseconds(100));
        auto [wait_ec] = co_await pause.async_wait(use_tuple);
        if (wait_ec) co_return;
      }
      continue;
    }
    if (starved) QV_WARN(target, "accepting connections again");
    starved = false;
    spawner.serve(std::move(socket));
  }
}

// Makes the listener ignore connection requests (a TCP segment with SYN and without ACK)
// while it stays open: no new connection joins its queue. A client that asked for one
// asks again after its retransmission time (a second on Linux) and is then refused by
// the closed listener; nothing of its request was sent, so it may go elsewhere. False
// when the filter cannot be attached.
bool ignore_connection_requests(tcp::acceptor& acceptor) {
  // A socket filter of a TCP socket sees the segment from its TCP header on; byte 13
  // holds the flags.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),         // SYN | ACK
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),   // SYN alone: a connection request
      BPF_STMT(BPF_RET | BPF_K, 0),                      // dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),            // anything else passes whole
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// How long the listener keeps accepting after it began to ignore connection requests:
// a request answered just before still completes its handshake (one round trip, on the
// same host a few microseconds).
constexpr auto listen_queue_settle = std::chrono::milliseconds(200);

// Stops accepting without dropping a connection that a client has already made. Closing
// a listener resets the connections waiting in its queue; a proxy that had already sent
// a request on one gets no answer, and may not send it elsewhere once sent (a POST).
// So the listener first ignores new connection requests, accepts what is still on its
// way for a moment and whatever is left in its queue, and only then closes. The
// connections accepted here are served like the others: answered, then closed.
asio::awaitable<void> stop_accepting(ConnectionSpawner& spawner, tcp::acceptor& acceptor) {
  error_code ec;
  if (ignore_connection_requests(acceptor)) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer settle(co_await asio::this_coro::executor);
    settle.expires_after(listen_queue_settle);
    co_await (accept_loop(spawner, acceptor) || settle.async_wait(use_tuple));
    acceptor.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(spawner.next_loop());
      acceptor.accept(socket, ec);
      if (!ec) spawner.serve(std::move(socket));
    }
  }
  acceptor.close(ec);
}

// Memory that closed connections gave back stays with the allocator: glibc keeps freed
// chunks for reuse and cannot shrink heaps that a few live chunks pin, so after a burst
// of thousands of connections the resident size would stay at the burst's height (and
// creep up with each burst, as the free space fragments). After each stretch in which
// many connections closed, the free pages are handed back to the system, off the event
// loops (a trim locks each heap in turn for a few milliseconds).
constexpr auto memory_check_interval = std::chrono::seconds(5);
constexpr std::uint64_t trim_after_closed = 256;

asio::awaitable<void> release_memory(std::shared_ptr<ServerState> state, Runtime& runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t trimmed_at = state->closed();
  for (;;) {
    timer.expires_after(memory_check_interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    const std::uint64_t closed = state->closed();
    if (closed - trimmed_at < trim_after_closed) continue;
    trimmed_at = closed;
    co_await runtime.run_blocking([] { ::malloc_trim(0); });
  }
}

template <class Step>
void each_connection(ServerState& state, Step step) {
  for (auto& connection : state.snapshot()) {
    asio::post(connection->executor(), [connection, step] { ((*connection).*step)(); });
  }
}

// Waits until no connection is left or the deadline passes; true when none is left.
asio::awaitable<bool> wait_for_connections(ServerState& state, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (state.connections() == 0) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    co_await timer.async_wait(use_tuple);
  }
}

// Runs the hooks in order; a hook that throws is reported and the next one runs.
asio::awaitable<void> run_hooks(std::vector<ShutdownHook>& hooks) {
  for (auto& hook : hooks) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      QV_ERROR(target, "shutdown hook failed: {}", e.what());
    }
  }
}

// The shutdown of the main listener. No new connection is accepted, but no connection is
// closed under a client either: closing an idle kept-alive connection races with the
// client sending its next request on it, which is then lost (and a proxy may not send a
// POST again once sent). So every connection stays until its client closes it, its
// keep-alive time runs out, or the end of mercy; a request that arrives meanwhile is
// served, and its answer says "Connection: close". At the end of grace, connections
// still reading a request head are closed; at the end of mercy, all of them.
asio::awaitable<int> shut_down(std::shared_ptr<ServerState> state, ConnectionSpawner& spawner,
                               tcp::acceptor& acceptor, std::vector<ShutdownHook>& hooks,
                               const config::ShutdownConfig& config) {
  const auto trigger = Clock::now();
  const auto grace_end = trigger + std::chrono::seconds(config.grace);
  const auto mercy_end = grace_end + std::chrono::seconds(config.mercy);

  state->draining.store(true);
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (stop_accepting(spawner, acceptor) && run_hooks(hooks));
  }

  if (co_await wait_for_connections(*state, grace_end)) co_return 0;
  each_connection(*state, &Connection::on_grace_end);
  if (co_await wait_for_connections(*state, mercy_end)) co_return 0;
  each_connection(*state, &Connection::on_force);
  if (co_await wait_for_connections(*state, mercy_end + std::chrono::seconds(1))) co_return 0;

  auto busy = state->connections();
  auto cause = fmt::format("{} connection{} still busy {} s after the shutdown began", busy, busy == 1 ? "" : "s",
                           config.grace + config.mercy + 1);
  QV_ERROR(target, "shutdown failed: {}", cause);
  write_stderr(fmt::format("service shutdown failed: {}\n", cause));
  co_return launch_failure_status;
}

// Opens, binds and listens; the cause of a failure.
std::optional<std::string> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  auto failed = [&](std::string_view what) {
    return fmt::format("cannot {} {}: {}", what, endpoint_text(endpoint), ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("open a socket for");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("configure a socket for");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen on");
  return std::nullopt;
}

// The side listener's accept loop; it holds its acceptor until it ends.
asio::awaitable<void> accept_side(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::acceptor> acceptor,
                                  Executors workers) {
  ConnectionSpawner spawner(std::move(state), std::move(workers));
  co_await accept_loop(spawner, *acceptor);
}

// Closes the side listener once the main one is done: its requests are short, so a
// connection gets a second to finish before it is closed.
asio::awaitable<void> close_side(ServerState& state, tcp::acceptor& acceptor) {
  state.draining.store(true);
  error_code ec;
  acceptor.close(ec);
  each_connection(state, &Connection::on_drain);
  if (co_await wait_for_connections(state, Clock::now() + std::chrono::seconds(1))) co_return;
  each_connection(state, &Connection::on_force);
  co_await wait_for_connections(state, Clock::now() + std::chrono::seconds(1));
}

struct SideState {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::shared_ptr<ServerState> state;
};

asio::awaitable<int> launch_and_serve(std::shared_ptr<ServerState> state, const config::ServerConfig& config,
                                      Runtime& runtime, std::vector<StartupStep>& startup,
                                      std::vector<ShutdownHook>& hooks, std::vector<ShutdownHook>& drained_hooks,
                                      Executors workers,
                                      std::optional<SideState> side) {
  // Start-up steps, in order; the first failure ends the launch.
  for (auto& step : startup) {
    result<void> outcome;
    try {
      outcome = co_await step.run(runtime);
    } catch (const std::exception& e) {
      outcome = Error(ErrorKind::generic, e.what());
    }
    if (!outcome) {
      co_return launch_failed(fmt::format("start-up step `{}` failed: {}", step.name, outcome.error().text()));
    }
  }

  // Checks.
  if (auto checked = state->router.check(); !checked) {
    co_return launch_failed(fmt::format("invalid route table: {}", checked.error().text()));
  }
  if (config.ident && !detail::valid_header_value(*config.ident)) {
    co_return launch_failed("`ident` contains control characters");
  }
  error_code ec;
  auto address = asio::ip::make_address(config.address, ec);
  if (ec) co_return launch_failed(fmt::format("invalid address {:?}: {}", config.address, ec.message()));

  // Bind and listen: the main listener, then the side listener.
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto failed = open_listener(acceptor, tcp::endpoint(address, config.port))) co_return launch_failed(*failed);
  auto side_acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  if (side) {
    if (auto checked = side->state->router.check(); !checked) {
      co_return launch_failed(fmt::format("invalid route table of {}: {}", side->name, checked.error().text()));
    }
    auto side_address = asio::ip::make_address(side->address, ec);
    if (ec) co_return launch_failed(fmt::format("invalid address {:?} of {}: {}", side->address, side->name, ec.message()));
    if (auto failed = open_listener(*side_acceptor, tcp::endpoint(side_address, side->port))) {
      co_return launch_failed(fmt::format("{}: {}", side->name, *failed));
    }
  }

  asio::signal_set signals(co_await asio::this_coro::executor);
  std::vector<int> wanted;
  if (config.shutdown.ctrlc) wanted.push_back(SIGINT);
  for (int number : config.shutdown.signals) {
    if (std::find(wanted.begin(), wanted.end(), number) == wanted.end()) wanted.push_back(number);
  }
  for (int number : wanted) {
    signals.add(number, ec);
    if (ec) co_return launch_failed(fmt::format("cannot handle {}: {}", signal_name(number), ec.message()));
  }

  QV_WARN(target, "listening on http://{}", endpoint_text(acceptor.local_endpoint(ec)));
  if (side) {
    QV_WARN(target, "serving {} on http://{}", side->name, endpoint_text(side_acceptor->local_endpoint(ec)));
    asio::co_spawn(co_await asio::this_coro::executor, accept_side(side->state, side_acceptor, workers),
                   asio::detached);
  }

  // Serve until a shutdown signal.
  using namespace asio::experimental::awaitable_operators;
  ConnectionSpawner spawner(state, workers);
  auto ended = co_await (accept_loop(spawner, acceptor) || signals.async_wait(use_tuple) ||
                         release_memory(state, runtime));
  if (ended.index() == 1) {
    auto [signal_ec, number] = std::get<1>(ended);
    if (!signal_ec) QV_WARN(target, "received {}; shutting down", signal_name(number));
  }
  const int code = co_await shut_down(state, spawner, acceptor, hooks, config.shutdown);
  // After a failed shutdown the runtime is stopped instead: a hook could wait on a loop
  // that a stuck handler holds.
  if (code == 0) co_await run_hooks(drained_hooks);
  if (side) co_await close_side(*side->state, *side_acceptor);
  co_return code;
}

bool listed(const std::vector<int>& signals, int number) {
  return std::find(signals.begin(), signals.end(), number) != signals.end();
}

}  // namespace

int run(const config::ServerConfig& config, Service service) {
  // A closed standard output must not end the service through SIGPIPE: the log reports
  // failed writes on standard error instead. Sockets do not raise it.
  if (!listed(config.shutdown.signals, SIGPIPE)) std::signal(SIGPIPE, SIG_IGN);

  // The runtime: one event loop per worker thread.
  const unsigned workers = std::max<std::uint32_t>(config.workers, 1);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  try {
    for (unsigned i = 0; i < workers; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  } catch (const std::exception& e) {
    write_stderr(fmt::format("service launch aborted: cannot create the runtime: {}\n", e.what()));
    return launch_failure_status;
  }
  Executors executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& loop : loops) {
    executors.push_back(loop->get_executor());
    keep_running.push_back(asio::make_work_guard(*loop));
  }
  auto blocking = std::make_unique<BlockingPool>(std::max<std::uint32_t>(config.max_blocking, 1));
  Runtime runtime(std::vector<asio::any_io_executor>(executors.begin(), executors.end()), *blocking);

  detail::HttpSettings settings;
  settings.ident = config.ident;
  settings.body_limit = config.limits.json();
  settings.keep_alive = std::chrono::seconds(config.keep_alive);
  settings.head_timeout = service.http.head_timeout;
  settings.body_timeout = service.http.body_timeout;
  settings.write_timeout = service.http.write_timeout;
  settings.linger = service.http.linger;
  settings.header_limit = service.http.header_limit;
  settings.drain_limit = service.http.drain_limit;
  std::optional<SideState> side;
  if (service.side) {
    side = SideState{service.side->name, service.side->address, service.side->port,
                     std::make_shared<ServerState>(std::move(service.side->router), settings)};
  }
  auto state = std::make_shared<ServerState>(std::move(service.router), std::move(settings), service.observer);

  // The worker threads first: a thread that cannot be started (out of memory or of
  // threads) fails the launch before anything runs on the runtime.
  std::mutex mutex;
  std::condition_variable all_idle;
  unsigned running = workers;
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (auto& loop : loops) {
      threads.emplace_back([&, loop = loop.get()] {
        loop->run();
        std::lock_guard lock(mutex);
        if (--running == 0) all_idle.notify_all();
      });
    }
  } catch (const std::exception& e) {
    keep_running.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
    for (auto& hook : service.on_stopped) hook();
    return launch_failed(fmt::format("cannot start the worker threads: {}", e.what()));
  }

  std::promise<int> outcome;
  auto status = outcome.get_future();
  asio::co_spawn(executors.front(),
                 launch_and_serve(state, config, runtime, service.startup, service.on_shutdown, service.on_drained,
                                  executors, std::move(side)),
                 [&outcome](std::exception_ptr failure, int code) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       QV_ERROR(target, "service failed: {}", e.what());
                     }
                     code = launch_failure_status;
                   }
                   outcome.set_value(code);
                 });

  auto stop_all = [&] {
    for (auto& loop : loops) loop->stop();
  };

  const int code = status.get();
  // From here a loop ends when it runs out of work.
  keep_running.clear();
  bool blocking_done = true;
  const auto leftover = std::chrono::milliseconds(500);
  if (code != 0) {
    stop_all();
  } else if (config.shutdown.force) {
    // Tasks still on the runtime get a last moment, then the runtime stops.
    auto until = Clock::now() + leftover;
    {
      std::unique_lock lock(mutex);
      all_idle.wait_until(lock, until, [&] { return running == 0; });
    }
    stop_all();
    for (auto& thread : threads) thread.join();
    threads.clear();
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    blocking_done = blocking->shutdown(std::max(rest, std::chrono::milliseconds(0)));
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (auto& hook : service.on_stopped) hook();
  if (code != 0) {
    blocking_done = blocking->shutdown(leftover);
  } else if (!config.shutdown.force) {
    blocking_done = blocking->shutdown();
  }
  if (!blocking_done) {
    // Blocking jobs still run and will hand their results to the runtime: keep it (and
    // what the jobs may reach) alive for the rest of the process.
    // Held from a global, so they stay reachable: never destroyed, not leaked.
    static auto* immortal = new std::vector<std::shared_ptr<void>>();
    for (auto& loop : loops) immortal->push_back(std::shared_ptr<asio::io_context>(std::move(loop)));
    immortal->push_back(std::shared_ptr<BlockingPool>(std::move(blocking)));
  }
  return code;
}

}  // namespace qv::web
