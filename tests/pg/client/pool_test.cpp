// The pool: the start-up step and its retry rule, acquire deadlines, FIFO waiters (those
// admitted first ahead of the others),
// close, cancellation, idle connections, recovery after a database restart, one pool
// per event loop.

#include "helpers.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>


namespace qv::pg::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A TCP port with nothing listening on it.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, which leaves
  // that port with no listener.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string with_password(const std::string& password) {
  // The password goes into the URL as it is, so it must not contain characters that have a meaning
  // there, such as @ or /.
  return "postgresql://" + cluster().user() + ":" + password + "@127.0.0.1:" + cluster().port() + "/" + shared_db();
}

template <class Rep, class Period>
double seconds(std::chrono::duration<Rep, Period> d) {
  // Turns a duration of any unit into fractional seconds, so that the time bounds below can be
  // written as plain numbers.
  return std::chrono::duration<double>(d).count();
}

TEST(PgPool, StartFailsAtOnceOnARefusedPassword) {
  run([]() -> asio::awaitable<void> {
    // The limit is 3 s and the call has to fail in under 1.5 s, which tells a refusal reported at
    // once from one retried until the time is up. The error keeps the connection kind and the
    // server's own SQLSTATE instead of becoming a pool timeout.
    auto o = options(with_password("Zq9-not-the-password"));
    o.connect_timeout = 3s;
    Pool pool(co_await asio::this_coro::executor, o);
    auto start = Clock::now();
    auto r = co_await pool.start();
    EXPECT_LT(seconds(Clock::now() - start), 1.5);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().kind(), ErrorKind::connection) << r.error().text();
    EXPECT_EQ(r.error().sqlstate(), "28P01") << r.error().text();
    EXPECT_NE(r.error().text().find("password authentication failed"), std::string::npos) << r.error().text();
    // No part of the password may show up in the error text; this looks for its first characters.
    EXPECT_EQ(r.error().text().find("Zq9"), std::string::npos) << r.error().text();
  });
}

