#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using qv::log::Filter;
using qv::log::Level;

// Allocations made by the calling thread.
thread_local long allocations = 0;

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(LogFilter, ThresholdsFollowPathSegments) {
  Filter f(Level::info, {{"web", Level::warn}});
  struct Case {
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {Level::info, "web", false},
      {Level::warn, "web", true},
      {Level::error, "web", true},
      {Level::info, "web::server", false},
      {Level::warn, "web::server::conn", true},
      {Level::info, "web_pool", true},  // a sibling name is not beneath the framework
      {Level::info, "webx::y", true},
      {Level::warn, "quorvane_server::http::_", true},
      {Level::info, "quorvane_server::http", true},
      {Level::info, "auth", true},
      {Level::debug, "auth", false},
      {Level::trace, "pg::pool", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.passes(c.level, c.target), c.passes) << qv::log::level_name(c.level) << " " << c.target;
  }
}

TEST(LogLine, FormatInLocalTime) {
  ::setenv("TZ", "XYZ-2", 1);  // two hours ahead of UTC
  ::tzset();
  std::time_t before = std::time(nullptr);
  std::string line = qv::log::format_line(Level::warn, "quorvane_server::http::_", "first\nsecond");
  std::time_t after = std::time(nullptr);
  // "[" + "YYYY-MM-DD hh:mm:ss" + the rest, the message's line break kept.
  const std::string shape = "####-##-## ##:##:##";
  ASSERT_EQ(line.size(), 1 + shape.size() + 45) << line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[1 + i];
    ASSERT_TRUE(shape[i] == '#' ? (c >= '0' && c <= '9') : c == shape[i]) << line;
  }
  EXPECT_EQ(line.front(), '[');
  EXPECT_EQ(line.substr(1 + shape.size()), " WARN quorvane_server::http::_] first\nsecond\n");
  // The hour is UTC + 2.
  int hour = std::stoi(line.substr(12, 2));
  bool matched = false;
  for (std::time_t t : {before, after}) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    if ((utc.tm_hour + 2) % 24 == hour) matched = true;
  }
  EXPECT_TRUE(matched) << line;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogLine, LevelNamesUnpadded) {
  EXPECT_EQ(qv::log::level_name(Level::error), "ERROR");
  EXPECT_EQ(qv::log::level_name(Level::info), "INFO");
  std::string line = qv::log::format_line(Level::info, "auth", "m");
  EXPECT_NE(line.find(" INFO auth] m\n"), std::string::npos) << line;
}

// Reads back what caller_text wrote: \xHH is the byte, everything else itself.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\\x" && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(LogCallerText, ControlsAndForeignBytesAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Ordinary names, RFC 2253 escapes and UTF-8 stay byte for byte.
      {"CN=agent-a,O=fleet", "CN=agent-a,O=fleet"},
      {R"(CN=web\, 1\+\"x\"\;y,O=quorvane test)", R"(CN=web\, 1\+\"x\"\;y,O=quorvane test)"},
      {R"(CN=caf\C3\A9)", R"(CN=caf\C3\A9)"},
      {"CN=caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "CN=caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"203.0.113.5, 10.0.0.1", "203.0.113.5, 10.0.0.1"},
      {"", ""},
      // A second record smuggled in after a line break; tabs, escapes, DEL.
      {"CN=a\n[2024-01-01 00:00:00 INFO auth] 6.6.6.6: CN=root auth success",
       "CN=a\\x0a[2024-01-01 00:00:00 INFO auth] 6.6.6.6: CN=root auth success"},
      {"a\rb\tc\x1b[31md\x7f", "a\\x0db\\x09c\\x1b[31md\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // C1 controls and the Unicode line and paragraph separators.
      {"a\xc2\x85" "b\xc2\x9b" "c\xc2\xa0", "a\\xc2\\x85b\\xc2\\x9bc\xc2\xa0"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaa", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\xe2\x80\xaa"},
      // Not UTF-8: stray, overlong, surrogate, truncated.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"ab\xe2\x82", "ab\\xe2\\x82"},
      // A backslash that would read as an escape is escaped itself; others are not.
      {R"(\x41 \\ \X41)", R"(\x5cx41 \\ \X41)"},
  };
  for (const auto& c : cases) {
    const std::string got = qv::log::caller_text(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(unescape(got), c.in);
    for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.in;
  }
}

