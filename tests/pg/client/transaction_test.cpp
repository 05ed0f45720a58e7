// Transactions: round trips, rollback of whatever is not committed, errors inside a
// transaction, first-row reads, statement cache, timeouts, a backend killed mid-way.

#include "helpers.hpp"

#include <boost/asio/detached.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv::pg::testing {
namespace {

// Functions shaped like the service's routines, in the shared database.
void create_schema() {
  static std::once_flag once;
  std::call_once(once, [] {
    cluster().psql(shared_db(), R"sql(
      create table seen(dn text, ip text, at timestamptz, major int4);
      create table bans(ip inet, jail text, agent int8);
      create function register(text, text, timestamptz, int4, int4, int4) returns int8
        language sql as $$ insert into seen values ($1, $2, $3, $4) returning 41 + coalesce($4, 0)::int8 $$;
      create function ban(inet, text, timestamptz, timestamptz, int8, text, text) returns table(id int8)
        language sql as $$ insert into bans values ($1, $2, $5) returning $5 $$;
      create function narrow(text) returns int4
        language sql as $$ insert into bans values ('10.0.0.1', $1, 0) returning 1 $$;
      create procedure confirm(int8, int8[], timestamptz)
        language sql as $$ insert into bans select '10.0.0.2', 'confirm', unnest($2) $$;
      create function narrow_unless_refused(text) returns int4 language plpgsql as $$ begin
        insert into bans values ('10.0.0.3', $1, 0);
        if $1 like 'qc-%refused' then raise exception 'refused %', $1; end if;
        return 1; end $$;
    )sql");
  });
}

std::int64_t count(const std::string& table_where) {
  return std::stoll(cluster().psql(shared_db(), "select count(*) from " + table_where));
}

Params register_params(const std::string& dn) {
  Params p;
  p.text(dn).text("192.0.2.1").timestamptz(std::chrono::system_clock::now()).int4(1).int4(4).int4(0);
  return p;
}

TEST(PgTransaction, RequestShapedTransactionTakesThreeRoundTrips) {
  create_schema();
  const std::int64_t before = count("bans where jail = 'rt'");
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    for (int round = 0; round < 2; ++round) {
      auto before = c->stats();
      auto tx = c->begin();
      CO_REQUIRE(tx);
      auto id = co_await tx->query("select register($1, $2, $3, $4, $5, $6) as id", register_params("CN=rt"));
      CO_REQUIRE(id);
      auto agent = (*id)[0].get<std::int64_t>("id");
      CO_REQUIRE(agent);
      EXPECT_EQ(*agent, 42);
      Params ban;
      ban.inet(net("198.51.100.0/24")).text("rt").timestamptz(std::chrono::system_clock::now())
          .null(oid::timestamptz).int8(*agent).text("192.0.2.1").null(oid::text);
      auto row = co_await tx->query_first("\nselect * from ban(\n    $1,\n    $2,\n    $3,\n    $4,\n    $5,\n    $6,\n    $7\n)\n    ", ban);
      CO_REQUIRE(row);
      EXPECT_EQ(row->first().value().get<std::int64_t>(0).value(), 42);
      auto done = co_await tx->commit();
      CO_REQUIRE(done);
      EXPECT_EQ(c->stats().round_trips - before.round_trips, 3u);
      // BEGIN, both statements and COMMIT are prepared once, with their first use.
      EXPECT_EQ(c->stats().prepares - before.prepares, round == 0 ? 4u : 0u);
      EXPECT_TRUE(c->is_clean());
    }
  });
  EXPECT_EQ(count("bans where jail = 'rt'") - before, 2);
}

