/*
 * Shares a bounded number of connections among the coroutines of one event loop, with a set that
 * gives each loop a pool of its own. An acquire takes an idle connection, else counts a new one
 * and opens it, else parks until a returned connection or freed capacity reaches it. Handing back
 * goes the other way: a clean connection passes to the first waiter or to the idle list, and a
 * lost one frees its capacity. There are no locks, so the state may be touched only on its own
 * loop, and every unit counted in `open` has to be given back exactly once.
 */
#include "pg/pool.hpp"

#include "log/log.hpp"
#include "pg/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace detail {

namespace {

// 5000 ms reads "5 s", 1500 ms reads "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Completion handler of the detached tasks: an exception that escapes one comes out of the event
// loop's run instead of being lost.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Contexts are compared, not executors, because a strand and its plain io_context executor differ
// as executors yet run on the same loop.
const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

// One parked task: an acquire waiting for a connection, or an opener pausing before
// its next attempt. It lives in the parked coroutine's frame; its timer doubles as the
// wake-up: whoever resolves the waiter cancels the timer.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::unique_ptr<Connection> conn;  // a connection handed over
  bool permit = false;               // may open a new connection (already counted)
  bool closed = false;
};

// All of it is used on `executor` only.
struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(asio::any_io_executor ex, PoolOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), maintenance_timer(executor) {
    // The order matters: the minimum is capped by the maximum after that was raised to 1. Options
    // of max 0 and min 3 end as 1 and 1.
    options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
    options.min_connections = std::min(options.min_connections, options.max_connections);
  }

  asio::any_io_executor executor;
  PoolOptions options;
  asio::steady_timer maintenance_timer;

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  std::vector<Idle> idle;  // the most recently used at the back
  // Covers idle and leased connections, those being reset, and permits granted but not yet used.
  // It is raised before an opening starts and stays within max_connections.
  std::size_t open = 0;    // connections open or being opened
  // Since the pool was made: acquires that ran out of time, connection attempts that failed.
  std::uint64_t acquire_timeouts = 0;
  std::uint64_t connection_failures = 0;
  std::deque<Waiter*> waiters;        // ordinary acquires
  std::deque<Waiter*> first_waiters;  // served before `waiters`
  // Openers pausing between attempts. They already hold capacity, so next_waiter() passes them
  // over; they are listed only for close() to wake them.
  std::vector<Waiter*> sleepers;
  bool closed = false;

  Error closed_error() const { return Error(ErrorKind::pool_closed, "the database connection pool is closed"); }

  // With an earlier failure the text ends in its cause and carries its SQLSTATE, so a caller can
  // tell a database that refuses connections from a pool that is merely full.
  Error timeout_error(const std::optional<Error>& last) const {
    std::string text = fmt::format("no database connection could be obtained within {}",
                                   seconds_text(options.connect_timeout));
    if (last) {
      text += ": " + last->text();
    } else {
      text += fmt::format(" (all {} connections in use)", options.max_connections);
    }
    return Error(ErrorKind::pool_timeout, std::move(text), last ? last->sqlstate() : std::string());
  }

  void on_own_loop(const asio::any_io_executor& ex) const {
    if (context_of(ex) != context_of(executor)) misuse("a database pool used from another event loop than its own");
  }

  // Parks the calling task until resolved, the deadline, cancellation or close. With
  // `queue` it joins the FIFO of acquires of its admission, else it is an opener's pause.
  asio::awaitable<error_code> park(Waiter& w, Clock::time_point deadline, std::deque<Waiter*>* queue) {
    // close() has already gone through the queues, so a waiter added now would sleep until its
    // deadline.
    if (closed) {
      w.closed = true;
      co_return error_code();
    }
    w.timer.expires_at(deadline);
    if (queue) {
      queue->push_back(&w);
    } else {
      sleepers.push_back(&w);
    }
    // The queues hold raw pointers into a coroutine frame. This guard removes the pointer however
    // the wait ends, even if the coroutine is destroyed while parked. A waiter already popped by
    // next_waiter() is simply not found.
    struct Leave {
      PoolState& pool;
      Waiter& w;
      ~Leave() {
        for (auto* queue : {&pool.first_waiters, &pool.waiters}) {
          if (auto it = std::find(queue->begin(), queue->end(), &w); it != queue->end()) queue->erase(it);
        }
        std::erase(pool.sleepers, &w);
      }
    } leave{*this, w};
    // A resolved waiter and a cancelled task both yield operation_aborted here, so callers must
    // look at the waiter's fields before judging the error code.
    auto [ec] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Ordinary waiters are served only while first_waiters is empty. The waiter returned is already
  // out of its queue, so the caller must resolve it and cancel its timer.
  Waiter* next_waiter() {
    if (closed) return nullptr;
    for (auto* queue : {&first_waiters, &waiters}) {
      if (queue->empty()) continue;
      Waiter* w = queue->front();
      queue->pop_front();
      return w;
    }
    return nullptr;
  }

  // Frees one unit of capacity; the first waiter, if any, may use it to open a connection.
  void release_capacity() {
    --open;
    // The unit is counted again on the waiter's behalf, for example 10 to 9 and back to 10.
    // Otherwise another acquire could take the slot before the waiter gets to run.
    if (Waiter* w = next_waiter()) {
      w->permit = true;
      ++open;
      w->timer.cancel();
    }
  }

  void discard(std::unique_ptr<Connection> conn) {
    // Dropped before its capacity is released, so that the replacement is not opened while this
    // one still exists.
    conn.reset();
    release_capacity();
  }

  // A clean connection back into service: to the first waiter, else idle.
  void put(std::unique_ptr<Connection> conn) {
    if (closed) {
      discard(std::move(conn));
      return;
    }
    // `open` stays as it is: the connection changes hands and remains counted.
    if (Waiter* w = next_waiter()) {
      w->conn = std::move(conn);
      w->timer.cancel();
      return;
    }
    conn->watch_idle();
    idle.push_back({std::move(conn), Clock::now()});
  }

  // A connection handed back by its user.
  void give_back(std::unique_ptr<Connection> conn) {
    if (conn->is_clean()) {
      put(std::move(conn));
      return;
    }
    if (!conn->is_open()) {
      discard(std::move(conn));
      return;
    }
    // Inside a transaction (committed nothing, or failed): roll back before reuse, or
    // close it if that does not work out quickly.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), c = std::move(conn)]() mutable -> asio::awaitable<void> {
          // The connection stays counted during the rollback, so its place is not given away. The
          // captured `self` keeps the state alive until then, and if the pool closes meanwhile,
          // put() discards the connection.
          bool clean = co_await c->reset(self->options.reset_timeout);
          if (clean) {
            self->put(std::move(c));
          } else {
            self->discard(std::move(c));
          }
        },
        rethrow);
  }

  PooledConnection lease(std::unique_ptr<Connection> conn) {
    return PooledConnection(shared_from_this(), std::move(conn));
  }

  // Opens one connection for capacity already counted, retrying transient failures
  // until the deadline. On failure the capacity is given up.
  asio::awaitable<result<std::unique_ptr<Connection>>> open_counted(Clock::time_point deadline,
                                                                    std::optional<Error>& last) {
    // Gives the capacity back on every way out, including an exception or a destroyed coroutine.
    // Clearing `held` hands the counted unit over to the opened connection.
    struct Capacity {
      PoolState* pool;
      bool held = true;
      ~Capacity() {
        if (held) pool->release_capacity();
      }
    } capacity{this};

    // The pause doubles up to a fifth of connect_timeout. With 5 s the pauses are 10, 20, 40 ...
    // 640 ms and then 1 s; with 30 ms the fifth would be 6 ms, so it stays at 10 ms.
    std::chrono::milliseconds pause = 10ms;
    const std::chrono::milliseconds max_pause = std::max<std::chrono::milliseconds>(options.connect_timeout / 5, 10ms);
    while (true) {
      if (closed) co_return closed_error();
      auto conn = co_await Connection::open(options.url, deadline, options.connection);
      if (conn) {
        if (closed) co_return closed_error();  // dropping it gives the capacity back
        capacity.held = false;
        co_return std::move(*conn);
      }
      ++connection_failures;
      if (conn.error().kind() == ErrorKind::timeout) {
        // An earlier failure explains more than the final timeout does, so it is kept if there is
        // one.
        if (!last) last = conn.error();
        co_return timeout_error(last);
      }
      last = conn.error();
      // Waiting would not help against, say, a rejected password (28P01), so such an error is
      // returned at once and unwrapped.
      if (!is_transient_connect_error(conn.error())) co_return conn.error();
      auto now = Clock::now();
      if (now >= deadline) co_return timeout_error(last);
      Waiter w(executor);
      error_code ec = co_await park(w, std::min(deadline, now + pause), nullptr);
      if (w.closed) co_return closed_error();
      // Within the pool only close() cuts this pause short, and that was ruled out above, so an
      // abort means the task itself was cancelled.
      if (ec == asio::error::operation_aborted && !closed) {
        co_return Error(ErrorKind::pool_timeout, "waiting for a database connection was cancelled");
      }
      if (Clock::now() >= deadline) co_return timeout_error(last);
      pause = std::min(pause * 2, max_pause);
    }
  }

  // An idle connection that is still good, if any.
  std::unique_ptr<Connection> take_idle() {
    // Takes from the back, so a light load keeps reusing the same few connections while those at
    // the front age towards idle_timeout.
    while (!idle.empty()) {
      auto conn = std::move(idle.back().conn);
      idle.pop_back();
      // The server may have closed it while it sat idle.
      if (conn->end_idle()) return conn;
      discard(std::move(conn));
    }
    return nullptr;
  }

  asio::awaitable<result<PooledConnection>> acquire(Clock::time_point deadline, Admission admission) {
    std::optional<Error> last;
    while (true) {
      if (closed) co_return closed_error();
      if (auto conn = take_idle()) co_return lease(std::move(conn));
      if (open < options.max_connections) {
        // Counted before the first suspension; otherwise two acquires could both see the last free
        // slot and open one connection too many.
        ++open;
      } else {
        if (Clock::now() >= deadline) co_return timeout_error(last);
        Waiter w(executor);
        error_code ec = co_await park(w, deadline, admission == Admission::first ? &first_waiters : &waiters);
        // Checked before the error code and the closed flag: a connection can be handed over just
        // after the timer expired but before this task resumed, and ignoring it would lose its
        // count.
        if (w.conn) {
          // It may have been lost between the hand-over and this point. It is then discarded and
          // the search starts again, with the same deadline.
          if (w.conn->end_idle()) co_return lease(std::move(w.conn));
          discard(std::move(w.conn));
          continue;
        }
        if (w.closed || closed) co_return closed_error();
        if (!w.permit) {
          // No connection, no permit and no close: nobody resolved this waiter, so the abort came
          // from cancelling the task.
          if (ec == asio::error::operation_aborted) {
            co_return Error(ErrorKind::pool_timeout, "waiting for a database connection was cancelled");
          }
          if (Clock::now() >= deadline) co_return timeout_error(last);
          continue;
        }
        // A permit: capacity was counted for us; open below.
      }
      // On failure open_counted() has already given up the capacity, so nothing is left to undo
      // here.
      QV_CO_TRY(auto opened, co_await open_counted(deadline, last));
      co_return lease(std::move(opened));
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    // The idle connections are destroyed when this function returns, after the waiters have been
    // resolved. Leased ones are untouched and are discarded by put() when they come back. The
    // queues are not cleared, since each waiter removes itself as it resumes.
    std::vector<Idle> dropped = std::move(idle);
    idle.clear();
    open -= dropped.size();
    for (auto* queue : {&first_waiters, &waiters}) {
      for (Waiter* w : *queue) {
        w->closed = true;
        w->timer.cancel();
      }
    }
    for (Waiter* w : sleepers) {
      w->closed = true;
      w->timer.cancel();
    }
    maintenance_timer.cancel();
  }

  // Closes connections idle past idle_timeout (keeping min_connections open) and
  // reopens up to min_connections after connections were lost.
  asio::awaitable<void> maintain() {
    // A quarter of idle_timeout, within 50 ms and 1 s: a timeout of 2 s is checked every 500 ms,
    // one of 10 minutes every second.
    const auto period = std::clamp<std::chrono::milliseconds>(
        options.idle_timeout ? *options.idle_timeout / 4 : 1000ms, 50ms, 1000ms);
    while (!closed) {
      maintenance_timer.expires_after(period);
      co_await maintenance_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // close() cancels the timer to end this loop at once, so the flag decides and the wait's own
      // result is ignored.
      if (closed) co_return;
      if (options.idle_timeout) {
        auto cutoff = Clock::now() - *options.idle_timeout;
        // Oldest first (front); keep min_connections open.
        std::size_t expired = 0;
        // With 5 open, 4 of them expired, and a minimum of 2, this stops at 3. Leased connections
        // count towards the minimum too.
        while (expired < idle.size() && idle[expired].since <= cutoff && open - expired > options.min_connections) {
          ++expired;
        }
        idle.erase(idle.begin(), idle.begin() + std::ptrdiff_t(expired));
        open -= expired;
      }
      // At most one connection per round. A failure is dropped here because the next round tries
      // again.
      if (open < options.min_connections) {
        ++open;
        std::optional<Error> last;
        auto conn = co_await open_counted(Clock::now() + options.connect_timeout, last);
        if (conn) put(std::move(*conn));
      }
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  // Without this check a self-move would hand the lease's own connection back to the pool.
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on an empty or moved-from lease, so calling it before the destructor runs is fine.
void PooledConnection::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Pool::Pool(asio::any_io_executor executor, PoolOptions options)
    : state_(std::make_shared<detail::PoolState>(std::move(executor), std::move(options))) {
  if (state_->options.idle_timeout || state_->options.min_connections > 0) {
    // The task shares ownership of the state, so the loop can outlive the Pool object; the close()
    // in the destructor is what ends it.
    asio::co_spawn(state_->executor, [s = state_] { return s->maintain(); }, detail::rethrow);
  }
}

Pool::~Pool() { close(); }

asio::awaitable<result<void>> Pool::start(std::optional<Clock::time_point> until) {
  auto state = state_;
  auto& s = *state;
  s.on_own_loop(co_await asio::this_coro::executor);
  const auto deadline = until ? *until : Clock::now() + s.options.connect_timeout;
  for (std::uint32_t i = 0; i < s.options.min_connections; ++i) {
    if (s.closed) co_return s.closed_error();
    if (s.open >= s.options.max_connections) break;
    ++s.open;
    std::optional<Error> last;
    QV_CO_TRY(auto conn, co_await s.open_counted(deadline, last));
    s.put(std::move(conn));
  }
  // Even with min_connections at 0 this needs one working connection, so start-up fails if the
  // database cannot be reached by the deadline.
  QV_CO_CHECK(co_await s.acquire(deadline, Admission::ordinary));
  co_return result<void>();
}

asio::awaitable<result<PooledConnection>> Pool::acquire(Admission admission) {
  auto state = state_;  // the pool may be dropped while this waits
  state->on_own_loop(co_await asio::this_coro::executor);
  auto conn = co_await state->acquire(Clock::now() + state->options.connect_timeout, admission);
  // Counted here rather than in PoolState::acquire(), so the acquire made by start() does not add
  // to the figure.
  if (!conn && conn.error().kind() == ErrorKind::pool_timeout) ++state->acquire_timeouts;
  co_return conn;
}

void Pool::close() { state_->close(); }
bool Pool::is_closed() const { return state_->closed; }

Pool::Status Pool::status() const {
  // Openers pausing between attempts appear under `open`, not among the waiters.
  return Status{state_->open, state_->idle.size(), state_->first_waiters.size() + state_->waiters.size(),
                state_->acquire_timeouts,
                state_->connection_failures};
}

const PoolOptions& Pool::options() const { return state_->options; }
const asio::any_io_executor& Pool::executor() const { return state_->executor; }

// ---------------------------------------------------------------------------

PoolSet::PoolSet(std::span<const asio::any_io_executor> loops, PoolOptions options) {
  // At least 1, to keep the division defined for an empty span. The first loops take the
  // remainder: 10 over 4 loops is 3, 3, 2, 2.
  const auto n = std::uint32_t(std::max<std::size_t>(loops.size(), 1));
  auto share = [n](std::uint32_t total, std::uint32_t i) { return total / n + (i < total % n ? 1 : 0); };
  for (std::uint32_t i = 0; i < loops.size(); ++i) {
    PoolOptions o = options;
    // Each loop needs at least one connection, so a limit of 2 over 4 loops becomes 4 in total;
    // max_connections() reports that real sum.
    o.max_connections = std::max<std::uint32_t>(share(options.max_connections, i), 1);
    o.min_connections = share(options.min_connections, i);
    pools_.push_back(std::make_unique<Pool>(loops[i], std::move(o)));
  }
}

asio::awaitable<result<void>> PoolSet::start() {
  // One deadline for the whole set, though the pools start one after another: a slow first pool
  // leaves less time for the rest.
  const auto deadline = Clock::now() + (pools_.empty() ? 0ms : pools_.front()->options().connect_timeout);
  for (auto& pool : pools_) {
    // Run on the pool's own executor, because start() rejects a call from any other loop. The
    // first failure ends the start-up, and pools started before it stay open.
    auto started = co_await asio::co_spawn(pool->executor(), pool->start(deadline), asio::use_awaitable);
    if (!started) {
      QV_ERROR(pool_log_target, "failed to initialize database: {}", started.error().text());
      co_return std::move(started).error();
    }
  }
  co_return result<void>();
}

asio::awaitable<result<PooledConnection>> PoolSet::acquire(Admission admission) {
  const auto* here = detail::context_of(co_await asio::this_coro::executor);
  for (auto& pool : pools_) {
    // A task is served only by the pool of the loop it runs on; connections are not borrowed from
    // another loop's pool.
    if (detail::context_of(pool->executor()) == here) co_return co_await pool->acquire(admission);
  }
  misuse("a database pool set used from a task on none of its event loops");
}

// Each pool is closed on its own loop, since its state has no lock. The loops must still be
// running, or the wait for a stopped one would not finish.
asio::awaitable<void> PoolSet::close() {
  for (auto& pool : pools_) {
    Pool* p = pool.get();
    auto close_pool = [p]() -> asio::awaitable<void> {
      p->close();
      co_return;
    };
    co_await asio::co_spawn(p->executor(), std::move(close_pool), asio::use_awaitable);
  }
}

// Closes the pools directly on the calling thread, so none of their loops may be running at that
// time.
void PoolSet::close_stopped() {
  for (auto& pool : pools_) pool->close();
}

std::uint32_t PoolSet::max_connections() const noexcept {
  std::uint32_t total = 0;
  for (const auto& pool : pools_) total += pool->options().max_connections;
  return total;
}

}  // namespace qv::pg