TEST(LogCallerText, LongTextIsCutAtACharacterBoundaryAndMarked) {
  EXPECT_EQ(qv::log::caller_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(qv::log::caller_text(std::string(15000, 'a')), std::string(4096, 'a') + "...(15000 bytes in all)");
  // A two-byte character that would cross the limit is left out whole.
  EXPECT_EQ(qv::log::caller_text("abc\xc3\xa9", 4), "abc...(5 bytes in all)");
  EXPECT_EQ(qv::log::caller_text("abc\xc3\xa9", 5), "abc\xc3\xa9");
}

// Standard error of the block, as text.
template <class F>
std::string standard_error_of(F&& block) {
  int err_pipe[2];
  EXPECT_EQ(::pipe(err_pipe), 0);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  ::close(err_pipe[1]);
  block();
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err_pipe[0]);
  return text;
}

TEST(LogSink, AFailedWriteIsReportedOnStandardErrorRecordByRecord) {
  const int closed = ::open("/dev/null", O_RDONLY);  // a descriptor that cannot be written
  bool ok = true;
  const std::string err = standard_error_of([&] {
    qv::log::LineWriter writer({closed, std::chrono::hours(1)});
    writer.append("[x INFO t] the first record\n[x INFO t] the second\n");
    ok = writer.flush();
  });
  ::close(closed);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            "log: cannot write record to standard output (Bad file descriptor): [x INFO t] the first record\n"
            "log: cannot write record to standard output (Bad file descriptor): [x INFO t] the second\n");
}

// Each write(2) of the writer is one datagram here: what each write carried.
struct Writes {
  Writes() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    reader = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (ssize_t n; (n = ::recv(fds[0], buf.data(), buf.size(), 0)) > 0;) writes.emplace_back(buf.data(), n);
    });
  }
  // Every write so far (the writer's end closed).
  std::vector<std::string> close() {
    ::shutdown(fds[1], SHUT_WR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return writes;
  }
  int fds[2];
  std::thread reader;
  std::vector<std::string> writes;
};

TEST(LogSink, LinesFromManyThreadsArriveWholeInOrderInFewWritesAndNoneIsLost) {
  constexpr int threads = 4, lines = 2000;
  Writes out;
  {
    // Batches bounded below what one datagram may carry; callers then write some themselves.
    qv::log::LineWriter writer({out.fds[1], std::chrono::milliseconds(5), 16 * 1024});
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) writer.append(fmt::format("[x INFO auth] caller {} line {}\n", t, i));
      });
    }
    for (auto& c : callers) c.join();
  }  // stopped: what is pending is written
  const std::vector<std::string> writes = out.close();
  std::vector<int> next(threads, 0);
  for (const auto& w : writes) {
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(w.back(), '\n') << "a write ends within a line";
    std::size_t at = 0;
    while (at < w.size()) {
      const std::size_t end = w.find('\n', at);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(w.c_str() + at, "[x INFO auth] caller %d line %d\n", &t, &i), 2) << w.substr(at, end - at);
      ASSERT_TRUE(t >= 0 && t < threads);
      EXPECT_EQ(i, next[t]++) << "caller " << t;
      at = end + 1;
    }
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << "caller " << t;
  // The writer waits only a few milliseconds between writes: far fewer writes than lines.
  EXPECT_LT(writes.size(), std::size_t{threads * lines / 10});
}

