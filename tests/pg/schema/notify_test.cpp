// Which statements tell the waiting feed that actions were added: every one that opens or
// lifts a ban, once, and only when its transaction commits.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNow = "2030-01-01 00:00:00+00";

// A session listening on the feed's channel.
class Listener {
 public:
  explicit Listener(const std::string& conninfo) : conn_(conninfo) { conn_.exec("listen quorvane_actions"); }

  // The payloads received until `sentinel` arrives (within a deadline).
  std::vector<std::string> until(const std::string& sentinel) {
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      PQconsumeInput(conn_.raw());
      while (PGnotify* n = PQnotifies(conn_.raw())) {
        std::string payload = n->extra;
        PQfreemem(n);
        if (payload == sentinel) return got;
        got.push_back(payload);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no sentinel " << sentinel;
        return got;
      }
      pollfd p{PQsocket(conn_.raw()), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

 private:
  Conn conn_;
};

class Notify : public ::testing::Test {
 protected:
  Notify() : db_(schema_database()), writer_(PgCluster::shared().conninfo(db_)), listener_(PgCluster::shared().conninfo(db_)) {
    a_ = writer_.register_agent("CN=a", kNow);
    b_ = writer_.register_agent("CN=b", kNow);
  }

  // What `statement` sent, in order (a sentinel sent after it ends the wait).
  std::vector<std::string> sent_by(const std::string& statement) {
    writer_.exec(statement);
    std::string sentinel = "sentinel-" + std::to_string(++sentinels_);
    writer_.exec("select pg_notify('quorvane_actions', $1)", {p_text(sentinel)});
    return listener_.until(sentinel);
  }
  std::string ban(const std::string& ip, std::int64_t agent, const std::string& expires = "null") {
    return "select create_ban('" + ip + "', 'sshd', '" + std::string(kNow) + "', " + expires + ", " +
           std::to_string(agent) + ", 'x', null)";
  }

  std::string db_;
  Conn writer_;
  Listener listener_;
  std::int64_t a_ = 0, b_ = 0;
  int sentinels_ = 0;
};

TEST_F(Notify, EveryStatementThatAddsActionsNotifiesOnceWithItsLastId) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sent_by(ban("192.0.2.1", a_)), V{"1"});                     // opened
  EXPECT_EQ(sent_by(ban("192.0.2.1", b_)), V{});                        // joined: no action
  EXPECT_EQ(sent_by(ban("192.0.2.2", a_, "'2000-01-01 00:00:00+00'")), V{});  // over already: recorded only
  EXPECT_EQ(sent_by(ban("192.0.2.3", a_)), V{"2"});
  // One unban lifting two bans: one notification, its highest id.
  EXPECT_EQ(sent_by("select create_unban('192.0.2.0/24', '" + std::string(kNow) + "', " + std::to_string(b_) + ", 'x')"),
            V{"4"});
  EXPECT_EQ(sent_by("select create_unban('192.0.2.0/24', '" + std::string(kNow) + "', " + std::to_string(b_) + ", 'x')"),
            V{});                                                       // nothing left to lift
  EXPECT_EQ(sent_by(ban("198.51.100.7", a_, "'2030-01-01 01:00:00+00'")), V{"5"});
  writer_.exec("update ban set expires_at = now() - interval '1 second' where network = '198.51.100.7'");
  EXPECT_EQ(sent_by("select create_unban_expired()"), V{"6"});          // the sweep
  EXPECT_EQ(sent_by("select create_unban_expired()"), V{});
  EXPECT_EQ(sent_by(ban("203.0.113.9", a_)), V{"7"});
  EXPECT_EQ(sent_by("select allowlist_add('203.0.113.0/24', 'office')"), V{"8"});  // allowlist lift
  EXPECT_EQ(sent_by(ban("203.0.113.10", a_)), V{});                     // refused
  // Listing and confirming add nothing.
  EXPECT_EQ(sent_by("select * from list_changes_for_agent(" + std::to_string(a_) + ")"), V{});
  EXPECT_EQ(sent_by("call confirm_actions(" + std::to_string(a_) + ", '{1,4}', now())"), V{});
  EXPECT_EQ(sent_by("select * from list_changes_for_agents('{" + std::to_string(a_) + "," + std::to_string(b_) + "}')"),
            V{});
}

TEST_F(Notify, DeliveredOnlyWhenTheTransactionCommits) {
  using V = std::vector<std::string>;
  writer_.exec("begin");
  writer_.exec(ban("192.0.2.1", a_));
  writer_.exec("rollback");
  EXPECT_EQ(sent_by("select 1"), V{});

  // Committed on a second session while the first holds its own ban open.
  Conn other(PgCluster::shared().conninfo(db_));
  other.exec("begin");
  other.exec(ban("192.0.2.5", b_));
  EXPECT_EQ(sent_by(ban("192.0.2.6", a_)), V{"3"});  // 1 was rolled back, 2 is in flight
  other.exec("commit");
  EXPECT_EQ(sent_by("select 1"), V{"2"});
}

}  // namespace
}  // namespace qv::test
