#pragma once
// A deadline watched on one event loop. Its owner moves the deadline as often as it
// likes (each phase of an HTTP connection, each database call); once the deadline in
// force passes, `on_expiry` runs once, on the loop.
//
// One timer underneath, armed lazily: moving the deadline later costs nothing (the timer
// fires at the earlier time and re-arms itself for the deadline then in force), moving it
// earlier re-arms the timer, and with no deadline the timer lapses when it fires. So a
// busy owner touches the timer about once per timeout, not once per step.
//
// Everything runs on the executor's thread. The watchdog may be destroyed at any time;
// a timer wait still pending then finds nothing to do.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The deadline in force from now on (Clock::time_point::max(): none).
  void set(Clock::time_point deadline);
  void set_after(Clock::duration timeout) { set(Clock::now() + timeout); }
  void clear() { set(Clock::time_point::max()); }

  Clock::time_point deadline() const noexcept;
  // The deadline in force has passed and on_expiry has run.
  bool expired() const noexcept;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state, Clock::time_point at);
  std::shared_ptr<State> state_;
};

}  // namespace qv