TEST(PgTransaction, DroppedTransactionIsRolledBack) {
  create_schema();
  run([]() -> asio::awaitable<void> {
    // A connection used alone: the next transaction starts with the rollback.
    auto c = co_await connect();
    {
      auto tx = c->begin();
      CO_REQUIRE(tx);
      CO_REQUIRE(co_await tx->query("select narrow('dropped-1')"));
    }
    EXPECT_FALSE(c->is_clean());
    EXPECT_EQ(count("bans where jail = 'dropped-1'"), 0);  // not visible: still uncommitted
    auto tx = c->begin();
    CO_REQUIRE(tx);
    auto n = co_await tx->query("select count(*) from bans where jail = 'dropped-1'");
    CO_REQUIRE(n);
    EXPECT_EQ((*n)[0].get<std::int64_t>(0).value(), 0);
    CO_REQUIRE(co_await tx->commit());
    EXPECT_TRUE(c->is_clean());

    // Through the pool: rolled back when handed back, then reused.
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    int pid;
    {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      pid = (*lease)->backend_pid();
      auto t = (*lease)->begin();
      CO_REQUIRE(t);
      CO_REQUIRE(co_await t->query("select narrow('dropped-2')"));
    }
    auto lease = co_await pool.acquire();
    CO_REQUIRE(lease);
    EXPECT_EQ((*lease)->backend_pid(), pid);
    EXPECT_TRUE((*lease)->is_clean());
    EXPECT_EQ(count("bans where jail = 'dropped-2'"), 0);
  });
}

TEST(PgTransaction, StatementErrorLeavesTheConnectionClean) {
  create_schema();
  run([]() -> asio::awaitable<void> {
    auto o = options_of(1);
    Pool pool(co_await asio::this_coro::executor, o);
    int pid;
    {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      pid = (*lease)->backend_pid();
      auto tx = (*lease)->begin();
      CO_REQUIRE(tx);
      CO_REQUIRE(co_await tx->query("select narrow('failed')"));
      auto bad = co_await tx->query("select no_such_function($1)", Params().int8(1));
      EXPECT_FALSE(bad);
      if (!bad) {
        EXPECT_EQ(bad.error().kind(), ErrorKind::server);
        EXPECT_EQ(bad.error().sqlstate(), "42883");
        EXPECT_EQ(bad.error().text(), "error returned from database: function no_such_function(bigint) does not exist");
        EXPECT_EQ(bad.error().message(), "function no_such_function(bigint) does not exist");
      }
      // Further use and commit report the failure; nothing is committed.
      auto more = co_await tx->query("select 1");
      EXPECT_FALSE(more);
      auto commit = co_await tx->commit();
      EXPECT_FALSE(commit);
      if (!commit) {
        EXPECT_EQ(commit.error().sqlstate(), "42883");
      }
    }
    auto lease = co_await pool.acquire();
    CO_REQUIRE(lease);
    EXPECT_EQ((*lease)->backend_pid(), pid);
    auto tx = (*lease)->begin();
    CO_REQUIRE(tx);
    auto one = co_await tx->query("select 1::int8");
    CO_REQUIRE(one);
    CO_REQUIRE(co_await tx->commit());
    EXPECT_EQ(count("bans where jail = 'failed'"), 0);
  });
}

TEST(PgTransaction, DecodeErrorMeansNothingIsCommitted) {
  create_schema();
  run([]() -> asio::awaitable<void> {
    Pool pool(co_await asio::this_coro::executor, options());
    for (const char* sql : {"select narrow($1) as id", "select null::int8 as id from (select narrow($1)) x"}) {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      auto tx = (*lease)->begin();
      CO_REQUIRE(tx);
      auto rows = co_await tx->query(sql, Params().text("undecodable"));
      CO_REQUIRE(rows);
      auto id = (*rows)[0].get<std::int64_t>("id");
      EXPECT_FALSE(id);
      if (!id) {
        EXPECT_EQ(id.error().kind(), ErrorKind::decode);
      }
      // The caller stops here without committing.
    }
    co_await sleep_for(100ms);  // hand-back rollbacks run in the background
    EXPECT_EQ(count("bans where jail = 'undecodable'"), 0);
    auto status = pool.status();
    EXPECT_GE(status.idle, 1u);
    EXPECT_EQ(status.idle, status.open);  // rolled back and pooled, not lost
  });
}

