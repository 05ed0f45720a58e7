#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

using qv::log::Filter;
using qv::log::Level;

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
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) WARN quorvane_server::http::_\] first\nsecond\n)")))
      << line;
  // The hour is UTC + 2.
  int hour = std::stoi(m[4]);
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

TEST(LogSink, WriteFailureIsReportedOnStandardError) {
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  int saved_err = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  int closed = ::open("/dev/null", O_RDONLY);  // a descriptor that cannot be written
  bool ok = qv::log::emit(closed, "[x INFO t] the record\n");
  ::dup2(saved_err, STDERR_FILENO);
  ::close(err_pipe[1]);
  char buf[512] = {};
  ssize_t n = ::read(err_pipe[0], buf, sizeof buf - 1);
  ::close(err_pipe[0]);
  ::close(closed);
  EXPECT_FALSE(ok);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("the record"), std::string::npos) << buf;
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

}  // namespace
