/*
 * Checks that the JSON helpers append a quoted, escaped string or a decimal integer to a buffer
 * and leave what it already holds untouched.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv {
namespace {

// Starts with text in the buffer, so a helper that overwrote it instead of appending would fail
// each row.
std::string json(std::string_view text) {
  std::string out = "prefix:";
  append_json_string(out, text);
  return out;
}

TEST(JsonText, EscapesOnlyQuoteBackslashAndControls) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"(prefix:"")"},
      {"plain text", R"(prefix:"plain text")"},
      {R"(say "hi")", R"(prefix:"say \"hi\"")"},
      {R"(C:\dir)", R"(prefix:"C:\\dir")"},
      {"a/b", R"(prefix:"a/b")"},  // solidus stays
      {"\b\t\n\f\r", R"(prefix:"\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s, R"(prefix:"\u0001\u001f\u000b")"},
      {"nul\0end"s, R"(prefix:"nul\u0000end")"},
      {"\x7f", "prefix:\"\x7f\""},  // DEL is not a control character here
      {"jail-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "prefix:\"jail-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"10.0.0.0/8", R"(prefix:"10.0.0.0/8")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.in), c.out);
  }
}

TEST(JsonText, Int64) {
  struct Case {
    std::int64_t v;
    std::string_view out;
  };
  // INT64_MIN has no positive counterpart, so printing it by negating first would overflow.
  const Case cases[] = {{0, "0"},
                        {42, "42"},
                        {-7, "-7"},
                        {INT64_MAX, "9223372036854775807"},
                        {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    std::string out = "[";
    append_json_int64(out, c.v);
    EXPECT_EQ(out, "[" + std::string(c.out));
  }
}

}  // namespace
}  // namespace qv
