#pragma once
// The waiting change feed: agents whose listing came back empty wait here, holding no
// database connection, until an action for them exists, their wait ends, the client
// goes away, or the service shuts down.
//
// How the feed learns of new actions: one listening connection per service copy (outside
// the pools, on the first event loop) LISTENs to the channel on which every transaction
// that adds actions notifies at its commit. It reconnects by itself with a growing pause,
// and after every (re)connection treats every waiter as possibly behind: notifications
// sent while it was away are lost, so all waiters are listed again. While no request
// waits and notifications keep coming, it reads them in bulk every `idle_read` rather
// than each as it comes.
//
// How waiters are woken: each event loop has its own registry of the waiters of its
// requests and lists them with its own pool. A notification moves every registry's
// generation on and wakes each registry that has waiters, with at most one wake queued
// per loop however many notifications come before it runs (a loop without waiters is
// not woken at all: its next waiter finds the generation moved on since its ticket);
// each woken registry gathers further notifications for a short window, then lists all
// its waiters in one call per `batch_limit` agents (list_changes_for_agents: exactly each
// agent's own listing) and answers those with something due; the others keep waiting.
// Notifications that come in while a listing runs make one more listing after it. Cost
// per notification: per event loop with waiters, ceil(waiters / batch_limit) statements
// (one round trip each), reading a few index entries per waiter and returning one row
// per (waiter, action due).
//
// A request uses it in this order:
//   auto ticket = feed.ticket(executor);              // before its own listing begins
//   ... register and list in one transaction; empty: release the connection ...
//   feed::Waiter waiter(feed, ticket, agent, deadline);
//   client-gone hook -> waiter.cancel();
//   auto outcome = co_await waiter.wait();
// A notification that arrives between the ticket and the waiter's registration may
// concern what the request's own listing did not see: the registry then lists it again.
//
// Returning agents: a woken agent comes back at once (it confirms what it got and waits
// again), so one wake of N waiters brings N requests within milliseconds. Instead of a
// transaction each, a loop gathers the waiting requests that reach it within
// `return_window` (or until `return_limit` of them) and does them all in one statement
// (list_changes_for_returning_agents: each one exactly as its own transaction would).
// list_returning() hands each request its listing and the ticket taken before the
// batch's listing began. When the batch fails (no connection, an error, a deadlock), its
// requests are not failed: each is told to list on its own, on the one-agent path.
//   auto returned = co_await feed.list_returning(executor, request);
//   if (!returned.listed) ... ticket, own transaction, as above ...
//   else if empty: feed::Waiter waiter(feed, returned.ticket, returned.listed->agent, ...);
//
// The feed's statements (listings of waiters, gathered statements) hold at most all but
// `spare_connections` of their loop's pool at once, and wait their turn first come, first
// served. The connections left are the other requests', ban reports first.

#include "database/action.hpp"
#include "pg/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::feed {

using Clock = std::chrono::steady_clock;

// Log target of the feed's records.
inline constexpr std::string_view log_target = "quorvane_server::feed";