TEST(PgTransaction, FirstRowOnly) {
  create_schema();
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    auto tx = c->begin();
    CO_REQUIRE(tx);
    auto first = co_await tx->query_first("select g::int8 as g from generate_series(1, 5000) g");
    CO_REQUIRE(first);
    EXPECT_EQ(first->size(), 1);
    EXPECT_EQ(first->first().value().get<std::int64_t>("g").value(), 1);
    auto none = co_await tx->query_first("select 1::int8 as g where false");
    CO_REQUIRE(none);
    EXPECT_EQ(none->size(), 0);
    EXPECT_EQ(none->column_name(0), "g");
    auto next = co_await tx->query("select 2::int8");
    CO_REQUIRE(next);
    CO_REQUIRE(co_await tx->commit());
    // A statement that fails after its first row has failed.
    auto tx2 = c->begin();
    CO_REQUIRE(tx2);
    auto late = co_await tx2->query_first("select (10 / (3 - g))::int8 from generate_series(1, 5) g");
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().sqlstate(), "22012");
    }
  });
}

TEST(PgTransaction, StatementCacheFollowsTheSchema) {
  create_schema();
  static int runs = 0;
  const std::string fn = "later_fn_" + std::to_string(runs++);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect();
    const std::string call = "select " + fn + "()";
    // A statement whose preparation failed is prepared again on its next use.
    auto missing = co_await c->query(call);
    EXPECT_FALSE(missing);
    cluster().psql(shared_db(), "create function " + fn + "() returns int8 language sql as 'select 5::int8'");
    auto found = co_await c->query(call);
    CO_REQUIRE(found);
    EXPECT_EQ((*found)[0].get<std::int64_t>(0).value(), 5);
    // A function replaced with another result type: one failure, then prepared afresh.
    cluster().psql(shared_db(), "drop function " + fn + "(); create function " + fn +
                                    "() returns text language sql as 'select ''t'''");
    auto changed = co_await c->query(call);
    EXPECT_FALSE(changed);
    if (!changed) {
      EXPECT_EQ(changed.error().sqlstate(), "0A000");  // cached plan must not change result type
      changed = co_await c->query(call);
    }
    CO_REQUIRE(changed);
    EXPECT_EQ((*changed)[0].get<std::string>(0).value(), "t");
    // The same text with other parameter types is another statement.
    auto a = co_await c->query("select $1::text", Params().int4(3));
    auto b = co_await c->query("select $1::text", Params().int8(4));
    CO_REQUIRE(a);
    CO_REQUIRE(b);
    EXPECT_EQ((*b)[0].get<std::string>(0).value(), "4");
  });
}

TEST(PgTransaction, ProcedureWithArrays) {
  create_schema();
  const std::int64_t before = count("bans where jail = 'confirm'");
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    for (std::vector<std::int64_t> ids : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{7, 7, -3}}) {
      auto tx = c->begin();
      CO_REQUIRE(tx);
      Params p;
      p.int8(1).int8_array(ids).timestamptz(std::chrono::system_clock::now());
      CO_REQUIRE(co_await tx->execute("CALL confirm($1, $2, $3)", p));
      CO_REQUIRE(co_await tx->commit());
    }
  });
  EXPECT_EQ(count("bans where jail = 'confirm'") - before, 3);
}

TEST(PgTransaction, QueryPastItsDeadlineClosesTheConnection) {
  run([]() -> asio::awaitable<void> {
    auto o = options();
    o.connection.query_timeout = 300ms;
    Pool pool(co_await asio::this_coro::executor, o);
    {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      auto start = Clock::now();
      auto slow = co_await (*lease)->query("select pg_sleep(5)");
      EXPECT_LT(Clock::now() - start, 3s);
      EXPECT_FALSE(slow);
      if (!slow) {
        EXPECT_EQ(slow.error().kind(), ErrorKind::timeout);
      }
      EXPECT_FALSE((*lease)->is_open());
      auto again = co_await (*lease)->query("select 1");
      EXPECT_FALSE(again);
    }
    EXPECT_EQ(pool.status().open, 0u);
    auto lease = co_await pool.acquire();
    CO_REQUIRE(lease);
    CO_REQUIRE(co_await (*lease)->query("select 1"));
  });
}