// A listener that accepts every connection and closes it at once, as a server does that
// is killed or stopped while a connection starts up.
class ClosingListener {
 public:
  ClosingListener()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    // The first accept is queued before the thread starts, because run() returns at once on a loop
    // that has no work. The port is read before that too, while no other thread touches the
    // acceptor.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingListener() {
    // stop() makes run() return, and the join has to come before the members go away, since the
    // thread works on io_ and acceptor_.
    io_.stop();
    thread_.join();
  }
  // The thread and the pending handler hold this, so the object has to stay where it was built.
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  // Each completed accept queues the next one, so connections are taken one after another. An
  // error ends the chain, and with it the work that keeps run() going.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      s.close();
      accept();
    });
  }
  // Declared first, so it is built before the acceptor that needs it and destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(PgPool, StartRetriesUntilTheTimeLimitWhenNothingAnswers) {
  // A listener that never answers the startup packet: each attempt hangs to the deadline.
  asio::io_context silent_io;
  // Nothing runs silent_io or accepts. The system still completes the TCP connection from the
  // listen queue, so the client gets connected and then waits for an answer.
  asio::ip::tcp::acceptor silent(silent_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClosingListener closing;
  // The text is the part of the message that names the cause; it has to survive into the error
  // that start() finally reports.
  struct Case {
    std::string name, url, text;
  } cases[] = {
      {"tcp refused", "postgresql://u:pw@127.0.0.1:" + std::to_string(closed_port()) + "/db", "Connection refused"},
      {"no socket file", "postgresql://u@/db?host=/nonexistent-dir&port=5432", "No such file or directory"},
      {"never answers", "postgresql://u:pw@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/db",
       "timed out connecting"},
      {"closes during start-up", "postgresql://u:pw@127.0.0.1:" + std::to_string(closing.port()) + "/db",
       "server closed the connection unexpectedly"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    run([&]() -> asio::awaitable<void> {
      auto o = options(k.url);
      o.connect_timeout = 1s;
      o.min_connections = 1;
      Pool pool(co_await asio::this_coro::executor, o);
      auto start = Clock::now();
      auto r = co_await pool.start();
      double took = seconds(Clock::now() - start);
      // The limit is 1 s. The lower bound leaves a little room for timer rounding and shows that
      // start() went on trying; the upper one shows that a hanging attempt does not run past the
      // limit by much.
      EXPECT_GE(took, 0.95);
      EXPECT_LT(took, 2.0);
      EXPECT_FALSE(r);
      if (r) co_return;
      // Running out of time is reported as pool_timeout, while the text carries both the limit and
      // the cause of the failed attempts, such as "Connection refused".
      EXPECT_EQ(r.error().kind(), ErrorKind::pool_timeout) << r.error().text();
      EXPECT_NE(r.error().text().find("within 1 s"), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find(k.text), std::string::npos) << r.error().text();
      // The user's password from the URL must stay out of the message.
      EXPECT_EQ(r.error().text().find(":pw@"), std::string::npos) << r.error().text();
      EXPECT_EQ(pool.status().open, 0u);
    });
  }
}

TEST(PgPool, TooManyConnectionsIsRetried) {
  // Four slots with none reserved, so the four connections below fill the server exactly. A server
  // of its own keeps the other tests from being locked out.
  test::PgCluster small({"max_connections=4", "superuser_reserved_connections=0"});
  std::string db = small.fresh_database(false);
  run([&]() -> asio::awaitable<void> {
    // Take every slot of the server.
    std::vector<std::unique_ptr<Connection>> hogs;
    for (int i = 0; i < 4; ++i) hogs.push_back(co_await connect(small.url(db)));
    auto o = options(small.url(db));
    o.min_connections = 1;
    o.connect_timeout = 1s;
    {
      // In a scope of its own, so this pool is gone before the second one starts to compete for
      // the slot. It never gets a connection, and its timeout error still carries 53300, the
      // server's code for too many connections.
      Pool full(co_await asio::this_coro::executor, o);
      auto r = co_await full.start();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::pool_timeout) << r.error().text();
        EXPECT_EQ(r.error().sqlstate(), "53300") << r.error().text();
      }
    }
    // One slot frees up while the step retries.
    o.connect_timeout = 5s;
    Pool pool(co_await asio::this_coro::executor, o);
    // Runs beside start() on the same loop and closes one connection after 600 ms. Until then
    // start() has neither succeeded nor reached its 5 s limit, so hogs is still there when the
    // coroutine resumes.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(600ms);
          hogs.pop_back();
        },
        asio::detached);
    auto start = Clock::now();
    auto r = co_await pool.start();
    CO_REQUIRE(r);
    // Just under the 600 ms of the sleep: an earlier success would mean that the server had not
    // been full.
    EXPECT_GE(seconds(Clock::now() - start), 0.5);
    EXPECT_EQ(pool.status().open, 1u);
  });
}

TEST(PgPool, StartOpensMinConnections) {
  run([]() -> asio::awaitable<void> {
    auto o = options();
    o.min_connections = 2;
    Pool pool(co_await asio::this_coro::executor, o);
    CO_REQUIRE(co_await pool.start());
    EXPECT_EQ(pool.status().open, 2u);
    // Both connections are idle, because start() opens them without lending one out.
    EXPECT_EQ(pool.status().idle, 2u);
  });
}

TEST(PgPool, ExhaustedPoolTimesOut) {
  run([]() -> asio::awaitable<void> {
    // With a single connection, the lease in held is enough to exhaust the pool; it stays alive
    // through the whole test.
    auto o = options_of(1);
    o.connect_timeout = 1s;
    Pool pool(co_await asio::this_coro::executor, o);
    auto held = co_await pool.acquire();
    CO_REQUIRE(held);
    auto start = Clock::now();
    auto r = co_await pool.acquire();
    double took = seconds(Clock::now() - start);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.0);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::pool_timeout);
      EXPECT_EQ(r.error().text(), "no database connection could be obtained within 1 s (all 1 connections in use)");
    }
    // The acquire that timed out has left the queue, and the connection it waited for is still
    // counted as open.
    EXPECT_EQ(pool.status().waiting, 0u);
    EXPECT_EQ(pool.status().open, 1u);
  });
}

