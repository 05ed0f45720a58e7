#include "pg/pool.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "pg/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace qv::pg {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

PoolOptions pool_options(const config::PoolConfig& c) {
  PoolOptions o;
  o.url = c.url;
  o.min_connections = c.min_connections;
  o.max_connections = c.max_connections;
  o.connect_timeout = std::chrono::seconds(c.connect_timeout);
  if (c.idle_timeout) o.idle_timeout = std::chrono::seconds(*c.idle_timeout);
  return o;
}

namespace detail {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

// One parked task: an acquire waiting for a connection, or an opener pausing before
// its next attempt. The timer doubles as the wake-up: whoever resolves the waiter
// (under the pool mutex) cancels it afterwards.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::unique_ptr<Connection> conn;  // a connection handed over
  bool permit = false;               // may open a new connection (already counted)
  bool closed = false;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(asio::any_io_executor ex, PoolOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), strand(asio::make_strand(executor)),
        maintenance_timer(strand) {
    options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
    options.min_connections = std::min(options.min_connections, options.max_connections);
  }

  asio::any_io_executor executor;
  PoolOptions options;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer maintenance_timer;  // used on `strand` only

  mutable std::mutex mutex;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  std::vector<Idle> idle;  // the most recently used at the back
  std::size_t open = 0;    // connections open or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<std::shared_ptr<Waiter>> sleepers;
  bool closed = false;

  Error closed_error() const {
    return Error(ErrorKind::pool_closed, "the database connection pool is closed");
  }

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

