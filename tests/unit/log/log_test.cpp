#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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