TEST(PgTransaction, ShorterTimeoutAfterALongerOne) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();  // 30 s per call by default
    CO_REQUIRE(co_await c->query("select 1"));
    c->set_query_timeout(300ms);
    auto start = Clock::now();
    auto slow = co_await c->query("select pg_sleep(5)");
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(slow);
    if (!slow) {
      EXPECT_EQ(slow.error().kind(), ErrorKind::timeout);
      EXPECT_EQ(slow.error().text(), "database operation timed out after 300 ms");
    }
  });
}

// A statement that runs out of time is cancelled on the server before its connection is
// closed: the server would otherwise run it to its end (a closed client goes unnoticed
// while a statement runs), holding its locks meanwhile. Alone, and inside a transaction
// holding row locks.
TEST(PgTransaction, StatementPastItsDeadlineIsCancelledOnTheServer) {
  create_schema();
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    run([in_transaction]() -> asio::awaitable<void> {
      auto c = co_await connect();
      c->set_query_timeout(300ms);
      const int pid = c->backend_pid();
      result<Rows> slow;
      if (in_transaction) {
        auto tx = c->begin();
        CO_REQUIRE(tx);
        CO_REQUIRE(co_await tx->query("select ip from bans for update"));
        slow = co_await tx->query("select pg_sleep(30)");
      } else {
        slow = co_await c->query("select pg_sleep(30)");
      }
      EXPECT_FALSE(slow);
      if (!slow) {
        EXPECT_EQ(slow.error().kind(), ErrorKind::timeout) << slow.error().text();
      }
      EXPECT_FALSE(c->is_open());
      const std::string running = "select count(*) from pg_stat_activity where pid = " + std::to_string(pid) +
                                  " and state = 'active' and query like '%pg_sleep%'";
      std::string left = "1\n";
      for (auto until = Clock::now() + 10s; Clock::now() < until; co_await sleep_for(50ms)) {
        left = cluster().psql("postgres", running);
        if (left == "0\n") break;
      }
      EXPECT_EQ(left, "0\n") << "the statement still runs on the server";
    });
  }
}

// A loop torn down while a call waits for its answer takes the waiting task with it, and
// the connection that task holds is closed: the server sees the session end (it checks
// its client every 100 ms while the statement runs).
TEST(PgTransaction, LoopTornDownWhileACallWaitsClosesItsConnection) {
  const std::string u = url();  // the cluster is up before the loop's clock starts
  int pid = 0;
  bool answered = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await connect(u);
          CO_REQUIRE(co_await c->query("set client_connection_check_interval = 100"));
          pid = c->backend_pid();
          [[maybe_unused]] auto slow = co_await c->query("select pg_sleep(30)");
          answered = true;
        },
        asio::detached);
    for (auto until = Clock::now() + 30s; pid == 0 && Clock::now() < until;) io.run_one_for(100ms);
    ASSERT_NE(pid, 0);
    io.run_for(200ms);  // the statement is in flight
  }
  EXPECT_FALSE(answered);
  const std::string session = "select count(*) from pg_stat_activity where pid = " + std::to_string(pid);
  std::string left = "1\n";
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    left = cluster().psql("postgres", session);
    if (left == "0\n") break;
  }
  EXPECT_EQ(left, "0\n") << "the connection outlived its loop";
}

TEST(PgTransaction, BackendTerminatedMidTransaction) {
  create_schema();
  run([]() -> asio::awaitable<void> {
    Pool pool(co_await asio::this_coro::executor, options());
    int pid;
    {
      auto lease = co_await pool.acquire();
      CO_REQUIRE(lease);
      pid = (*lease)->backend_pid();
      auto tx = (*lease)->begin();
      CO_REQUIRE(tx);
      CO_REQUIRE(co_await tx->query("select narrow('terminated')"));
      cluster().psql("postgres", "select pg_terminate_backend(" + std::to_string(pid) + ")");
      co_await sleep_for(100ms);
      auto next = co_await tx->query("select 1::int8");
      EXPECT_FALSE(next);
      if (!next) {
        EXPECT_EQ(next.error().kind(), ErrorKind::connection) << next.error().text();
        EXPECT_EQ(next.error().sqlstate(), "57P01") << next.error().text();
      }
      EXPECT_FALSE(co_await tx->commit());
    }
    EXPECT_EQ(pool.status().open, 0u);  // discarded, not pooled
    auto lease = co_await pool.acquire();
    CO_REQUIRE(lease);
    EXPECT_NE((*lease)->backend_pid(), pid);
    auto tx = (*lease)->begin();
    CO_REQUIRE(tx);
    CO_REQUIRE(co_await tx->query("select 1::int8"));
    CO_REQUIRE(co_await tx->commit());
    EXPECT_EQ(count("bans where jail = 'terminated'"), 0);
  });
}

