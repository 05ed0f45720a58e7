#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "feed/feed.hpp"

#include "core/utf8.hpp"
#include "log/log.hpp"
#include "pg/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qv::feed {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Ends a spawned task quietly: a cancelled wait at shutdown is how it is meant to end.
struct Quietly {
  void operator()(std::exception_ptr) const noexcept {}
};

// Text the batch statement can carry as it is: valid UTF-8 without control characters.
// Anything else is left to the request's own statement, which reports it as it always has.
bool plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

namespace detail {

struct Shared {
  FeedOptions options;
  std::shared_ptr<pg::PoolSet> pools;
  std::atomic<std::uint64_t> notifications{0}, connects{0}, listings{0}, listed_agents{0}, woken{0}, waiters{0};
  std::atomic<std::uint64_t> return_batches{0}, returned{0}, returns_alone{0};
  std::atomic<std::uint64_t> hub_wakes{0};
  std::atomic<bool> listening{false};
};

// The waiters of one event loop, and the listings that wake them. Touched only on its loop.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // `connections`: the feed's share of this loop's pool (statements at once).
  Hub(asio::any_io_executor executor, std::shared_ptr<Shared> shared, std::size_t connections)
      : executor_(std::move(executor)), shared_(std::move(shared)), gather_(executor_), turns_(connections) {}

  const asio::any_io_executor& executor() const { return executor_; }
  std::uint64_t generation() const { return generation_.load(); }
  bool has_waiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  void add(Waiter& w, Ticket ticket) {
    if (closed_) {
      w.end(WaitEnd::shutdown);
      return;
    }
    w.entry_ = waiters_.emplace(w.agent_, &w);
    w.registered_ = true;
    w.listings_before_ = listings_started_;
    shared_->waiters.fetch_add(1, std::memory_order_relaxed);
    // Counted before the generation is read, and notify() reads the count after it moved
    // the generation on: of a notification and a registration at once, at least one sees
    // the other, so either the listener wakes this loop or the check below does.
    waiting_.fetch_add(1);
    // Actions committed since the ticket may be missing from the request's own listing.
    if (ticket.generation != generation_.load()) wake();
  }

  void remove(Waiter& w) {
    if (!w.registered_) return;
    waiters_.erase(w.entry_);
    w.registered_ = false;
    waiting_.fetch_sub(1);
    shared_->waiters.fetch_sub(1, std::memory_order_relaxed);
  }

  // From the listener, on its own loop: something may be due for any waiter of this loop.
  // The generation moves on at once, so a request between its ticket and its waiter sees
  // it when it registers. The loop itself is woken only when it has waiters, and only
  // once for all the notifications read until it runs the wake: each wake posted to
  // another loop takes that loop's queue lock and wakes its thread.
  static void notify(const std::shared_ptr<Hub>& hub) {
    hub->generation_.fetch_add(1);
    if (hub->waiting_.load() == 0) return;
    if (hub->wake_posted_.exchange(true)) return;  // the wake still queued covers this one
    hub->shared_->hub_wakes.fetch_add(1, std::memory_order_relaxed);
    asio::post(hub->executor_, [hub] {
      // Cleared before the wake: a notification read from now on posts a wake of its own.
      hub->wake_posted_.store(false);
      hub->wake();
    });
  }

  void wake() {
    if (closed_) return;
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
    asio::co_spawn(executor_, run(shared_from_this()), Quietly{});
  }

  void close() {
    closed_ = true;
    gather_.cancel();
    // Statements waiting for their turn go on, to find the pool closed.
    while (!waiting_turns_.empty()) {
      ++in_turn_;
      waiting_turns_.front()->cancel();
      waiting_turns_.pop_front();
    }
    while (!waiters_.empty()) waiters_.begin()->second->end(WaitEnd::shutdown);
  }

  // A gathered waiting request, shared by the request and its batch.
  struct Return {
    Return(db::ReturningAgent r, const asio::any_io_executor& ex) : request(std::move(r)), done(ex) {
      done.expires_at(Clock::time_point::max());
    }
    db::ReturningAgent request;
    Returned result;
    asio::steady_timer done;  // cancelled when `finished`
    bool finished = false;
  };

