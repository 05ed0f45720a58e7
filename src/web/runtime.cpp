#include "web/runtime.hpp"

#include "web/blocking_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace qv::web {

namespace asio = boost::asio;

boost::asio::awaitable<bool> Runtime::run_blocking(std::function<void()> job) const {
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  bool accepted = true;
  BlockingPool* pool = blocking_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto target = asio::get_associated_executor(handler, executor);
        // Keeps the runtime from running out of work while the job runs.
        auto work = asio::prefer(target, asio::execution::outstanding_work.tracked);
        // The job and the flags live in the caller's frame, which stays suspended until
        // the handler is posted; nothing here touches them after that.
        BlockingPool::Job task([&job, &failure, &accepted, handler = std::move(handler), work]() mutable {
          if (accepted) {
            try {
              job();
            } catch (...) {
              failure = std::current_exception();  // rethrown to the caller below
            }
          }
          asio::post(work, std::move(handler));
        });
        if (!pool->submit(std::move(task))) {
          accepted = false;
          task();
        }
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return accepted;
}

}  // namespace qv::web