  // Parks the calling task until resolved, the deadline, cancellation or close.
  // With `queue`, it joins the FIFO of acquires; else it is an opener's pause. An acquire
  // is not parked when the pool changed since the caller looked (a connection came back,
  // capacity freed): it returns at once to look again.
  asio::awaitable<error_code> park(const std::shared_ptr<Waiter>& w, Clock::time_point deadline, bool queue) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [&](auto handler) {
          std::unique_lock lock(mutex);
          bool changed = queue && (!idle.empty() || open < options.max_connections);
          if (closed || changed) {
            w->closed = closed;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler, w->timer.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
            return;
          }
          w->timer.expires_at(deadline);
          w->timer.async_wait(std::move(handler));
          // Registered only now that the wait is pending, so a wake-up cannot be lost.
          if (queue) {
            waiters.push_back(w);
          } else {
            sleepers.push_back(w);
          }
        },
        token);
    std::lock_guard lock(mutex);
    if (auto it = std::find(waiters.begin(), waiters.end(), w); it != waiters.end()) waiters.erase(it);
    if (auto it = std::find(sleepers.begin(), sleepers.end(), w); it != sleepers.end()) sleepers.erase(it);
    co_return ec;
  }

  // Frees one unit of capacity; the first waiter, if any, may use it to open a connection.
  void release_capacity() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex);
      --open;
      if (!closed && !waiters.empty()) {
        w = std::move(waiters.front());
        waiters.pop_front();
        w->permit = true;
        ++open;
      }
    }
    if (w) w->timer.cancel();
  }

  void discard(std::unique_ptr<Connection> conn) {
    conn.reset();
    release_capacity();
  }

  // A clean connection back into service: to the first waiter, else idle.
  void put(std::unique_ptr<Connection> conn) {
    std::shared_ptr<Waiter> w;
    {
      std::unique_lock lock(mutex);
      if (closed) {
        lock.unlock();
        discard(std::move(conn));
        return;
      }
      if (!waiters.empty()) {
        w = std::move(waiters.front());
        waiters.pop_front();
        w->conn = std::move(conn);
      } else {
        idle.push_back({std::move(conn), Clock::now()});
      }
    }
    if (w) w->timer.cancel();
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
    struct Capacity {
      PoolState* pool;
      bool held = true;
      ~Capacity() {
        if (held) pool->release_capacity();
      }
    } capacity{this};

    std::chrono::milliseconds pause = 10ms;
    const std::chrono::milliseconds max_pause = std::max<std::chrono::milliseconds>(options.connect_timeout / 5, 10ms);
    while (true) {
      if (is_closed()) co_return closed_error();
      auto conn = co_await Connection::open(options.url, deadline, options.connection, executor);
      if (conn) {
        if (is_closed()) co_return closed_error();  // dropping it gives the capacity back
        capacity.held = false;
        co_return std::move(*conn);
      }
      if (conn.error().kind() == ErrorKind::db_timeout) {
        if (!last) last = conn.error();
        co_return timeout_error(last);
      }
      last = conn.error();
      if (!is_transient_connect_error(conn.error())) co_return conn.error();
      auto now = Clock::now();
      if (now >= deadline) co_return timeout_error(last);
      auto w = std::make_shared<Waiter>(executor);
      error_code ec = co_await park(w, std::min(deadline, now + pause), false);
      if (w->closed) co_return closed_error();
      if (ec == asio::error::operation_aborted && !is_closed()) {
        co_return Error(ErrorKind::pool_timeout, "waiting for a database connection was cancelled");
      }
      if (Clock::now() >= deadline) co_return timeout_error(last);
      pause = std::min(pause * 2, max_pause);
    }
  }

  asio::awaitable<result<PooledConnection>> acquire(Clock::time_point deadline) {
    std::optional<Error> last;
    while (true) {
      std::unique_ptr<Connection> conn;
      bool may_open = false;
      {
        std::lock_guard lock(mutex);
        if (closed) co_return closed_error();
        if (!idle.empty()) {
          conn = std::move(idle.back().conn);
          idle.pop_back();
        } else if (open < options.max_connections) {
          ++open;
          may_open = true;
        }
      }
      if (conn) {
        // The server may have gone away while it sat idle.
        if (conn->check_alive()) co_return lease(std::move(conn));
        discard(std::move(conn));
        continue;
      }
      if (!may_open) {
        if (Clock::now() >= deadline) co_return timeout_error(last);
        auto w = std::make_shared<Waiter>(executor);
        error_code ec = co_await park(w, deadline, true);
        std::unique_lock lock(mutex);
        if (w->conn) {
          conn = std::move(w->conn);
          lock.unlock();
          if (conn->check_alive()) co_return lease(std::move(conn));
          discard(std::move(conn));
          continue;
        }
        if (w->closed || closed) co_return closed_error();
        if (!w->permit) {
          lock.unlock();
          if (ec == asio::error::operation_aborted) {
            co_return Error(ErrorKind::pool_timeout, "waiting for a database connection was cancelled");
          }
          if (Clock::now() >= deadline) co_return timeout_error(last);
          continue;  // the pool changed: look again
        }
        // A permit: capacity was counted for us; open below.
      }
      auto opened = co_await open_counted(deadline, last);
      if (!opened) co_return opened.error();
      co_return lease(std::move(*opened));
    }
  }

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  void close() {
    std::vector<Idle> dropped;
    std::deque<std::shared_ptr<Waiter>> ws;
    std::vector<std::shared_ptr<Waiter>> ss;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      dropped = std::move(idle);
      idle.clear();
      open -= dropped.size();
      ws = std::move(waiters);
      waiters.clear();
      ss = std::move(sleepers);
      sleepers.clear();
      for (auto& w : ws) w->closed = true;
      for (auto& w : ss) w->closed = true;
    }
    for (auto& w : ws) w->timer.cancel();
    for (auto& w : ss) w->timer.cancel();
    asio::post(strand, [self = shared_from_this()] { self->maintenance_timer.cancel(); });
    dropped.clear();
  }

  // Closes connections idle past idle_timeout (keeping min_connections open) and
  // reopens up to min_connections after connections were lost.
  asio::awaitable<void> maintain() {
    const auto period = std::clamp<std::chrono::milliseconds>(
        options.idle_timeout ? *options.idle_timeout / 4 : 1000ms, 50ms, 1000ms);
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (closed) co_return;
        maintenance_timer.expires_after(period);
      }
      co_await maintenance_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::vector<Idle> expired;
      bool top_up = false;
      {
        std::lock_guard lock(mutex);
        if (closed) co_return;
        if (options.idle_timeout) {
          auto cutoff = Clock::now() - *options.idle_timeout;
          // Oldest first (front); keep min_connections open.
          auto it = idle.begin();
          while (it != idle.end() && it->since <= cutoff && open - expired.size() > options.min_connections) {
            expired.push_back(std::move(*it));
            ++it;
          }
          idle.erase(idle.begin(), it);
          open -= expired.size();
        }
        if (open < options.min_connections) {
          ++open;
          top_up = true;
        }
      }
      expired.clear();
      if (top_up) {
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
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Pool::Pool(asio::any_io_executor executor, PoolOptions options)
    : state_(std::make_shared<detail::PoolState>(std::move(executor), std::move(options))) {
  if (state_->options.idle_timeout || state_->options.min_connections > 0) {
    asio::co_spawn(state_->strand, [s = state_] { return s->maintain(); }, detail::rethrow);
  }
}

Pool::~Pool() { close(); }

asio::awaitable<result<void>> Pool::start() {
  auto& s = *state_;
  const auto deadline = Clock::now() + s.options.connect_timeout;
  auto fail = [&](const Error& e) {
    QV_ERROR(pool_log_target, "failed to initialize database: {}", e.text());
    return e;
  };
  for (std::uint32_t i = 0; i < s.options.min_connections; ++i) {
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) co_return fail(s.closed_error());
      if (s.open >= s.options.max_connections) break;
      ++s.open;
    }
    std::optional<Error> last;
    auto conn = co_await s.open_counted(deadline, last);
    if (!conn) co_return fail(conn.error());
    s.put(std::move(*conn));
  }
  auto conn = co_await s.acquire(deadline);
  if (!conn) co_return fail(conn.error());
  co_return result<void>();
}

asio::awaitable<result<PooledConnection>> Pool::acquire() {
  co_return co_await state_->acquire(Clock::now() + state_->options.connect_timeout);
}

void Pool::close() { state_->close(); }
bool Pool::is_closed() const { return state_->is_closed(); }

Pool::Status Pool::status() const {
  std::lock_guard lock(state_->mutex);
  return Status{state_->open, state_->idle.size(), state_->waiters.size()};
}

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace qv::pg
