#pragma once
// A bounded pool of threads for blocking work. Threads are started as work arrives,
// one at a time when no thread is idle, up to the bound; jobs beyond it wait in order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qv::web {

class BlockingPool {
 public:
  // A move-only unit of work.
  class Job {
   public:
    template <class F>
    explicit Job(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    // A job that throws ends the process; wrap work that may throw.
    void operator()() { impl_->run(); }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Concept> impl_;
  };

  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down as shutdown(std::nullopt) when not done before.
  ~BlockingPool();

  // Queues a job and returns true; once the pool is shut down, or when it has no thread
  // and cannot start one, returns false with `job` as it was, so the caller can still
  // dispose of it.
  bool submit(Job&& job);

  // Refuses further jobs, lets queued and running ones finish and joins the threads.
  // With a budget, threads still busy when it runs out are left to finish on their own
  // (detached); returns false in that case.
  bool shutdown(std::optional<std::chrono::milliseconds> budget = std::nullopt);

  std::size_t max_threads() const noexcept { return max_threads_; }
  // Threads started so far and still alive.
  std::size_t threads() const;

  struct State;  // opaque; shared with the threads

 private:
  std::size_t max_threads_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::web