TEST(PgPool, WaitersAreServedInArrivalOrder) {
  run([]() -> asio::awaitable<void> {
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    auto held = co_await pool.acquire();
    CO_REQUIRE(held);
    // The coroutines below use these locals by reference, so the test may not end before finished
    // has reached 4.
    std::vector<int> order;
    std::atomic<int> finished{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await pool.acquire();
            // The index is noted the moment the connection is granted. The lease goes back when c
            // is destroyed at the end of the coroutine, which lets the next waiter in.
            if (c) order.push_back(i);
            co_await sleep_for(10ms);
            ++finished;
          },
          asio::detached);
      co_await sleep_for(20ms);  // queue them in a known order
    }
    EXPECT_EQ(pool.status().waiting, 4u);
    // The four are still waiting at this point, so this release starts the chain.
    held->release();
    while (finished < 4) co_await sleep_for(10ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // One connection served all four in turn.
    EXPECT_EQ(pool.status().open, 1u);
  });
}

TEST(PgPool, AcquiresAdmittedFirstAreServedAheadOfOrdinaryOnes) {
  run([]() -> asio::awaitable<void> {
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    auto held = co_await pool.acquire();
    CO_REQUIRE(held);
    // Two kinds are mixed so that arrival order and serving order differ: 0, 1 and 3 are ordinary,
    // 2 and 4 are admitted first.
    const std::vector<Admission> queued{Admission::ordinary, Admission::ordinary, Admission::first, Admission::ordinary,
                                        Admission::first};
    std::vector<int> order;
    // A plain int is enough, since the test and its coroutines run on one thread.
    int finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < int(queued.size()); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await pool.acquire(queued[std::size_t(i)]);
            if (c) order.push_back(i);
            co_await sleep_for(10ms);
            ++finished;
          },
          asio::detached);
      co_await sleep_for(20ms);  // queue them in a known order
    }
    EXPECT_EQ(pool.status().waiting, queued.size());
    held->release();
    while (finished < int(queued.size())) co_await sleep_for(10ms);
    // Entries 2 and 4 overtake 0, 1 and 3, but within each kind the order of arrival holds.
    EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 1, 3}));
    EXPECT_EQ(pool.status().open, 1u);
  });
}

// Listings keep every connection busy and the queue so long that ordinary acquires run
// out of time; a report admitted first, arriving behind a burst of listings, still gets
// the next connection handed back.
TEST(PgPool, AReportIsAdmittedWithinItsTimeWhileListingsSaturateThePool) {
  run([]() -> asio::awaitable<void> {
    auto o = options_of(2);
    o.connect_timeout = 2s;
    Pool pool(co_await asio::this_coro::executor, o);
    // With 2 connections held for 300 ms each, the 18 listers left waiting need 9 turns, so the
    // last would be served after about 2.7 s. That is more than the 2 s allowed, and some acquires
    // time out.
    constexpr int listers = 20;
    constexpr auto hold = 300ms;
    bool stop = false;
    int running = 0;
    auto ex = co_await asio::this_coro::executor;
    // A failed acquire just uses up a round, and a granted one is given back at the end of the
    // round. The coroutines reach the locals through this lambda's captures, so the lambda has to
    // outlive them; the wait on running at the end sees to that.
    auto lister = [&](int rounds) -> asio::awaitable<void> {
      ++running;
      for (int round = 0; round < rounds && !stop; ++round) {
        auto c = co_await pool.acquire();
        if (c) co_await sleep_for(hold);
      }
      --running;
    };
    for (int i = 0; i < listers; ++i) asio::co_spawn(ex, lister(40), asio::detached);
    // Saturated: ordinary acquires run out of time.
    for (int i = 0; i < 500 && pool.status().acquire_timeouts == 0; ++i) co_await sleep_for(20ms);
    // The loop above gives the first timeout up to 500 x 20 ms = 10 s to appear. Without
    // saturation the rest of the test would prove nothing.
    EXPECT_GT(pool.status().acquire_timeouts, 0u) << "the listings did not saturate the pool";
    // Ten more ordinary acquires come in just before the report, so in arrival order it would
    // stand behind them.
    for (int i = 0; i < 10; ++i) asio::co_spawn(ex, lister(1), asio::detached);
    const auto started = Clock::now();
    auto report = co_await pool.acquire(Admission::first);
    const double took = seconds(Clock::now() - started);
    EXPECT_TRUE(report) << (report ? "" : report.error().text());
    EXPECT_LT(took, 2.0);
    // Given back before the wait below, so that the listers still queued can finish sooner.
    if (report) report->release();
    // Each lister looks at this between rounds, so those inside an acquire or a hold finish that
    // step first.
    stop = true;
    while (running > 0) co_await sleep_for(20ms);
  });
}