struct FeedOptions {
  std::string url;                                     // the listening connection's database
  std::chrono::milliseconds connect_timeout{5'000};    // per attempt
  std::chrono::milliseconds gather{10};                // window that gathers notifications
  std::size_t batch_limit = 5'000;                     // agents per listing call
  std::chrono::milliseconds retry{1'000};              // after a failed listing
  std::chrono::milliseconds reconnect_first{100};      // pause after a lost connection,
  std::chrono::milliseconds reconnect_max{5'000};      // doubling up to this
  std::chrono::milliseconds ping{30'000};              // a quiet listener checks its connection
  // While no request waits and notifications keep coming, they are read in bulk this
  // often (zero: each as it comes); a request whose own listing missed one is then woken
  // at most this much later.
  std::chrono::milliseconds idle_read{20};
  // Waiting requests gathered into one statement: for this long after the first of a
  // batch (zero: each request lists on its own), or until this many are there.
  std::chrono::milliseconds return_window{0};
  std::size_t return_limit = 500;
  // Connections of each loop's pool the feed leaves to the other requests (ban reports
  // first): its listings and gathered statements hold at most the rest at once (at least
  // one), so a report never waits for a connection behind the feed's statements.
  std::size_t spare_connections = 1;
};

// What the feed did, summed over its life (for metrics and tests; read on any thread).
struct FeedCounters {
  std::uint64_t notifications = 0;  // received by the listener
  std::uint64_t connects = 0;       // listening connections made (1 + reconnections)
  std::uint64_t listings = 0;       // batched listing calls
  std::uint64_t listed_agents = 0;  // agents in those calls
  std::uint64_t woken = 0;          // waiters answered with actions
  std::uint64_t waiters = 0;        // waiting now
  std::uint64_t return_batches = 0;   // statements that did gathered waiting requests
  std::uint64_t returned = 0;         // requests done in them
  std::uint64_t returns_alone = 0;    // gathered requests told to list on their own
  std::uint64_t hub_wakes = 0;        // loops woken by the listener (at most one queued per loop)
  bool listening = false;           // the listening connection is up
};

class Waiter;
namespace detail {
class Hub;
class Listener;
struct Shared;
}  // namespace detail

// Taken before a request's own listing: which notifications its listing may have missed.
struct Ticket {
  std::uint64_t generation = 0;
};

// A gathered waiting request's listing.
struct Returned {
  Ticket ticket;                             // taken before the batch's listing began
  std::optional<db::AgentChanges> listed;    // none: not done; the request lists on its own
};

class Feed {
 public:
  // One registry per loop (each request waits on its own loop's); the listening
  // connection lives on loops[0]. `pools` gives each loop's listing its connection. No
  // I/O here.
  Feed(std::span<const boost::asio::any_io_executor> loops, std::shared_ptr<pg::PoolSet> pools,
       FeedOptions options);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Starts the listening connection (it connects in the background).
  void start();
  // The shutdown: the listener stops, every waiter is answered (WaitEnd::shutdown) at
  // once, later waiters end at once. Returns when every loop has done so.
  boost::asio::awaitable<void> shut_down();
  // After the loops have stopped: drops what is left.
  void stopped();

  // Taken on the request's loop (`executor`, one of the feed's loops).
  Ticket ticket(const boost::asio::any_io_executor& executor) const;

  // Whether waiting requests are gathered (list_returning) rather than listed one by one.
  bool gathers_returns() const;
  // Registers the request's agent, records its confirmations and lists, together with the
  // other waiting requests of this loop (`executor`) within the window.
  boost::asio::awaitable<Returned> list_returning(const boost::asio::any_io_executor& executor,
                                                  db::ReturningAgent request);

  FeedCounters counters() const;
  const FeedOptions& options() const;

 private:
  friend class Waiter;
  detail::Hub& hub_here(const boost::asio::any_io_executor& executor) const;
  const boost::asio::any_io_executor& listener_loop() const;
  std::shared_ptr<detail::Shared> shared_;
  std::vector<std::shared_ptr<detail::Hub>> hubs_;
  std::shared_ptr<detail::Listener> listener_;
};

enum class WaitEnd {
  actions,    // something is due: `actions`
  deadline,   // the wait ran out
  shutdown,   // the service is shutting down
  cancelled,  // cancel(): the client went away
};

struct WaitOutcome {
  WaitEnd end = WaitEnd::deadline;
  std::vector<db::Action> actions;
};

// One waiting request, living in the request's frame, on its loop.
class Waiter {
 public:
  Waiter(Feed& feed, Ticket ticket, std::int64_t agent, Clock::time_point deadline,
         const boost::asio::any_io_executor& executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  boost::asio::awaitable<WaitOutcome> wait();
  // Ends the wait with WaitEnd::cancelled (unless it has already ended). On its loop.
  void cancel();

  std::int64_t agent() const noexcept { return agent_; }

 private:
  friend class detail::Hub;
  void end(WaitEnd how, std::vector<db::Action> actions = {});

  std::shared_ptr<detail::Hub> hub_;
  std::int64_t agent_;
  boost::asio::steady_timer timer_;
  std::unordered_multimap<std::int64_t, Waiter*>::iterator entry_;
  std::uint64_t listings_before_ = 0;  // the hub's listings begun before this waiter came
  bool registered_ = false;
  bool ended_ = false;
  WaitOutcome outcome_;
};

}  // namespace qv::feed
