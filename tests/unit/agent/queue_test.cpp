// The on-disk report queue and its delivery: order, concurrent writers, crash leftovers,
// and what each answer of the service does to an entry.

#include "agent/delivery.hpp"
#include "agent/file_lock.hpp"
#include "agent/queue.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

namespace qv::agent {
namespace {

// Puts reports into a real queue directory, delivers them through a scripted service and checks
// both what was sent and what stays on disk. The fixture gives each test its own directory, queue
// and FakeHttp; add() fills the queue, flush() runs flush_queue over it, and sent_ips() lists the
// requests that resulted. A test sets http.answer before it flushes, since the fake otherwise
// fails each request. One test forks real writer processes, and another holds the delivery lock
// itself to get in the deliverer's way.
Report ban(std::string ip, std::string jail = "sshd") {
  return Report{ReportKind::ban, std::move(jail), std::move(ip), Timestamp{1700000600'000000}, Timestamp{1}};
}
Report unban(std::string ip) { return Report{ReportKind::unban, "sshd", std::move(ip), std::nullopt, Timestamp{2}}; }

// The 18 is the length of the searched text, quotes and colon included, so start lands on the
// first character of the address. Ban and unban bodies both carry this field.
std::string ip_of(const std::string& body) {
  auto start = body.find("\"destination_ip\":\"") + 18;
  return body.substr(start, body.find('"', start) - start);
}

class QueueTest : public ::testing::Test {
 protected:
  // Must stay declared before queue, whose initializer reads dir.path(); members are built in this
  // order and destroyed in reverse, so the directory also outlives the queue object.
  test::ScratchDir dir;
  ReportQueue queue{dir.path()};
  test::FakeHttp http;
  AgentVersion version{1, 2, 3};

  // A fatal failure here keeps googletest from running the test body on a queue that was not
  // prepared.
  void SetUp() override { ASSERT_TRUE(queue.prepare()); }

  void add(const Report& r) { ASSERT_TRUE(queue.enqueue(r)); }

  FlushResult flush() {
    FlushOptions o;
    return flush_queue(queue, http, version, o);
  }

  // Lists attempts, not deliveries: the fake records a request before it answers, so a report that
  // failed and was sent again appears twice. The path in front tells a ban from an unban of the
  // same address.
  std::vector<std::string> sent_ips() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests) out.push_back(r.path + " " + ip_of(r.body));
    return out;
  }
};

TEST_F(QueueTest, DeliversInOrderAndKeepsTheRestBehindAFailure) {
  add(ban("192.0.2.1"));
  add(ban("192.0.2.2"));
  add(unban("192.0.2.1"));
  add(ban("192.0.2.3"));

  // The service fails on the third report: the first two are gone, the rest waits in place.
  http.answer = [n = 0](const test::Request&) mutable { return ++n == 3 ? test::status(503) : test::status(201); };
  FlushResult first = flush();
  EXPECT_TRUE(first.stopped);
  EXPECT_EQ(first.delivered, 2u);
  // The unban that got the 503 and the ban behind it, which was not tried. Sending that one first
  // could reorder a ban and an unban of one address.
  EXPECT_EQ(first.remaining, 2u);
  EXPECT_EQ(queue.entries()->size(), 2u);

  http.answer = [](const test::Request&) { return test::status(200); };
  FlushResult second = flush();
  EXPECT_FALSE(second.stopped);
  EXPECT_EQ(second.delivered, 2u);
  EXPECT_TRUE(queue.entries()->empty());
  // The unban is listed twice, once for the 503 and once for the retry; the two bans delivered
  // earlier are not sent again.
  EXPECT_EQ(sent_ips(), (std::vector<std::string>{"/ban-ip 192.0.2.1", "/ban-ip 192.0.2.2", "/unban-ip 192.0.2.1",
                                                  "/unban-ip 192.0.2.1", "/ban-ip 192.0.2.3"}));

  // A later report after the queue ran empty still sorts after anything older.
  add(ban("192.0.2.4"));
  add(ban("192.0.2.5"));
  auto names = queue.entries();
  ASSERT_EQ(names->size(), 2u);
  EXPECT_LT((*names)[0], (*names)[1]);
}

TEST_F(QueueTest, WhatEachAnswerDoes) {
  struct Case {
    std::function<result<HttpResponse>()> answer;
    bool kept;  // still queued, and later entries wait behind it
  };
  // Answers about the report itself (422, 413) drop it, because a retry would get the same answer.
  // Those that speak of the connection, the setup or a passing state keep it, since the same
  // report may succeed later.
  const Case cases[] = {
      {[] { return test::status(201); }, false},
      {[] { return test::status(200); }, false},
      {[] { return test::status(422); }, false},  // the service will never take it: dropped
      {[] { return test::status(413); }, false},
      {[] { return test::status(500); }, true},
      {[] { return test::status(503); }, true},
      {[] { return test::status(401); }, true},  // certificate: the operator's to fix
      {[] { return test::status(403); }, true},
      {[] { return test::status(400); }, true},  // the TLS proxy's answer to a bad client certificate
      {[] { return test::status(404); }, true},  // wrong server_url
      {[] { return test::status(408); }, true},
      {[] { return test::status(429); }, true},
      {[] { return test::status(302); }, true},
      {[]() -> result<HttpResponse> { return Error(ErrorKind::io, "timed out"); }, true},
  };
  for (const Case& c : cases) {
    // The fake collects requests over the whole test, so the counts below need a fresh start in
    // each case.
    http.requests.clear();
    add(ban("192.0.2.1"));
    add(ban("192.0.2.2"));
    // Only the first request gets the answer under test and later ones get 201. A dropped entry
    // therefore shows as two requests and an empty queue, a kept one as a single request with both
    // entries left.
    http.answer = [&, n = 0](const test::Request&) mutable { return ++n == 1 ? c.answer() : test::status(201); };
    FlushResult r = flush();
    if (c.kept) {
      EXPECT_TRUE(r.stopped);
      EXPECT_EQ(http.requests.size(), 1u);
      EXPECT_EQ(queue.entries()->size(), 2u);
    } else {
      EXPECT_FALSE(r.stopped);
      EXPECT_EQ(http.requests.size(), 2u);
      EXPECT_TRUE(queue.entries()->empty());
    }
    // Clean slate for the next case.
    http.answer = [](const test::Request&) { return test::status(201); };
    // After a kept case both entries are still queued; without this the next case would start with
    // them and its counts would be wrong.
    flush();
  }
}

TEST_F(QueueTest, CrashLeftoversAreNeverSentAsReports) {
  add(ban("192.0.2.1"));
  // A writer that died before linking its entry leaves a hidden temporary file...
  { std::ofstream(queue.dir() / ".tmp-999-0000000000000001") << "{\"kind\":\"ban\",\"jail\":\"ss"; }
  // ...and a file system that lost the tail of an entry leaves a cut entry.
  { std::ofstream(queue.dir() / "00000000000000000002.report") << "{\"kind\":\"ban\",\"jail\":\"sshd\",\"ip\":\"192.0.2."; }
  // Queued while the cut entry is already there, so delivery has to get past that entry to reach
  // this one.
  add(ban("192.0.2.3"));

  http.answer = [](const test::Request&) { return test::status(201); };
  FlushResult r = flush();
  // Unlike a failed request, a damaged entry does not hold up those behind it: waiting would not
  // mend it.
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.delivered, 2u);
  EXPECT_EQ(r.damaged, 1u);
  EXPECT_EQ(sent_ips(), (std::vector<std::string>{"/ban-ip 192.0.2.1", "/ban-ip 192.0.2.3"}));
  // Set aside under its own name instead of deleted, so its content can still be looked at.
  EXPECT_TRUE(std::filesystem::exists(queue.dir() / "damaged" / "00000000000000000002.report"));
  EXPECT_TRUE(std::filesystem::exists(queue.dir() / ".tmp-999-0000000000000001"));
  queue.sweep_temporaries(std::chrono::seconds(3600));  // young: kept (its writer may be alive)
  EXPECT_TRUE(std::filesystem::exists(queue.dir() / ".tmp-999-0000000000000001"));
  // A negative age makes even a file written a moment ago old enough, so the test need not sleep.
  queue.sweep_temporaries(std::chrono::seconds(-1));
  EXPECT_FALSE(std::filesystem::exists(queue.dir() / ".tmp-999-0000000000000001"));
}

TEST_F(QueueTest, ConcurrentWritersNeitherCollideNorReorder) {
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Processes share no memory, and each child opens its own ReportQueue, so unique names and
    // their order can come only from the directory they share.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReportQueue q(dir.path());
      for (int i = 0; i < kEach; ++i) {
        if (!q.enqueue(ban(fmt::format("10.0.{}.{}", w, i), fmt::format("w{}", w)))) _exit(1);
      }
      // _exit leaves at once. Were the child to return into the test, its copy of dir would be
      // destroyed and would delete the directory under the other writers.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto names = queue.entries();
  // 4 writers with 25 reports each: two writers choosing the same name would leave fewer than 100
  // entries.
  ASSERT_EQ(names->size(), std::size_t(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const auto& name : *names) {
    auto r = decode_entry(*queue.read(name));
    ASSERT_TRUE(r) << name;
    // The jail carries the writer's number, "w2" giving 2; this reads one digit, so kWriters must
    // not go above 10.
    int w = r->jail[1] - '0';
    EXPECT_EQ(r->ip, fmt::format("10.0.{}.{}", w, next[w]));
    ++next[w];
  }
}

TEST_F(QueueTest, OneDelivererAtATimeAndDeadlinesHold) {
  add(ban("192.0.2.1"));
  http.answer = [](const test::Request&) { return test::status(201); };
  {
    auto held = FileLock::acquire(queue.delivery_lock());
    ASSERT_TRUE(held);
    FlushOptions o;
    // The lock is held by this very block, so a flush that waited for it would wait on its own
    // caller.
    o.wait_for_lock = false;
    FlushResult r = flush_queue(queue, http, version, o);
    EXPECT_TRUE(r.busy);
    EXPECT_TRUE(http.requests.empty());
  }
  FlushOptions late;
  // Already reached when the flush starts, so it has to stop before the first request and leave
  // the entry queued. The lock was released at the end of the block above, so it is not what stops
  // this flush.
  late.deadline = std::chrono::steady_clock::now();
  FlushResult r = flush_queue(queue, http, version, late);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(http.requests.empty());
  EXPECT_EQ(queue.entries()->size(), 1u);
}

}  // namespace
}  // namespace qv::agent