TEST(PgPool, CloseFailsWaitersAndLaterAcquiresAtOnce) {
  run([]() -> asio::awaitable<void> {
    auto o = options_of(1);
    // Long enough that an error within half a second can only come from close(), not from the time
    // limit.
    o.connect_timeout = 5s;
    Pool pool(co_await asio::this_coro::executor, o);
    auto held = co_await pool.acquire();
    CO_REQUIRE(held);
    std::optional<Error> waiter_error;
    Clock::time_point waiter_done;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool.acquire();
          if (!r) waiter_error = r.error();
          waiter_done = Clock::now();
        },
        asio::detached);
    // Gives the other coroutine time to get into the queue; otherwise close() would meet no
    // waiter.
    co_await sleep_for(50ms);
    auto closed_at = Clock::now();
    pool.close();
    // close() is a plain call, so the waiter gets to run and record its error only once this
    // coroutine gives up the loop.
    co_await sleep_for(50ms);
    EXPECT_TRUE(waiter_error.has_value());
    if (waiter_error) {
      EXPECT_EQ(waiter_error->kind(), ErrorKind::pool_closed);
    }
    EXPECT_LT(seconds(waiter_done - closed_at), 0.5);
    auto later = co_await pool.acquire();
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().kind(), ErrorKind::pool_closed);
    }
    // The connection in use still works and is closed when handed back.
    CO_REQUIRE(co_await (*held)->query("select 1"));
    // A lent connection counts as open after close() too; handing it back brings the count to 0 at
    // once instead of making it idle.
    EXPECT_EQ(pool.status().open, 1u);
    held->release();
    EXPECT_EQ(pool.status().open, 0u);
  });
}