// The last statement of a transaction and its commit in one round trip, once the
// statement's first run passed its check: what the transaction ran commits together, and
// a statement that fails commits nothing of it.
TEST(PgTransaction, OneRoundTripCommitsTheWholeTransactionOrNothing) {
  create_schema();
  struct Case {
    const char* jail;
    bool earlier_statement;   // the transaction ran a statement of its own before
    bool dropped_before;      // the connection was left inside a dropped transaction
    std::int64_t committed;   // rows of `jail%` afterwards
  };
  const Case cases[] = {
      {"qc-alone", false, false, 1},
      {"qc-after-a-statement", true, false, 2},
      {"qc-after-a-dropped-one", false, true, 1},
      {"qc-refused", false, false, 0},
      {"qc-after-a-statement-refused", true, false, 0},
  };
  const Transaction::RowCheck accept = [](const Rows&) -> result<void> { return {}; };
  const std::string sql = "select narrow_unless_refused($1) as n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jail);
    const std::string jail = c.jail;
    const bool refused = jail.ends_with("refused");
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect();
      {  // the statement's first run: checked before COMMIT
        auto tx = conn->begin();
        CO_REQUIRE(tx);
        const std::string first = "first-" + jail;
        CO_REQUIRE(co_await tx->query_and_commit(accept, sql, first));
      }
      if (c.dropped_before) {
        auto tx = conn->begin();
        CO_REQUIRE(tx);
        const std::string dropped = jail + "-dropped";
        CO_REQUIRE(co_await tx->query("select narrow($1)", dropped));
      }
      auto tx = conn->begin();
      CO_REQUIRE(tx);
      if (c.earlier_statement) {
        const std::string early = jail + "-early";
        CO_REQUIRE(co_await tx->query("select narrow($1)", early));
      }
      const auto before = conn->stats();
      auto rows = co_await tx->query_and_commit(accept, sql, jail);
      EXPECT_EQ(conn->stats().round_trips - before.round_trips, 1u);
      if (refused) {
        EXPECT_FALSE(rows);
        if (!rows) {
          EXPECT_EQ(rows.error().text(), "error returned from database: refused " + jail);
        }
      } else {
        CO_REQUIRE(rows);
        EXPECT_EQ((*rows)[0].get<std::int32_t>(0).value(), 1);
        EXPECT_TRUE(conn->is_clean());
      }
      // The connection goes on: the next transaction commits its own work alone.
      auto next = conn->begin();
      CO_REQUIRE(next);
      const std::string after = "after-" + jail;
      CO_REQUIRE(co_await next->query_and_commit(accept, sql, after));
    });
    EXPECT_EQ(count("bans where jail like '" + jail + "%'"), c.committed);
    EXPECT_EQ(count("bans where jail = 'after-" + jail + "'"), 1);
  }
}

TEST(PgTransaction, MisuseIsAProgrammingError) {
  run([]() -> asio::awaitable<void> {
    auto c = co_await connect();
    auto tx = c->begin();
    CO_REQUIRE(tx);
    EXPECT_THROW((void)c->begin(), std::logic_error);
    EXPECT_THROW((void)co_await c->query("select 1"), std::logic_error);
    CO_REQUIRE(co_await tx->query("select 1"));
    CO_REQUIRE(co_await tx->commit());
    EXPECT_THROW((void)co_await tx->commit(), std::logic_error);
    EXPECT_THROW((void)co_await tx->query("select 1"), std::logic_error);
    // None of it left the connection unusable.
    EXPECT_TRUE(c->is_clean());
    CO_REQUIRE(co_await c->query("select 1"));
  });
}

}  // namespace
}  // namespace qv::pg::testing