  void add_return(const std::shared_ptr<Return>& r) {
    if (!open_) {
      open_ = std::make_shared<Batch>(executor_);
      open_->window.expires_after(shared_->options.return_window);
      asio::co_spawn(executor_, run_batch(shared_from_this(), open_), Quietly{});
    }
    open_->returns.push_back(r);
    if (open_->returns.size() >= std::max<std::size_t>(shared_->options.return_limit, 1)) {
      open_->window.cancel();
      open_.reset();  // full: it goes now, the next request opens another
    }
  }

 private:
  // One of the feed's statements holding its turn; gives it to the next when it ends.
  class Turn {
   public:
    explicit Turn(Hub& hub) : hub_(&hub) {}
    Turn(Turn&& other) noexcept : hub_(std::exchange(other.hub_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (hub_) hub_->end_turn();
    }

   private:
    Hub* hub_;
  };

  // Waits until fewer than the feed's share of statements run on this loop.
  asio::awaitable<Turn> take_turn() {
    if (in_turn_ < turns_ && waiting_turns_.empty()) {
      ++in_turn_;
    } else {
      auto turn = std::make_shared<asio::steady_timer>(executor_, Clock::time_point::max());
      waiting_turns_.push_back(turn);
      co_await turn->async_wait(use_tuple);  // handed on by end_turn(), or the shutdown
    }
    co_return Turn(*this);
  }

  void end_turn() {
    if (waiting_turns_.empty()) {
      --in_turn_;
      return;
    }
    waiting_turns_.front()->cancel();  // the turn passes on: in_turn_ stays
    waiting_turns_.pop_front();
  }

  asio::awaitable<void> run(std::shared_ptr<Hub> self) {
    (void)self;  // keeps the hub for the task's life
    bool failed = false;
    do {
      again_ = false;
      gather_.expires_after(failed ? shared_->options.retry : shared_->options.gather);
      co_await gather_.async_wait(use_tuple);
      if (closed_) break;
      failed = !co_await list_all();
      if (failed) again_ = true;
    } while (again_ && !closed_);
    running_ = false;
  }

  // One listing of every waiter; false when it failed (the waiters keep waiting).
  asio::awaitable<bool> list_all() {
    if (waiters_.empty()) co_return true;
    std::vector<std::int64_t> agents;
    agents.reserve(waiters_.size());
    for (const auto& [agent, w] : waiters_) {
      if (agents.empty() || agents.back() != agent) agents.push_back(agent);
    }
    std::sort(agents.begin(), agents.end());
    agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
    const std::size_t limit = std::max<std::size_t>(shared_->options.batch_limit, 1);
    for (std::size_t at = 0; at < agents.size(); at += limit) {
      std::vector<std::int64_t> part(agents.begin() + static_cast<std::ptrdiff_t>(at),
                                     agents.begin() + static_cast<std::ptrdiff_t>(std::min(agents.size(), at + limit)));
      auto turn = co_await take_turn();
      if (closed_) co_return true;
      auto conn = co_await shared_->pools->acquire();
      if (closed_) co_return true;
      if (!conn) {
        report_failure(conn.error().text());
        co_return false;
      }
      const std::uint64_t listing = ++listings_started_;
      auto listed = co_await db::list_changes_for_agents(**conn, part);
      conn->release();
      if (closed_) co_return true;
      shared_->listings.fetch_add(1, std::memory_order_relaxed);
      shared_->listed_agents.fetch_add(part.size(), std::memory_order_relaxed);
      if (!listed) {
        report_failure(listed.error().text());
        co_return false;
      }
      for (auto& changes : *listed) deliver(changes, listing);
    }
    if (failing_) {
      QV_WARN(log_target, "listing waiting agents works again");
      failing_ = false;
    }
    co_return true;
  }

  // To the agent's waiters that were already waiting when `listing` began. One that came
  // later listed by itself after that listing began: what the batch found for it may
  // since have been sent and confirmed, and anything newer brings a notification.
  void deliver(db::AgentChanges& changes, std::uint64_t listing) {
    auto [first, last] = waiters_.equal_range(changes.agent);
    std::vector<Waiter*> due;
    for (auto it = first; it != last; ++it) {
      if (it->second->listings_before_ < listing) due.push_back(it->second);
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
      // Two requests of one agent waiting at once: each gets the list.
      due[i]->end(WaitEnd::actions, i + 1 == due.size() ? std::move(changes.actions) : changes.actions);
      shared_->woken.fetch_add(1, std::memory_order_relaxed);
    }
  }