TEST(PgPool, CancelledAcquireLeavesNothingBehind) {
  run([]() -> asio::awaitable<void> {
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    auto held = co_await pool.acquire();
    CO_REQUIRE(held);
    // The || operator runs both and cancels the one that is still going when the other ends. Index
    // 1 means the sleep won and the acquire was cancelled while queued.
    auto raced = co_await (pool.acquire() || sleep_for(100ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(pool.status().waiting, 0u);
    held->release();
    // The connection becomes idle, so it was not handed to the waiter that had been cancelled.
    EXPECT_EQ(pool.status().idle, 1u);
    // A query cancelled mid-flight: the connection is not reused.
    auto lease = co_await pool.acquire();
    CO_REQUIRE(lease);
    auto slow = co_await ((*lease)->query("select pg_sleep(5)") || sleep_for(100ms));
    EXPECT_EQ(slow.index(), 1u);
    // The server still owes an answer to the cancelled statement, which a later query could take
    // for its own; the connection is closed instead.
    EXPECT_FALSE((*lease)->is_open());
    lease->release();
    EXPECT_EQ(pool.status().open, 0u);
    // The pool may hold one connection, so this succeeds only if the closed one no longer takes up
    // the place.
    auto again = co_await pool.acquire();
    CO_REQUIRE(again);
    CO_REQUIRE(co_await (*again)->query("select 1"));
  });
}

TEST(PgPool, IdleConnectionsAreClosedDownToMin) {
  run([]() -> asio::awaitable<void> {
    auto o = options();
    o.min_connections = 1;
    o.idle_timeout = 200ms;
    Pool pool(co_await asio::this_coro::executor, o);
    {
      // Holding the leases together forces three connections to be opened; giving each back first
      // would reuse the same one. The end of the block returns them all.
      std::vector<PooledConnection> leases;
      for (int i = 0; i < 3; ++i) {
        auto l = co_await pool.acquire();
        CO_REQUIRE(l);
        leases.push_back(std::move(*l));
      }
    }
    EXPECT_EQ(pool.status().idle, 3u);
    // Far longer than the 200 ms idle time, so a slow machine does not fail the test; the loop
    // ends as soon as one is left.
    auto until = Clock::now() + 3s;
    while (pool.status().open > 1 && Clock::now() < until) co_await sleep_for(20ms);
    EXPECT_EQ(pool.status().open, 1u);
    // Twice the idle time, enough for the last connection to be closed as well if the minimum were
    // not kept.
    co_await sleep_for(400ms);
    EXPECT_EQ(pool.status().open, 1u);  // min_connections stay
    auto l = co_await pool.acquire();
    CO_REQUIRE(l);
    CO_REQUIRE(co_await (*l)->query("select 1"));
  });
}

TEST(PgPool, RecoversWhenTheDatabaseComesBack) {
  // The test stops and restarts this server, which must not happen to the one shared with the
  // other tests.
  test::PgCluster own;
  std::string db = own.fresh_database(false);
  run([&]() -> asio::awaitable<void> {
    auto o = options(own.url(db));
    o.min_connections = 1;
    o.connect_timeout = 1s;
    Pool pool(co_await asio::this_coro::executor, o);
    // Leaves one idle connection in the pool, the one that the stop below breaks.
    CO_REQUIRE(co_await pool.start());
    own.stop();
    co_await sleep_for(100ms);  // the loop sees the idle connection closed
    auto start = Clock::now();
    auto down = co_await pool.acquire();
    // The acquire goes on trying for its whole second instead of failing on the first refused
    // attempt.
    EXPECT_GE(seconds(Clock::now() - start), 0.95);
    EXPECT_FALSE(down);
    if (!down) {
      EXPECT_EQ(down.error().kind(), ErrorKind::pool_timeout) << down.error().text();
    }
    own.start();
    // The connection that was idle across the restart is noticed and replaced.
    auto up = co_await pool.acquire();
    CO_REQUIRE(up);
    auto tx = (*up)->begin();
    CO_REQUIRE(tx);
    // A full transaction shows that the connection handed out is a working one and not the broken
    // idle one.
    CO_REQUIRE(co_await tx->query("select 1::int8"));
    CO_REQUIRE(co_await tx->commit());
  });
}

// Several hosts in one URL, the writable one wanted (both name one server here). When
// the server turns read-only (as a primary does when a failover demotes it), a write fails
// with 25006 and its connection is closed, not pooled again; while no server takes writes
// an acquire keeps trying until its time is up, and one waiting while a server starts
// taking writes gets a connection there, without a restart.
TEST(PgPool, SeveralHostsTheWritableOneAndReadOnlyConnectionsDropped) {
  test::PgCluster own;
  const std::string db = own.fresh_database(false);
  own.psql(db, "create table t (x int)");
  // The hosts are given as parameters because the URL's host part is empty; the single port
  // applies to both.
  const std::string url = "postgresql://" + own.user() + ":" + own.password() + "@/" + db + "?host=127.0.0.1," +
                          own.host() + "&port=" + own.port() + "&target_session_attrs=read-write";
  auto read_only = [&](bool on) {
    // This changes only the stored configuration. The reload takes effect a little later, which is
    // why the setting is polled below until it shows, for up to 10 s.
    own.psql("postgres", std::string("alter system set default_transaction_read_only = ") + (on ? "on" : "off"));
    own.psql("postgres", "select pg_reload_conf()");
    // psql ends its output with a newline, so the expected text has one too.
    const std::string want = on ? "on\n" : "off\n";
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (own.psql(db, "show default_transaction_read_only") == want) return;
    }
    // FAIL records the failure and returns from this lambda only; the test itself goes on.
    FAIL() << "the server did not turn read-only " << on;
  };
  run([&]() -> asio::awaitable<void> {
    auto o = options(url);
    o.connect_timeout = 8s;
    Pool pool(co_await asio::this_coro::executor, o);
    {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      CO_REQUIRE(co_await (*lease)->query("insert into t values (1)"));
    }
    // The lease ended with the block above, so a connection opened while the server took writes
    // now sits idle.
    EXPECT_EQ(pool.status().idle, 1u);

    read_only(true);
    // The value polled through psql was seen by another session; the pause gives the pooled
    // connection's session time to take up the reload.
    co_await sleep_for(100ms);
    {
      // The idle connection is handed out again, and only the refused write shows that its server
      // has turned read-only.
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      auto tx = (*lease)->begin();
      CO_REQUIRE(tx);
      auto refused = co_await tx->query("insert into t values (2)");
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(refused.error().sqlstate(), "25006") << refused.error().text();
      }
      // The commit after the failed statement has to fail as well, and by then the connection is
      // closed.
      EXPECT_FALSE(co_await tx->commit());
      EXPECT_FALSE((*lease)->is_open());
    }
    EXPECT_EQ(pool.status().open, 0u) << "a connection to a read-only server is not pooled again";
    const auto start = Clock::now();
    auto none = co_await pool.acquire();
    EXPECT_FALSE(none) << "no server takes writes";
    if (!none) {
      EXPECT_EQ(none.error().kind(), ErrorKind::pool_timeout) << none.error().text();
      // The limit is 8 s, so at least 7 s means the acquire did not give up early.
      EXPECT_GE(Clock::now() - start, 7s) << "retried until the time was up";
    }

    // On a thread of its own because read_only blocks: run on the loop, it would hold up the
    // retries of the acquire that is waiting for it.
    std::thread writable([&] {
      std::this_thread::sleep_for(300ms);
      read_only(false);
    });
    auto lease = co_await pool.acquire();
    // Joined before the check, which may leave the coroutine; destroying a thread that is still
    // joinable ends the program.
    writable.join();
    CO_REQUIRE(lease);
    CO_REQUIRE(co_await (*lease)->query("insert into t values (3)"));
  });
  // Row 2 is missing because its insert was refused, while 1 and 3 were written before and after
  // the read-only spell.
  EXPECT_EQ(own.psql(db, "select string_agg(x::text, ',' order by x) from t"), "1,3\n");
}

