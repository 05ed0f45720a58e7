/*
 * Runs queued jobs on threads that are started on demand. submit queues a job, then wakes an idle
 * worker, starts another, or leaves the job for a busy one; each worker takes jobs from the front
 * until the pool is closed and the queue is empty. The mutex in State guards the queue, the counts
 * and the flags. Workers share ownership of State, so it can outlast the pool object.
 */
#include "web/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <exception>
#include <thread>
#include <vector>

namespace qv::web {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<Job> queue;
  std::vector<std::thread> threads;
  std::size_t alive = 0;
  std::size_t idle = 0;
  bool closed = false;
  bool shut_down = false;
};

namespace {

void worker(const std::shared_ptr<BlockingPool::State>& state);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads), state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job&& job) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(job));
  // A woken worker stays counted in idle until it has the mutex again, so idle is compared with
  // the whole queue: with one idle worker, a second job queued before it wakes gives 1 < 2 and
  // goes on to start a thread if the bound allows.
  if (state_->idle >= state_->queue.size()) {
    state_->work_ready.notify_one();
    return true;
  }
  if (state_->alive < max_threads_) {
    ++state_->alive;
    auto state = state_;
    try {
      state_->threads.emplace_back([state] { worker(state); });
    } catch (const std::exception&) {
      // No thread to be had (out of memory or of threads): a running one takes the job
      // later; without any, the job goes back to the caller.
      --state_->alive;
      // The lock has been held since the push, so the back of the queue is still this job.
      if (state_->alive == 0) {
        job = std::move(state_->queue.back());
        state_->queue.pop_back();
        return false;
      }
    }
  }
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

bool BlockingPool::shutdown(std::optional<std::chrono::milliseconds> budget) {
  std::vector<std::thread> threads;
  bool finished = true;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->shut_down) return true;
    state_->shut_down = true;
    state_->closed = true;
    state_->work_ready.notify_all();
    auto done = [this] { return state_->alive == 0; };
    if (budget) {
      finished = state_->all_exited.wait_for(lock, *budget, done);
    } else {
      state_->all_exited.wait(lock, done);
    }
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) {
    if (finished) {
      thread.join();
    } else {
      // Each thread holds the shared state, so it may outlive the pool safely.
      thread.detach();
    }
  }
  return finished;
}

namespace {

void worker(const std::shared_ptr<BlockingPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      // Checked only when the queue is empty, so jobs queued before the close still run.
      if (state->closed) break;
      ++state->idle;
      state->work_ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      --state->idle;
      continue;
    }
    BlockingPool::Job job = std::move(state->queue.front());
    state->queue.pop_front();
    // Unlocked while the job runs, so that other workers and submit can proceed.
    lock.unlock();
    job();
    lock.lock();
  }
  --state->alive;
  if (state->alive == 0) state->all_exited.notify_all();
}

}  // namespace
}  // namespace qv::web