  struct Batch {
    explicit Batch(const asio::any_io_executor& ex) : window(ex) {}
    std::vector<std::shared_ptr<Return>> returns;
    asio::steady_timer window;
  };

  // Waits out the batch's window (unless it filled up first), then does its requests in
  // one statement. Several batches of a loop may run at once, each on its own connection.
  asio::awaitable<void> run_batch(std::shared_ptr<Hub> self, std::shared_ptr<Batch> batch) {
    (void)self;
    if (open_ == batch) co_await batch->window.async_wait(use_tuple);
    if (open_ == batch) open_.reset();
    auto turn = co_await take_turn();
    // Before the listing begins: a notification after this may concern what it missed.
    const Ticket ticket{generation_.load()};
    std::vector<db::ReturningAgent> requests;
    requests.reserve(batch->returns.size());
    for (auto& r : batch->returns) requests.push_back(std::move(r->request));
    std::string failure;
    auto conn = co_await shared_->pools->acquire();
    if (conn) {
      auto listed = co_await db::list_changes_for_returning_agents(**conn, requests);
      conn->release();
      if (listed && listed->size() == batch->returns.size()) {
        for (std::size_t i = 0; i < listed->size(); ++i) {
          batch->returns[i]->result = Returned{ticket, std::move((*listed)[i])};
        }
      } else {
        failure = listed ? "one result per request expected" : listed.error().text();
      }
    } else {
      failure = conn.error().text();
    }
    shared_->return_batches.fetch_add(1, std::memory_order_relaxed);
    shared_->returned.fetch_add(batch->returns.size(), std::memory_order_relaxed);
    if (!failure.empty()) {
      shared_->returns_alone.fetch_add(batch->returns.size(), std::memory_order_relaxed);
      // Once per run of failures; the requests go on one by one.
      if (!returns_failing_) {
        QV_WARN(log_target, "cannot list {} waiting requests together: {}; each lists on its own",
                batch->returns.size(), failure);
      }
      returns_failing_ = true;
    } else if (returns_failing_) {
      QV_WARN(log_target, "listing waiting requests together works again");
      returns_failing_ = false;
    }
    for (auto& r : batch->returns) {
      r->finished = true;
      r->done.cancel();
    }
  }

  void report_failure(const std::string& text) {
    // Once per run of failures: the waiters keep waiting, and their deadlines still end them.
    if (!failing_) QV_ERROR(log_target, "cannot list waiting agents: {}; trying again", text);
    failing_ = true;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  asio::steady_timer gather_;
  std::unordered_multimap<std::int64_t, Waiter*> waiters_;
  // Written by the listener's loop as well (notify()); everything else is this loop's own.
  std::atomic<std::uint64_t> generation_{0};  // notifications read for this loop
  std::atomic<std::size_t> waiting_{0};       // waiters_.size()
  std::atomic<bool> wake_posted_{false};      // a wake from the listener is queued
  std::uint64_t listings_started_ = 0;  // batched listing calls begun on this loop
  bool running_ = false;
  bool again_ = false;
  bool closed_ = false;
  bool failing_ = false;
  std::shared_ptr<Batch> open_;  // gathering waiting requests
  bool returns_failing_ = false;
  std::size_t turns_;            // the feed's statements that may run at once on this loop
  std::size_t in_turn_ = 0;      // running (or handed their turn)
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_turns_;
};

// The listening connection, on the first loop.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor executor, std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<Hub>> hubs)
      : executor_(std::move(executor)), shared_(std::move(shared)), hubs_(std::move(hubs)) {}

  void start() {
    asio::co_spawn(executor_, run(shared_from_this()), asio::bind_cancellation_slot(stop_.slot(), Quietly{}));
  }
  // On the listener's loop.
  void stop() {
    stopped_ = true;
    stop_.emit(asio::cancellation_type::terminal);
  }