TEST(LogSink, LinesAreWrittenWithoutAFlushWithinTheirGatheringTime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  timeval deadline{5, 0};  // each line must arrive within it
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline), 0);
  const auto next_write = [&] {
    std::string buf(4096, '\0');
    const ssize_t n = ::recv(fds[0], buf.data(), buf.size(), 0);
    return n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : std::string("(nothing within the deadline)");
  };
  {
    qv::log::LineWriter writer({fds[1], std::chrono::milliseconds(5)});
    writer.append("[x INFO t] wakes the writer\n[x INFO t] in the same batch\n");
    EXPECT_EQ(next_write(), "[x INFO t] wakes the writer\n[x INFO t] in the same batch\n");
    writer.append("[x INFO t] right after a write\n");
    EXPECT_EQ(next_write(), "[x INFO t] right after a write\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer sleeps
    writer.append("[x INFO t] after a pause\n");
    EXPECT_EQ(next_write(), "[x INFO t] after a pause\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// The writer stays awake while records keep coming through its gathering time (5 ms)
// and sleeps after a burst or an empty one: in every state it is in when a line comes,
// the line is written without a flush.
TEST(LogSink, LinesAreWrittenWhetherTheWriterWasKeptAwakeOrWoken) {
  struct Step {
    int pause_ms;    // before the step's lines: 50 lets the writer go through an empty gathering time
    int lines;       // appended one by one
    int spacing_ms;  // between them: 3 keeps records coming late in a gathering time
  };
  const std::vector<Step> steps = {
      {0, 4, 3},   // wakes the writer; still coming late in its gathering time: it stays awake
      {0, 1, 0},   // comes while it gathers on its own
      {50, 1, 0},  // it went to sleep after an empty gathering time: woken again
      {0, 3, 0},   // a burst: it sleeps after it
      {0, 1, 0},   {20, 2, 0}, {0, 6, 3}, {50, 2, 3}, {0, 1, 0}, {20, 1, 0}, {0, 3, 3}, {0, 1, 0},
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  timeval deadline{5, 0};  // each write must come within it
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline), 0);
  {
    qv::log::LineWriter writer({fds[1], std::chrono::milliseconds(5)});
    int next = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(steps[s].pause_ms));
      std::string expected;
      for (int i = 0; i < steps[s].lines; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(steps[s].spacing_ms));
        const std::string line = fmt::format("[x INFO t] line {}\n", next++);
        writer.append(line);
        expected += line;
      }
      // The step's lines, whole and in order, in one write or several.
      std::string received;
      while (received.size() < expected.size()) {
        std::string buf(4096, '\0');
        const ssize_t n = ::recv(fds[0], buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << "step " << s << ": nothing written within the deadline after \"" << received << '"';
        received.append(buf.data(), static_cast<std::size_t>(n));
        ASSERT_EQ(received.back(), '\n') << "a write ends within a line";
      }
      EXPECT_EQ(received, expected) << "step " << s;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LogSink, ACallerThatFindsTheLimitWaitingWritesItself) {
  Writes out;
  qv::log::LineWriter writer({out.fds[1], std::chrono::hours(1), 64});  // never writes on its own
  writer.append("[x INFO t] 1\n");
  writer.append(std::string(60, 'a') + "\n");  // over 64 bytes waiting: written now
  writer.append("[x INFO t] 3\n");             // waits for the writer (here: its stop)
  writer.stop();
  EXPECT_EQ(out.close(),
            (std::vector<std::string>{"[x INFO t] 1\n" + std::string(60, 'a') + "\n", "[x INFO t] 3\n"}));
}

TEST(LogSink, NothingHandedToTheSinkIsLostWhenTheProcessExits) {
  // A child process installs the sink with a gathering time far beyond its life, logs
  // from two threads and leaves through exit(1).
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    qv::log::install(std::chrono::hours(1));
    for (int i = 0; i < 100; ++i) QV_INFO("auth", "line {}", i);
    std::thread([] { QV_WARN("quorvane_server", "from another thread"); }).join();
    std::exit(1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 101u) << text;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(lines[i].ends_with(" INFO auth] line " + std::to_string(i))) << lines[i];
  EXPECT_TRUE(lines[100].ends_with(" WARN quorvane_server] from another thread")) << lines[100];
}

TEST(LogFacade, DebugNeverFormatted) {
  static_assert(!qv::log::enabled(Level::debug));
  static_assert(!qv::log::enabled(Level::trace));
  static_assert(qv::log::enabled(Level::info));
  bool formatted = false;
  auto probe = [&] {
    formatted = true;
    return 1;
  };
  QV_DEBUG("any", "{}", probe());
  EXPECT_FALSE(formatted);
}

TEST(LogFacade, ARequestRecordWithCallerTextAllocatesNothingOnceWarm) {
  // The process sink, its output thrown away; it writes only when flushed.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  qv::log::install(std::chrono::hours(1));
  const std::string ip = "203.0.113.5, 10.0.0.1";
  const std::string dn = "CN=agent-\xc3\xa9\n,O=fleet";
  const auto records = [&] {
    for (int i = 0; i < 200; ++i) {
      QV_INFO("auth", "{}: {} auth success for {}", qv::log::Caller{ip, 64}, qv::log::Caller{dn}, "/changes");
    }
  };
  for (int warm = 0; warm < 2; ++warm) {
    records();
    EXPECT_TRUE(qv::log::flush());
  }
  const long before = allocations;
  records();
  const long made = allocations - before;
  EXPECT_TRUE(qv::log::flush());
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_out);
  EXPECT_EQ(made, 0);
}

}  // namespace
