#include "web/error_document.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

TEST(PrefersJson, WeighsQValuesAndSpecificity) {
  struct Case {
    const char* accept;
    bool json;
  };
  const Case cases[] = {
      {"", false},
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.example+json; charset=utf-8", true},
      {"text/html", false},
      {"*/*", false},                                        // a tie goes to HTML
      {"application/json, text/html", false},                // order is no preference
      {"text/html;q=0.9, application/json", true},
      {"text/html, application/json;q=0.9", false},
      {"application/json;q=0.5, text/html;q=0.4", true},
      {"application/*", true},
      {"text/*;q=0.1, application/*;q=0.2", true},
      {"application/json;q=0, */*", false},                  // explicitly not acceptable
      {"application/json;q=0.001", true},
      {"*/*;q=0.5, application/json", true},
      {"application/json;q=0.5, */*", false},                // the specific range counts for JSON
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},  // a browser
      {"application/json;q=2", false},                       // malformed q: the range is ignored
      {"application/json;q=abc", false},
      {"application/json;q=0.5555", false},
      {"application/json ; Q=1.000", true},
      {"application/json;level=1;q=0.7, text/html;q=0.6", true},
      {"garbage, ,;;, /json, application/", false},
      {"application/jsonx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefers_json(c.accept), c.json) << '"' << c.accept << '"';
  }
}

TEST(ErrorDocument, CarriesCodeReasonAndDescription) {
  auto json = error_document(413, true);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body,
            R"({"error":{"code":413,"reason":"Payload Too Large","description":"The request body is larger than the server is willing to process."}})");
  auto html = error_document(503, false);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<title>503 Service Unavailable</title>"), std::string_view::npos);
  EXPECT_NE(html.body.find(status_description(503)), std::string_view::npos);
  // A code without a reason phrase of its own.
  EXPECT_NE(error_document(460, true).body.find(R"("code":460,"reason":"Unknown Status")"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::web
