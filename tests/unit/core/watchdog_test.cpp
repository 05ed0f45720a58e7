// The lazily armed deadline: fires once the deadline in force passes, not at a deadline
// that was moved later, at once for one moved earlier, never without one, and not after
// its owner is gone.

#include "core/watchdog.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

// Runs `io` for `d` and returns when the watchdog fired (relative to the start), if it did.
struct Probe {
  asio::io_context io;
  Clock::time_point start = Clock::now();
  std::optional<Clock::duration> fired;
  int calls = 0;
  Watchdog dog{io.get_executor(), [this] {
                 ++calls;
                 fired = Clock::now() - start;
               }};
  void run_for(Clock::duration d) {
    io.restart();
    io.run_for(d);
  }
  void at(Clock::duration d, std::function<void()> f) {
    auto timer = std::make_shared<asio::steady_timer>(io, start + d);
    timer->async_wait([timer, f = std::move(f)](const boost::system::error_code&) { f(); });
  }
};

TEST(Watchdog, FiresAtTheDeadlineInForce) {
  struct Case {
    const char* name;
    std::function<void(Probe&)> plan;
    std::optional<Clock::duration> earliest, latest;  // nullopt: must not fire
  } cases[] = {
      {"plain", [](Probe& p) { p.dog.set(p.start + 100ms); }, 100ms, 500ms},
      {"moved later", [](Probe& p) {
         p.dog.set(p.start + 100ms);
         p.at(50ms, [&p] { p.dog.set(p.start + 300ms); });
       }, 300ms, 700ms},
      {"moved earlier", [](Probe& p) {
         p.dog.set(p.start + 400ms);
         p.at(50ms, [&p] { p.dog.set(p.start + 100ms); });
       }, 100ms, 500ms},
      {"cleared", [](Probe& p) {
         p.dog.set(p.start + 100ms);
         p.at(50ms, [&p] { p.dog.clear(); });
       }, std::nullopt, std::nullopt},
      {"cleared, then set again", [](Probe& p) {
         p.dog.set(p.start + 100ms);
         p.at(50ms, [&p] { p.dog.clear(); });
         p.at(150ms, [&p] { p.dog.set(p.start + 250ms); });
       }, 250ms, 650ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    c.plan(p);
    p.run_for(1000ms);
    if (!c.earliest) {
      EXPECT_EQ(p.calls, 0);
      EXPECT_FALSE(p.dog.expired());
      continue;
    }
    ASSERT_EQ(p.calls, 1);
    EXPECT_TRUE(p.dog.expired());
    EXPECT_GE(*p.fired, *c.earliest);
    EXPECT_LT(*p.fired, *c.latest);
  }
}

TEST(Watchdog, DestroyedWhileArmed) {
  asio::io_context io;
  int calls = 0;
  auto dog = std::make_unique<Watchdog>(io.get_executor(), [&calls] { ++calls; });
  dog->set_after(20ms);
  dog.reset();
  io.run_for(100ms);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qv
