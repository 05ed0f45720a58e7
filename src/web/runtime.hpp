#pragma once
// What start-up steps and handlers may use of the service's runtime: its executor and
// the bounded pool for blocking work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <vector>

namespace qv::web {

class BlockingPool;

class Runtime {
 public:
  // `loops`: the executors of the workers' event loops, at least one.
  Runtime(std::vector<boost::asio::any_io_executor> loops, BlockingPool& blocking)
      : loops_(std::move(loops)), blocking_(&blocking) {}

  // The executor of the first worker's event loop, where start-up steps run. (Each worker
  // thread runs an event loop of its own; connections are spread over them.)
  const boost::asio::any_io_executor& executor() const noexcept { return loops_.front(); }
  // Every worker's event loop: a request's handler runs on the loop of its connection.
  std::span<const boost::asio::any_io_executor> loops() const noexcept { return loops_; }

  // Runs `job` on the blocking pool and resumes the caller on its own executor when it
  // is done; an exception thrown by the job is rethrown to the caller. Returns false,
  // without running the job, once the pool has been shut down. Not cancellable: the
  // caller waits for the job.
  boost::asio::awaitable<bool> run_blocking(std::function<void()> job) const;

  BlockingPool& blocking_pool() const noexcept { return *blocking_; }

 private:
  std::vector<boost::asio::any_io_executor> loops_;
  BlockingPool* blocking_;
};

}  // namespace qv::web
