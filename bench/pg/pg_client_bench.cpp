// Drives the request-shaped transaction through the pools for a fixed time:
//   BEGIN; select bench_register(6 typed params); select * from bench_ban(7 typed params); COMMIT
// with N connections and N tasks spread over THREADS event loops (one pool each, as the
// service runs), and prints the transactions per second.
//
//   pg_client_bench URL CONNECTIONS SECONDS [THREADS]

#include "pg/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace qv;
using namespace std::chrono_literals;

namespace {

// Sums user and system time of the whole process, so every loop thread counts but the database
// server does not. Seconds and microseconds are added separately: 1 s + 2 s and 300000 us + 400000
// us give 3.7. Only the difference between two calls is used.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Shared by all loop threads. Workers count results only while measuring is set, and leave their
// loop once stopping is set.
std::atomic<bool> measuring{false}, stopping{false};
std::atomic<std::uint64_t> done{0}, failed{0};
// Written by a single worker, the one whose exchange on have_error returns false. main reads it
// after joining the threads, so the string needs no lock.
std::string first_error;
std::atomic<bool> have_error{false};

IpNetwork network() {
  IpNetwork n;
  n.family = IpNetwork::Family::v4;
  n.bytes = {198, 51, 100, 0};
  n.prefix = 24;
  return n;
}

// Runs one transaction after another until stopping is set. The flag is tested only between
// transactions, so one already begun runs to its commit or its error. Each stage stores its error
// text and falls through to the shared accounting at the bottom.
asio::awaitable<void> worker(pg::PoolSet& pool, std::atomic<int>& running) {
  const std::string dn = "CN=agent";  // as the pgbench side sends
  const IpNetwork net = network();
  while (!stopping) {
    auto conn = co_await pool.acquire();
    bool ok = false;
    std::string error;
    if (conn) {
      auto tx = (*conn)->begin();
      auto now = std::chrono::system_clock::now();
      auto agent = co_await tx->query("select bench_register($1, $2, $3, $4, $5, $6) as id", dn, "192.0.2.1", now,
                                      std::int32_t(1), std::int32_t(4), std::int32_t(0));
      // Both arms give a result of the same type, so the single test below covers a failed query
      // and a failed column read. The id is then the fifth parameter of the second query.
      auto agent_id = agent ? agent->first().value().get<std::int64_t>("id") : pg::result<std::int64_t>(agent.error());
      if (agent_id) {
        auto row = co_await tx->query_first("select * from bench_ban($1, $2, $3, $4, $5, $6, $7)", net, "sshd", now,
                                            std::optional<pg::Timestamp>(), *agent_id, "192.0.2.1",
                                            std::optional<std::string>());
        auto value = row ? row->first().value().get<std::int64_t>(0) : pg::result<std::int64_t>(row.error());
        if (value) {
          auto c = co_await tx->commit();
          ok = bool(c);
          if (!c) error = c.error().text();
        } else {
          error = value.error().text();
        }
      } else {
        error = agent_id.error().text();
      }
    } else {
      error = conn.error().text();
    }
    // A transaction belongs to the window it ends in: one begun during warm-up counts if it
    // finishes while measuring is set, and one finishing later is dropped.
    if (measuring) ++(ok ? done : failed);
    if (!ok && !have_error.exchange(true)) first_error = error;
  }
  // Must stay the last statement: running lives in the frame of the coroutine that waits for it to
  // reach zero, and may be gone right afterwards.
  --running;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} URL CONNECTIONS SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int connections = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  // atoi and atof turn text such as "abc" into 0, which the lower bounds reject.
  if (connections < 1 || connections > 1000 || seconds <= 0 || seconds > 600 || threads < 1 || threads > 64) {
    fmt::print(stderr, "out-of-range arguments\n");
    return 2;
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < threads; ++i) {
    // The hint 1 tells asio that a single thread runs this context, which holds because each loop
    // gets exactly one thread below.
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
  }
  pg::PoolOptions o;
  o.url = url;
  o.min_connections = o.max_connections = std::uint32_t(connections);
  o.connect_timeout = 10s;
  pg::PoolSet pools(executors, o);
  double tps = 0, cpu_us = 0;
  bool started = false;
  std::atomic<bool> finished{false};
  // The coroutine is only queued here; it starts when the thread of loop 0 runs. Its captures
  // refer to locals of main, which outlive it because main joins the threads before returning.
  asio::co_spawn(
      *loops[0],
      [&]() -> asio::awaitable<void> {
        auto s = co_await pools.start();
        if (!s) {
          fmt::print(stderr, "pool start failed: {}\n", s.error().text());
          // Without this the loop threads would spin forever and main would never get past the
          // joins.
          finished = true;
          co_return;
        }
        started = true;
        std::atomic<int> running{connections};
        for (int i = 0; i < connections; ++i) {
          // Deals workers out in turn: with 5 connections and 2 threads, loop 0 gets workers 0, 2
          // and 4, and loop 1 gets 1 and 3.
          asio::co_spawn(*loops[std::size_t(i % threads)], worker(pools, running), asio::detached);
        }
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(500ms);  // warm-up: statements prepared, caches filled
        co_await t.async_wait(asio::use_awaitable);
        auto start = std::chrono::steady_clock::now();
        double cpu_start = cpu_seconds();
        measuring = true;
        t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        co_await t.async_wait(asio::use_awaitable);
        measuring = false;
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tps = double(done) / elapsed;
        // Client CPU per successful transaction: 2.5 CPU seconds over 50000 transactions is 50 us.
        // The test avoids dividing by zero when nothing succeeded.
        cpu_us = done > 0 ? (cpu_seconds() - cpu_start) * 1e6 / double(done) : 0;
        stopping = true;
        // Waits for the workers to finish their last transaction before the pools they use are
        // closed.
        while (running > 0) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await pools.close();
        finished = true;
      },
      asio::detached);
  std::vector<std::thread> loop_threads;
  for (auto& loop : loops) {
    loop_threads.emplace_back([&finished, io = loop.get()] {
      // Keeps an idle loop alive. Without it, a loop with no handlers yet would count as stopped,
      // and later run_for calls would return at once. The 50 ms slices let the thread notice
      // finished.
      auto work = asio::make_work_guard(*io);
      while (!finished) io->run_for(50ms);
      io->poll();
    });
  }
  for (auto& t : loop_threads) t.join();
  if (!started) return 1;
  // One failure in the measured window withholds the figures and makes the exit status 1.
  if (failed > 0) {
    fmt::print(stderr, "{} transactions failed; first error: {}\n", failed.load(), first_error);
    return 1;
  }
  fmt::print("tps = {:.1f}\ncpu_us_per_tx = {:.1f}\n", tps, cpu_us);
  return 0;
}
