#include "core/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>

namespace qv {

namespace asio = boost::asio;

// Shared with the pending timer wait, so that a wait completing after the watchdog is
// gone touches only this.
struct Watchdog::State {
  State(const asio::any_io_executor& ex, std::function<void()> f) : timer(ex), on_expiry(std::move(f)) {}
  asio::steady_timer timer;
  std::function<void()> on_expiry;  // emptied when the watchdog goes away
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the pending wait ends; max(): none
  std::uint64_t generation = 0;                        // of the pending wait
  bool expired = false;
};

Watchdog::Watchdog(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

Watchdog::~Watchdog() {
  state_->on_expiry = nullptr;
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
}

void Watchdog::set(Clock::time_point deadline) {
  State& s = *state_;
  s.deadline = deadline;
  s.expired = false;
  if (deadline < s.armed) arm(state_, deadline);
}

Watchdog::Clock::time_point Watchdog::deadline() const noexcept { return state_->deadline; }
bool Watchdog::expired() const noexcept { return state_->expired; }

void Watchdog::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  State& s = *state;
  s.armed = at;
  const std::uint64_t generation = ++s.generation;
  s.timer.expires_at(at);  // a wait armed before completes as cancelled, or finds itself stale
  s.timer.async_wait([state, generation](const boost::system::error_code&) {
    State& s = *state;
    if (generation != s.generation) return;  // re-armed since
    s.armed = Clock::time_point::max();
    if (s.deadline == Clock::time_point::max() || !s.on_expiry) return;  // lapse
    if (Clock::now() < s.deadline) {
      arm(state, s.deadline);  // moved later since this wait was armed
      return;
    }
    s.expired = true;
    s.on_expiry();
  });
}

}  // namespace qv
