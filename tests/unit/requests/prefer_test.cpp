#include "server/requests/prefer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::server {
namespace {

TEST(PreferredWait, ReadsTheFirstWaitPreferenceAndIgnoresWhatCannotBeHonoured) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint32_t> wait;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"wait=30", 30},
      {"WAIT = 30", 30},
      {"respond-async, wait=10", 10},
      {"wait=\"12\"", 12},
      {"wait=7;  foo=bar;baz", 7},
      {"wait=5, wait=9", 5},           // the first one counts
      {", wait=5,", 5},                // empty list elements
      {"wait=600", 60},                // capped
      {"wait=99999999999999999999", 60},
      {"", std::nullopt},
      {"wait", std::nullopt},
      {"wait=", std::nullopt},
      {"wait=0", std::nullopt},
      {"wait=-1", std::nullopt},
      {"wait=1.5", std::nullopt},
      {"wait=soon", std::nullopt},
      {"wait=\"\"", std::nullopt},
      {"wait=\"5", std::nullopt},      // unterminated quoted string
      {"=5", std::nullopt},
      {"wait=5 6", std::nullopt},      // not a list
      {"wait=5, ,=", std::nullopt},    // a list that cannot be read counts as no header
      {"return=minimal", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferred_wait(c.header, 60), c.wait) << (c.header ? *c.header : "(none)");
  }
  EXPECT_EQ(preferred_wait(std::string("wait=5"), 0), std::nullopt);  // waiting turned off
}

}  // namespace
}  // namespace qv::server