TEST(PgPool, IdleConnectionKilledWhileIdleIsReplaced) {
  run([]() -> asio::awaitable<void> {
    // With one connection at most, the process id tells whether the same connection came back.
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    int pid;
    {
      auto l = co_await pool.acquire();
      CO_REQUIRE(l);
      pid = (*l)->backend_pid();
    }
    // Sent through psql, so the connection ends from the server's side while the pool has it idle.
    cluster().psql("postgres", "select pg_terminate_backend(" + std::to_string(pid) + ")");
    // Leaves the loop time to see the connection close before the next acquire.
    co_await sleep_for(100ms);
    auto l = co_await pool.acquire();
    CO_REQUIRE(l);
    EXPECT_NE((*l)->backend_pid(), pid);
    CO_REQUIRE(co_await (*l)->query("select 1"));
  });
}

// A statement too large for the socket to take at once, sent on a connection that sat
// idle in the pool (its wait for input pending): the call waits to send, then reads its
// answer, and the connection serves the next call.
TEST(PgPool, StatementThatWaitsToSendOnAnIdleConnection) {
  run([]() -> asio::awaitable<void> {
    Pool pool(co_await asio::this_coro::executor, options_of(1));
    // The first round opens the connection; the second gets it from the idle ones, which is the
    // case of interest.
    for (int round = 0; round < 2; ++round) {
      auto l = co_await pool.acquire();
      CO_REQUIRE(l);
      // 16 << 20 is 16777216 bytes, and the server has to report exactly that length back.
      const std::string big(16 << 20, 'x');
      auto r = co_await (*l)->query("select length($1)", Params().text(big));
      CO_REQUIRE(r);
      auto n = r->single();
      CO_REQUIRE(n);
      auto length = n->get<std::int32_t>(0);
      CO_REQUIRE(length);
      EXPECT_EQ(*length, 16 << 20);
      // Runs on the same lease, so anything left unsent or unread by the large call would show
      // here.
      CO_REQUIRE(co_await (*l)->query("select 1"));
    }
  });
}

