// The compiler this project builds with (g++ 12) destroys an aggregate temporary that is
// part of a co_await expression twice: a lambda that captures by value (its shared_ptr
// copies are released twice, freeing what others still hold) or a braced temporary such
// as `Filter{}` or `f({a, b})`. Such a temporary is named before the co_await instead:
//
//   auto task = [hub] () -> awaitable<void> { ... };
//   co_await co_spawn(executor, std::move(task), use_awaitable);
//
// This test reads every C++ source of the tree and lists the co_await expressions that
// hold one. Lambdas that capture by reference only are fine (nothing to destroy).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The text with comments, string and character literals blanked (newlines kept), so that
// brackets inside them do not count.
std::string code_only(const std::string& in) {
  std::string out = in;
  std::size_t i = 0;
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < in.size()) {
    if (in.compare(i, 2, "//") == 0) {
      std::size_t end = in.find('\n', i);
      if (end == std::string::npos) end = in.size();
      blank(i, end);
      i = end;
    } else if (in.compare(i, 2, "/*") == 0) {
      std::size_t end = in.find("*/", i + 2);
      end = end == std::string::npos ? in.size() : end + 2;
      blank(i, end);
      i = end;
    } else if (in[i] == 'R' && i + 1 < in.size() && in[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(in[i - 1])) || in[i - 1] == '_'))) {
      std::size_t open = in.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + in.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = in.find(close, open);
      end = end == std::string::npos ? in.size() : end + close.size();
      blank(i + 1, end);
      i = end;
    } else if (in[i] == '"' || (in[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(in[i - 1]))))) {
      // (a quote after a hex digit is a digit separator: 1'000)
      const char quote = in[i];
      std::size_t k = i + 1;
      while (k < in.size() && in[k] != quote && in[k] != '\n') k += in[k] == '\\' ? 2 : 1;
      blank(i + 1, k);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the bracket opened at `open` (one past the closer), or npos.
std::size_t skip_brackets(const std::string& s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[' || s[i] == '{') ++depth;
    if (s[i] == ')' || s[i] == ']' || s[i] == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

std::size_t skip_space(const std::string& s, std::size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// A capture list that copies something: any item but `&`, `&name`, `this`.
bool copies(std::string captures) {
  std::stringstream items(captures);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto first = item.find_first_not_of(" \t\n");
    if (first == std::string::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t\n") - first + 1);
    if (item[0] == '&' || item == "this") continue;
    return true;
  }
  return false;
}

// What in the co_await expression s[from, to) would be destroyed twice; empty if nothing.
std::string fault_in(const std::string& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (c == '[') {
      // A lambda: `[captures]` then `(`, `{`, `mutable` or `->`; an index otherwise.
      const std::size_t end = skip_brackets(s, i);
      if (end == std::string::npos || end > to) return {};
      std::size_t next = skip_space(s, end);
      const bool lambda = next < to && (s[next] == '(' || s[next] == '{' || s.compare(next, 7, "mutable") == 0 ||
                                        s.compare(next, 2, "->") == 0);
      if (!lambda) continue;
      if (copies(s.substr(i + 1, end - i - 2))) return "a lambda that captures by value";
      // Its body is the lambda's own business: skip to it and past it.
      std::size_t body = s.find('{', next);
      if (body == std::string::npos || body >= to) return {};
      i = skip_brackets(s, body) - 1;
    } else if (c == '{') {
      std::size_t before = i;
      while (before > from && std::isspace(static_cast<unsigned char>(s[before - 1]))) --before;
      const char prev = before > from ? s[before - 1] : ' ';
      const std::size_t end = skip_brackets(s, i);
      if (end == std::string::npos) return {};
      if (word_char(prev) || prev == '>') return "a braced temporary";
      if (prev == '(' || prev == ',') {
        // `f({})` gives a default value, `f({a, b})` builds one.
        if (s.find_first_not_of(" \t\n", i + 1) != end - 1) return "a braced temporary";
      }
      i = end - 1;
    }
  }
  return {};
}

std::vector<std::string> faults_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = code_only(text.str());
  std::vector<std::string> found;
  const std::string key = "co_await";
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + key.size())) {
    if ((at > 0 && word_char(s[at - 1])) || word_char(s[at + key.size()])) continue;
    // The expression: up to a `;` or an unmatched closer at its own depth.
    std::size_t end = at + key.size();
    int depth = 0;
    for (; end < s.size(); ++end) {
      const char c = s[end];
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ';' && depth == 0) break;
    }
    const std::string what = fault_in(s, at + key.size(), end);
    if (!what.empty()) {
      const auto line = 1 + std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      found.push_back(file.string() + ":" + std::to_string(line) + ": " + what);
    }
  }
  return found;
}

std::vector<std::string> faults_in_text(const std::string& text) {
  const fs::path file = fs::temp_directory_path() / ("co_await_probe_" + std::to_string(::getpid()) + ".cpp");
  std::ofstream(file) << text;
  auto found = faults_in(file);
  fs::remove(file);
  return found;
}

TEST(CoAwaitTemporaries, TheScanTellsTheFaultyFormsFromTheSoundOnes) {
  struct Case {
    const char* code;
    bool faulty;
  };
  const Case cases[] = {
      {"co_await co_spawn(ex, [hub]() -> awaitable<void> { co_return; }, use_awaitable);", true},
      {"co_await co_spawn(ex, [l = listener_]() -> awaitable<void> { co_return; }, use_awaitable);", true},
      {"co_await run([&, copy]() { f(); });", true},
      {"co_await run([x] mutable { f(); });", true},
      {"co_await list(conn, db::Filter{}, after);", true},
      {"co_await list(conn, Filter{.all = true});", true},
      {"co_await f({a, b});", true},
      {"co_await co_spawn(ex, [&pool]() -> awaitable<int> { co_return pool.size(); }, use_awaitable);", false},
      {"co_await run([&] { f(); });", false},
      {"co_await run([this] { f(); });", false},
      {"co_await run([]() -> Response { return Response{}; });", false},
      {"auto task = [hub]() -> awaitable<void> { co_return; };\nco_await co_spawn(ex, std::move(task), use_awaitable);",
       false},
      {"co_await write(head, {});", false},
      {"co_await f(items[0], \"[x] {\");  // [y] { Z{} }", false},
      {"if (co_await f(a)) { auto g = [c] { }; Z z{}; }", false},
      {"co_await f(R\"sql(select '{[x]}' )sql\");", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!faults_in_text(c.code).empty(), c.faulty) << c.code;
  }
}

TEST(CoAwaitTemporaries, NoSourceAwaitsAnExpressionThatHoldsOne) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "QV_SOURCE_DIR is not set";
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* dir : {"src", "agent", "bench", "tests"}) {
    const fs::path top = fs::path(root) / dir;
    if (!fs::exists(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      if (entry.path().filename() == "co_await_temporaries_test.cpp") continue;  // its cases are on purpose
      ++files;
      for (auto& f : faults_in(entry.path())) found.push_back(std::move(f));
    }
  }
  EXPECT_GT(files, 100u);
  std::string list;
  for (const auto& f : found) list += f + "\n";
  EXPECT_TRUE(found.empty()) << "name these temporaries before the co_await:\n" << list;
}

}  // namespace