 private:
  asio::awaitable<void> run(std::shared_ptr<Listener> self) {
    (void)self;
    const FeedOptions& o = shared_->options;
    auto pause = o.reconnect_first;
    bool lost = false;  // reported the loss, not yet back
    asio::steady_timer timer(executor_);
    while (!stopped_) {
      std::string why;
      auto conn = co_await pg::Connection::open(o.url, Clock::now() + o.connect_timeout);
      if (stopped_) break;
      if (conn) {
        (*conn)->set_query_timeout(o.connect_timeout);
        auto listening = co_await (*conn)->query(db::listen_actions_sql);
        if (stopped_) break;
        if (listening) {
          shared_->connects.fetch_add(1, std::memory_order_relaxed);
          shared_->listening.store(true);
          if (lost) QV_WARN(log_target, "listening for new actions again; every waiting agent is listed again");
          lost = false;
          pause = o.reconnect_first;
          // Whatever was notified while no one listened is found by listing everyone.
          notify_hubs();
          why = co_await listen(**conn);
          shared_->listening.store(false);
          if (stopped_) break;
        } else {
          why = listening.error().text();
        }
      } else {
        why = conn.error().text();
      }
      if (!lost) {
        QV_ERROR(log_target, "lost the connection that listens for new actions: {}; waiting agents are woken by "
                             "their deadlines until it is back", why);
        lost = true;
      }
      timer.expires_after(pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min(pause * 2, o.reconnect_max);
    }
    shared_->listening.store(false);
  }

  // Until the connection fails: the reason.
  //
  // While no request of any loop waits, a notification only moves the generations on,
  // which a request reads when it registers its waiter. When they come closer together
  // than `idle_read`, they are read in bulk every `idle_read` for as long as they keep
  // coming, instead of each as it comes (a wake of this loop, a new wait on the socket and
  // a read each, with every ban reported); a quiet connection, or one with a notification
  // now and then, is waited on as before. A request whose own listing missed an action
  // committed meanwhile is woken at the next read, at most `idle_read` later; while it
  // waits, notifications are read as they come.
  asio::awaitable<std::string> listen(pg::Connection& conn) {
    const FeedOptions& o = shared_->options;
    asio::steady_timer pause(executor_);
    auto heard = Clock::now();  // the server last sent something, or answered the check
    // Notifications keep coming: the last one read came within `idle_read` of the one
    // before, or the last read after a pause found some.
    bool streaming = false;
    for (;;) {
      pg::result<std::vector<pg::Notification>> got = std::vector<pg::Notification>{};
      if (streaming && o.idle_read.count() > 0 && !anyone_waits()) {
        pause.expires_after(o.idle_read);
        co_await pause.async_wait(use_tuple);
        if (stopped_) co_return "stopped";
        got = conn.notifications_now();
        if (got && got->empty()) {
          streaming = false;  // quiet again: wait on the connection
          continue;
        }
      } else {
        got = co_await conn.notifications(heard + o.ping);
        if (stopped_) co_return "stopped";
        // A lone notification now and then is read as it comes: a pause after it would
        // cost a timer and an empty read.
        if (got && !got->empty()) streaming = Clock::now() - heard < o.idle_read;
      }
      if (!got) co_return got.error().text();
      if (got->empty()) {
        // Quiet for a while: make sure the server is still there.
        auto alive = co_await conn.query("select 1");
        if (!alive) co_return alive.error().text();
        heard = Clock::now();
        continue;
      }
      heard = Clock::now();
      shared_->notifications.fetch_add(got->size(), std::memory_order_relaxed);
      notify_hubs();
    }
  }

  bool anyone_waits() const {
    return std::any_of(hubs_.begin(), hubs_.end(), [](const auto& hub) { return hub->has_waiters(); });
  }

  void notify_hubs() {
    for (const auto& hub : hubs_) Hub::notify(hub);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Hub>> hubs_;
  asio::cancellation_signal stop_;
  bool stopped_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------

Feed::Feed(std::span<const asio::any_io_executor> loops, std::shared_ptr<pg::PoolSet> pools, FeedOptions options)
    : shared_(std::make_shared<detail::Shared>()) {
  if (loops.empty()) throw std::invalid_argument("a feed needs at least one event loop");
  shared_->options = std::move(options);
  shared_->pools = std::move(pools);
  for (const auto& loop : loops) {
    // The feed's share of the loop's pool: all but the spare connections, at least one.
    std::size_t share = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; shared_->pools && i < shared_->pools->size(); ++i) {
      auto& pool = shared_->pools->pool(i);
      if (context_of(pool.executor()) != context_of(loop)) continue;
      const std::size_t size = pool.options().max_connections;
      share = size > shared_->options.spare_connections ? size - shared_->options.spare_connections : 1;
    }
    hubs_.push_back(std::make_shared<detail::Hub>(loop, shared_, share));
  }
  listener_ = std::make_shared<detail::Listener>(loops.front(), shared_, hubs_);
}

Feed::~Feed() = default;

void Feed::start() {
  asio::post(listener_loop(), [l = listener_] { l->start(); });
}

const asio::any_io_executor& Feed::listener_loop() const { return hubs_.front()->executor(); }

// Each task is named before it is awaited: g++ 12 destroys a lambda written inside a
// co_await expression twice, and with it the listener's or hub's shared_ptr it holds,
// which then freed the hubs and the listener while the feed still held them.
asio::awaitable<void> Feed::shut_down() {
  auto stop_listener = [l = listener_]() -> asio::awaitable<void> {
    l->stop();
    co_return;
  };
  co_await asio::co_spawn(listener_loop(), std::move(stop_listener), asio::use_awaitable);
  for (auto& hub : hubs_) {
    auto close_hub = [hub]() -> asio::awaitable<void> {
      hub->close();
      co_return;
    };
    co_await asio::co_spawn(hub->executor(), std::move(close_hub), asio::use_awaitable);
  }
}

void Feed::stopped() {
  hubs_.clear();
  listener_.reset();
}

detail::Hub& Feed::hub_here(const asio::any_io_executor& executor) const {
  const auto* here = context_of(executor);
  for (const auto& hub : hubs_) {
    if (context_of(hub->executor()) == here) return *hub;
  }
  throw std::logic_error("the change feed used from a task on none of its event loops");
}

Ticket Feed::ticket(const asio::any_io_executor& executor) const {
  return Ticket{hub_here(executor).generation()};
}

bool Feed::gathers_returns() const { return shared_->options.return_window.count() > 0; }

asio::awaitable<Returned> Feed::list_returning(const asio::any_io_executor& executor, db::ReturningAgent request) {
  auto hub = hub_here(executor).shared_from_this();
  if (!gathers_returns() || !plain_text(request.subject_dn) || !plain_text(request.ip)) co_return Returned{};
  auto r = std::make_shared<detail::Hub::Return>(std::move(request), executor);
  hub->add_return(r);
  if (!r->finished) co_await r->done.async_wait(use_tuple);
  if (!r->finished) co_return Returned{};  // cancelled while gathered: on its own
  co_return std::move(r->result);
}

FeedCounters Feed::counters() const {
  FeedCounters c;
  c.notifications = shared_->notifications.load();
  c.connects = shared_->connects.load();
  c.listings = shared_->listings.load();
  c.listed_agents = shared_->listed_agents.load();
  c.woken = shared_->woken.load();
  c.waiters = shared_->waiters.load();
  c.return_batches = shared_->return_batches.load();
  c.returned = shared_->returned.load();
  c.returns_alone = shared_->returns_alone.load();
  c.hub_wakes = shared_->hub_wakes.load();
  c.listening = shared_->listening.load();
  return c;
}

const FeedOptions& Feed::options() const { return shared_->options; }

// ---------------------------------------------------------------------------

Waiter::Waiter(Feed& feed, Ticket ticket, std::int64_t agent, Clock::time_point deadline,
               const asio::any_io_executor& executor)
    : agent_(agent), timer_(executor) {
  auto& hub = feed.hub_here(executor);
  hub_ = hub.shared_from_this();
  timer_.expires_at(deadline);
  hub.add(*this, ticket);
}

Waiter::~Waiter() {
  if (hub_) hub_->remove(*this);
}

void Waiter::end(WaitEnd how, std::vector<db::Action> actions) {
  if (ended_) return;
  ended_ = true;
  outcome_.end = how;
  outcome_.actions = std::move(actions);
  if (hub_) hub_->remove(*this);
  timer_.cancel();
}

void Waiter::cancel() { end(WaitEnd::cancelled); }

asio::awaitable<WaitOutcome> Waiter::wait() {
  if (!ended_) {
    co_await timer_.async_wait(use_tuple);
    if (!ended_) end(WaitEnd::deadline);
  }
  co_return std::move(outcome_);
}

}  // namespace qv::feed