// One pool per event loop, as the service runs it: each task takes its connections from
// the pool of its own loop, and the loops never share one.
TEST(PgPoolSet, EachLoopUsesItsOwnShareOfConnections) {
  constexpr int loops = 2, tasks_per_loop = 6, each = 25;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < loops; ++i) {
    // The hint of 1 states that a single thread runs each loop, as the threads below do.
    ios.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(ios.back()->get_executor());
  }
  auto o = options();
  o.max_connections = 5;  // shared out 3 + 2
  o.min_connections = 1;  // 1 + 0
  o.connect_timeout = 10s;
  // The executors' order gives the pools their numbers, so pool 0 belongs to the first loop and
  // gets the larger share.
  PoolSet pools(executors, o);
  EXPECT_EQ(pools.max_connections(), 5u);
  EXPECT_EQ(pools.pool(0).options().max_connections, 3u);
  EXPECT_EQ(pools.pool(1).options().max_connections, 2u);
  EXPECT_EQ(pools.pool(0).options().min_connections, 1u);
  EXPECT_EQ(pools.pool(1).options().min_connections, 0u);

  // Atomic because the tasks of both loops change them from two threads.
  std::atomic<int> ok{0}, failed{0}, done{0};
  // Sized in advance, so the vector itself does not change while the two threads fill their own
  // sets.
  std::vector<std::set<int>> backends(loops);  // each loop's, touched on that loop only
  std::optional<result<void>> started;
  // The tasks are spawned from the completion of start(), so none of them acquires before the
  // start-up step has ended. The outcome is kept and checked after the threads are joined.
  asio::co_spawn(*ios[0], pools.start(), [&](std::exception_ptr e, result<void> r) {
    if (e) std::rethrow_exception(e);
    started = std::move(r);
    for (int l = 0; l < loops; ++l) {
      for (int t = 0; t < tasks_per_loop; ++t) {
        asio::co_spawn(
            *ios[std::size_t(l)],
            [&, l, t]() -> asio::awaitable<void> {
              for (int i = 0; i < each; ++i) {
                // No loop is named: the set picks the pool from the loop the caller runs on. Six
                // tasks share 3 or 2 connections, so some have to queue.
                auto c = co_await pools.acquire();
                if (!c) {
                  ++failed;
                  continue;
                }
                backends[std::size_t(l)].insert((*c)->backend_pid());
                auto tx = (*c)->begin();
                // The number differs for every query of one loop: task 2 in round 7 sends 2007 and
                // expects 2008, so an answer that reached the wrong task would be noticed.
                auto r = co_await tx->query("select $1::int8 + 1 as n", std::int64_t(t * 1000 + i));
                bool good = r && (*r)[0].get<std::int64_t>("n").value() == t * 1000 + i + 1;
                auto committed = co_await tx->commit();
                // Adds to exactly one of the two counters; a wrong value or a failed commit counts
                // as failed.
                ++(good && committed ? ok : failed);
              }
              ++done;
            },
            asio::detached);
      }
    }
  });
  // One thread per loop, until every task is done (or a minute has passed).
  const auto until = Clock::now() + 60s;
  std::vector<std::thread> threads;
  for (auto& io : ios) {
    threads.emplace_back([&io, &done, until] {
      // Keeps the loop from stopping for lack of work. The second one has none until the handler
      // of start() spawns its tasks there. Running in slices of 20 ms lets the thread look at done
      // and the time limit again.
      auto work = asio::make_work_guard(*io);
      while (done < loops * tasks_per_loop && Clock::now() < until) io->run_for(20ms);
    });
  }
  // After the joins, started and the sets can be read without locking.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(*started) << started->error().text();
  // 2 loops x 6 tasks x 25 rounds make 300 transactions.
  EXPECT_EQ(ok, loops * tasks_per_loop * each);
  EXPECT_EQ(failed, 0);
  // At most as many server processes as the pool's share, so connections were reused and not
  // opened anew for each round.
  EXPECT_LE(backends[0].size(), 3u);
  EXPECT_LE(backends[1].size(), 2u);
  for (int a : backends[0]) EXPECT_EQ(backends[1].count(a), 0u) << "backend " << a << " used on both loops";
  // Called once no thread runs the loops any more; the counts have to be 0 right after it, without
  // either loop running again.
  pools.close_stopped();
  EXPECT_TRUE(pools.pool(0).is_closed());
  EXPECT_EQ(pools.pool(0).status().open, 0u);
  EXPECT_EQ(pools.pool(1).status().open, 0u);
}

