/*
 * Exercises a bounded thread pool and the coroutine bridge on top of it, using real threads and
 * short sleeps. Jobs are held on a shared future or a flag, so a test decides when workers become
 * free and can look at the pool in between. The last test drives an io_context on the test thread
 * and awaits pool jobs from a coroutine there, checking results, exceptions and refusal once the
 * pool is shut down.
 */
#include "web/blocking_pool.hpp"
#include "web/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace qv::web {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, StartsThreadsAsWorkArrivesUpToItsBound) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    // The gate is copied into each job, while the counters are shared by reference and so have to
    // outlive the jobs.
    ASSERT_TRUE(pool.submit(BlockingPool::Job([&, gate] {
      ++started;
      gate.wait();
      ++done;
    })));
  }
  // Waits up to 200 * 5ms, one second, for three starts. The further 20ms gives a fourth job time
  // to start if the bound were not kept.
  for (int i = 0; i < 200 && started < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 3);  // two jobs wait for a free thread
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  // Shutdown without a budget drains the queue too: the three held jobs and the two queued ones
  // make five.
  EXPECT_TRUE(pool.shutdown());
  EXPECT_EQ(done, 5);
  EXPECT_FALSE(pool.submit(BlockingPool::Job([] {})));
}

TEST(BlockingPool, ReusesIdleThreads) {
  BlockingPool pool(8);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit(BlockingPool::Job([&] { ran.set_value(); })));
    ran.get_future().wait();
    // The promise is set inside the job, so its worker may still be finishing when the wait
    // returns. The pause lets it go idle, and the limit of two threads below tolerates one late
    // return.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(pool.threads(), 2u);
}

TEST(BlockingPool, ShutdownWithABudgetLeavesStuckJobsBehind) {
  BlockingPool pool(1);
  // Shared ownership keeps the flag alive for the job's thread, which can outlast this test's
  // locals.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.submit(BlockingPool::Job([stop] {
    while (!*stop) std::this_thread::sleep_for(1ms);
  })));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.shutdown(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  *stop = true;  // the detached thread ends on its own
}

TEST(Runtime, RunBlockingResumesTheCallerWithTheJobsOutcome) {
  boost::asio::io_context io;
  BlockingPool pool(2);
  Runtime runtime({io.get_executor()}, pool);

  // The coroutine reaches its captures through this closure, so the closure is a named local that
  // lives until io.run() returns.
  auto work = [&]() -> boost::asio::awaitable<int> {
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id worker;
    bool ran = co_await runtime.run_blocking([&] { worker = std::this_thread::get_id(); });
    EXPECT_TRUE(ran);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    try {
      co_await runtime.run_blocking([] { throw std::runtime_error("job failed"); });
      ADD_FAILURE() << "the job's exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "job failed");
    }
    pool.shutdown();
    // A refused job is reported as false, not as an exception, and its body never runs.
    bool refused = !co_await runtime.run_blocking([] { ADD_FAILURE() << "ran after shutdown"; });
    co_return refused ? 1 : 0;
  };
  auto outcome = boost::asio::co_spawn(io, work(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(outcome.get(), 1);
}

}  // namespace
}  // namespace qv::web