TEST(PgPoolSet, UsedFromAnotherLoopIsAProgrammingError) {
  // The set belongs to own, which is never run; the coroutine below runs on other.
  asio::io_context own, other;
  std::vector<asio::any_io_executor> executors{own.get_executor()};
  PoolSet pools(executors, options());
  bool threw = false;
  asio::co_spawn(other, [&]() -> asio::awaitable<void> {
    try {
      (void)co_await pools.acquire();
    } catch (const std::logic_error&) {
      // The flag ends up true only if both calls throw. If the first does not, it stays false and
      // the second handler leaves it so; if the second does not, the last line of the coroutine
      // clears it.
      threw = true;
    }
    try {
      (void)co_await pools.pool(0).acquire();
    } catch (const std::logic_error&) {
      threw = threw && true;
      co_return;
    }
    threw = false;
  }, asio::detached);
  other.run();
  EXPECT_TRUE(threw);
}

TEST(PgConnect, HostNamesAndEnvironment) {
  // A host name is looked up off the worker thread; the password comes from PGPASSWORD.
  std::string url = "postgresql://" + cluster().user() + "@localhost:" + cluster().port() + "/" + shared_db();
  ::setenv("PGPASSWORD", cluster().password().c_str(), 1);
  run([&]() -> asio::awaitable<void> {
    // The URL names no password. The variable is removed right after this call, before a failed
    // check can leave the coroutine, so it does not reach later tests.
    auto c = co_await Connection::open(url, Clock::now() + 5s);
    ::unsetenv("PGPASSWORD");
    CO_REQUIRE(c);
    CO_REQUIRE(co_await (*c)->query("select 1"));
    // Names under .invalid are reserved and do not resolve.
    auto unknown = co_await Connection::open("postgresql://u@no-such-host.invalid/db", Clock::now() + 5s);
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().kind(), ErrorKind::connection);
      // An unknown host counts as a lasting error, unlike a server that is merely not answering
      // yet.
      EXPECT_FALSE(is_transient_connect_error(unknown.error())) << unknown.error().text();
    }
  });
}

}  // namespace
}  // namespace qv::pg::testing
