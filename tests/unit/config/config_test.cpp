/*
 * Checks how a TOML file and APP_ variables become typed server and pool settings.
 * Figment::collect layers the sources for a given environment and working directory, then
 * read_server and read_pool take values out of the result, so an error can come from either step.
 * The fixture gives each test its own directory tree to hold the files and to search from. Most
 * tests run a table of cases through that path, while the size and listen address parsers are
 * called directly.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using qv::config::Environment;
using qv::config::Figment;

namespace {

// The directory is named after the running test, so tests run in parallel processes do not
// overwrite each other's App.toml.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qv-config-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed skips TearDown, and a leftover App.toml would then change results such
    // as the defaults.
    fs::remove_all(root_);
    // Two nested levels give the upward file search somewhere to start below the file it should
    // find.
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the file if it exists. Binary mode keeps the bytes exactly as given, and the
  // temporary stream closes at the end of the statement, so the text is on disk before collect
  // reads it.
  void write(const fs::path& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  // Runs both steps and returns the first error, so a case need not say whether collecting or
  // reading refuses its input.
  qv::result<qv::config::ServerConfig> server(const Environment& env, const fs::path& cwd) {
    auto f = Figment::collect(env, cwd);
    if (!f) return f.error();
    return qv::config::read_server(*f);
  }

  fs::path root_;
};

// The port and keep_alive values differ from table to table, so a result tells which table it came
// from. Only [default] sets ident, which shows that lower layers still fill in what higher ones
// leave out.
const char* layered = R"(
[default]
port = 1001
keep_alive = 11
ident = "from-default"
[default.databases.ban_db]
url = "postgresql:///a"
[release]
port = 1002
keep_alive = 12
[debug]
port = 1003
workers = 3
[global]
keep_alive = 14
)";

// With APP_PROFILE=debug, for example, port goes 1001, then 1003 from [debug]; keep_alive goes 11,
// then 14 from [global], since [debug] has none. APP_KEEP_ALIVE=0 then beats the 14, so zero
// counts as a set value.
TEST_F(ConfigTest, Precedence) {
  write("App.toml", layered);
  struct Case {
    Environment env;
    std::uint16_t port;
    std::uint32_t keep_alive;
  } cases[] = {
      {{}, 1002, 14},                                        // release over default, global on top
      {{{"APP_PROFILE", "debug"}}, 1003, 14},                // the debug table instead of release
      {{{"APP_PROFILE", "staging"}}, 1001, 14},              // an absent profile: default + global
      {{{"APP_PORT", "2000"}}, 2000, 14},                    // APP_ over every table
      {{{"APP_KEEP_ALIVE", "0"}, {"APP_PROFILE", "debug"}}, 1003, 0},
  };
  for (const auto& c : cases) {
    auto s = server(c.env, root_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->keep_alive, c.keep_alive);
    EXPECT_EQ(s->ident, std::optional<std::string>("from-default"));
  }
}

// Holds only while no App.toml lies in a directory that the search upward from root_/a reaches.
TEST_F(ConfigTest, DefaultsWithoutAnyFile) {
  auto s = server({}, root_ / "a");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->address, "127.0.0.1");
  EXPECT_EQ(s->port, 8000);
  EXPECT_EQ(s->keep_alive, 5u);
  EXPECT_EQ(s->limits.json(), 1048576u);
  EXPECT_EQ(s->limits.sizes.at("form"), 32u * 1024);
  EXPECT_EQ(s->shutdown.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(s->shutdown.grace, 2u);
  EXPECT_EQ(s->shutdown.mercy, 3u);
  EXPECT_TRUE(s->shutdown.ctrlc);
  EXPECT_TRUE(s->shutdown.force);
  EXPECT_EQ(s->changes.max_wait, 60u);
  EXPECT_EQ(s->changes.gather_ms, 10u);
  EXPECT_EQ(s->changes.return_ms, 5u);
  EXPECT_EQ(s->workers, qv::config::available_cpus());
  ASSERT_EQ(s->trusted_proxies.size(), 2u);
  EXPECT_EQ(s->trusted_proxies[0].to_string(), "127.0.0.0/8");
  EXPECT_EQ(s->trusted_proxies[1].to_string(), "::1");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s->admin, (qv::config::ListenAddress{"127.0.0.1", 9464}));
  // No URL: the pool cannot be configured.
  auto f = Figment::collect({}, root_ / "a");
  // The second argument is the number of workers. It does not matter here, because the missing URL
  // already fails the read.
  auto pool = qv::config::read_pool(*f, 2);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().text().find("databases.ban_db.url"), std::string::npos);
}

TEST_F(ConfigTest, FileSearchedUpwardAndNamedByAppConfig) {
  write("App.toml", "[default]\nport = 1111\n");
  write("a/other.toml", "[default]\nport = 2222\n");
  auto s = server({}, root_ / "a" / "b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 1111);
  // A relative APP_CONFIG name is searched upward like App.toml: started in a/b, it is found one
  // level up in a.
  s = server({{"APP_CONFIG", "other.toml"}}, root_ / "a" / "b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 2222);
  // Starting from the root directory shows that an absolute name does not depend on the working
  // directory.
  s = server({{"APP_CONFIG", (root_ / "a" / "other.toml").string()}}, "/");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 2222);
  // An absolute name that does not exist: defaults.
  s = server({{"APP_CONFIG", (root_ / "missing.toml").string()}}, root_);
  ASSERT_TRUE(s);
  // 8000 and not 1111: root_ does hold an App.toml, but a missing absolute file does not fall back
  // to it.
  EXPECT_EQ(s->port, 8000);
}

TEST_F(ConfigTest, EnvironmentValuesAreTomlValues) {
  Environment env{
      {"APP_DATABASES", R"({ban_db={url="postgresql://u@h/db", max_connections=7, idle_timeout=30}})"},
      {"APP_ADDRESS", "::1"},  // bare text
      {"APP_IDENT", "false"},
      {"APP_SHUTDOWN", R"({signals=["term","hup"], grace=1})"},
      {"APP_LIMITS", R"({json="2 KiB", form=10})"},
      {"APP_TRUSTED_PROXIES", R"(["10.0.0.0/8"])"},
  };
  auto f = Figment::collect(env, root_);
  ASSERT_TRUE(f) << f.error().text();
  auto s = qv::config::read_server(*f);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->address, "::1");
  // The text false is read as a boolean, which leaves ident empty; it is not taken as the string
  // "false".
  EXPECT_FALSE(s->ident);
  EXPECT_EQ(s->shutdown.signals, (std::vector<int>{SIGTERM, SIGHUP}));
  EXPECT_EQ(s->shutdown.grace, 1u);
  // APP_SHUTDOWN names only signals and grace, so mercy keeps its default.
  EXPECT_EQ(s->shutdown.mercy, 3u);
  EXPECT_EQ(s->limits.json(), 2048u);
  EXPECT_EQ(s->limits.sizes.at("form"), 10u);
  // An array replaces the default list and does not extend it: one entry, not the two defaults
  // plus one.
  ASSERT_EQ(s->trusted_proxies.size(), 1u);
  auto p = qv::config::read_pool(*f, 2);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "postgresql://u@h/db");
  // The explicit 7 wins over the derived value, which for 2 workers would be 8.
  EXPECT_EQ(p->max_connections, 7u);
  EXPECT_EQ(p->idle_timeout, std::optional<std::uint32_t>(30));
  EXPECT_EQ(p->connect_timeout, 5u);
}

// The variable's table holds only max_connections, yet url and min_connections from the file
// survive. Replacing the whole table would lose the URL and make read_pool fail.
TEST_F(ConfigTest, EnvironmentTablesMergeKeyByKey) {
  write("App.toml", "[default.databases.ban_db]\nurl = \"postgresql:///x\"\nmin_connections = 1\n");
  auto f = Figment::collect({{"APP_DATABASES", "{ban_db={max_connections=3}}"}}, root_);
  ASSERT_TRUE(f);
  auto p = qv::config::read_pool(*f, 8);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "postgresql:///x");
  EXPECT_EQ(p->min_connections, 1u);
  EXPECT_EQ(p->max_connections, 3u);
  // Without a value, max_connections is four per worker.
  f = Figment::collect({}, root_);
  p = qv::config::read_pool(*f, 8);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_connections, 32u);
}

// Each needle must occur in the message. In App.toml:2:8 the numbers are line and column, counted
// from 1: in "port = 70000" the value starts at column 8. The APP_PORT case with a line break must
// be refused as such, since its second line would otherwise read as another setting, workers = 0.
TEST_F(ConfigTest, ErrorsNameKeyAndSource) {
  struct Case {
    std::string file;
    Environment env;
    std::vector<std::string> needles;
  } cases[] = {
      {"[default]\nport = 70000\n", {}, {"`port`", "App.toml:2:8", "0 to 65535", "70000"}},
      {"[default]\nport = \"x\"\n", {}, {"`port`", "App.toml:2"}},
      {"[release]\nshutdown = { signals = [\"term\", \"bogus\"] }\n", {}, {"shutdown.signals", "bogus"}},
      {"[default]\nlimits = { json = -1 }\n", {}, {"limits.json", "App.toml:2"}},
      {"[default]\nlimits = { json = \"12 parsecs\" }\n", {}, {"limits.json", "12 parsecs"}},
      {"[default]\naddress = \"localhost:80\"\n", {}, {"`address`", "localhost:80"}},
      {"[default]\nkeep_alive = true\n", {}, {"`keep_alive`", "true"}},
      {"", {{"APP_PORT", "-1"}}, {"`port`", "environment variable APP_PORT"}},
      {"", {{"APP_WORKERS", "0"}}, {"`workers`", "environment variable APP_WORKERS"}},
      {"", {{"APP_PORT", "1\nworkers = 0"}}, {"APP_PORT", "line break"}},
      {"", {{"APP_LOG_LEVEL", "loud"}}, {"log_level", "loud"}},
      {"[default\nport = 1\n", {}, {"App.toml:1"}},
      {"port = 1\n", {}, {"`port`", "profile table"}},
      {"[default]\nident = true\n", {}, {"`ident`"}},
      {"[default]\ntrusted_proxies = [\"300.1.1.1\"]\n", {}, {"trusted_proxies", "300.1.1.1"}},
      {"[default]\nchanges = { max_wait = 3601 }\n", {}, {"changes.max_wait", "3600"}},
      {"", {{"APP_CHANGES", "{max_wait = -1}"}}, {"changes.max_wait", "APP_CHANGES"}},
      {"[default]\nchanges = { gather_ms = 1001 }\n", {}, {"changes.gather_ms", "1000"}},
      {"[default]\nchanges = { return_ms = 1001 }\n", {}, {"changes.return_ms", "1000"}},
  };
  for (const auto& c : cases) {
    // Overwrites the previous case's file; cases that test only the environment get an empty one,
    // which is valid.
    write("App.toml", c.file);
    auto s = server(c.env, root_);
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().kind(), qv::ErrorKind::config);
    for (const auto& n : c.needles) EXPECT_NE(s.error().text().find(n), std::string::npos) << s.error().text();
  }
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. The refusal comes from collect, before any value
// is read.
TEST_F(ConfigTest, NonUtf8FileIsRefused) {
  write("App.toml", "[default]\nident = \"\xff\xfe\"\n");
  auto f = Figment::collect({}, root_);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("UTF-8"), std::string::npos) << f.error().text();
}

TEST(ConfigSizes, Units) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"0", 0},           {"512", 512},      {"32 KiB", 32768}, {"32KiB", 32768}, {"1kB", 1000},
      {"1 MiB", 1048576}, {"2mb", 2000000},  {"1.5 KiB", 1536}, {"1 GiB", 1073741824},
      {"", std::nullopt}, {"-1", std::nullopt}, {"1 KiBs", std::nullopt}, {"KiB", std::nullopt},
      {"1..2", std::nullopt}, {"99999999999 PiB", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = qv::config::parse_size(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

}  // namespace

namespace {

// The host must be a literal address, not a name or a range, and brackets are for IPv6 alone.
// Without them ::1:9464 is ambiguous, as it is also a complete IPv6 address. Port 0 is accepted,
// 65536 is not.
TEST(ListenAddress, AddressAndPort) {
  using qv::config::ListenAddress;
  struct Case {
    const char* text;
    std::optional<ListenAddress> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", ListenAddress{"127.0.0.1", 9464}},
      {"0.0.0.0:0", ListenAddress{"0.0.0.0", 0}},
      {"[::1]:18001", ListenAddress{"::1", 18001}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":9464", std::nullopt},
      {"::1:9464", std::nullopt},  // IPv6 goes in brackets
      {"[127.0.0.1]:9464", std::nullopt},
      {"localhost:9464", std::nullopt},
      {"10.0.0.0/8:9464", std::nullopt},
      {"127.0.0.1:94x4", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = qv::config::parse_listen_address(c.text);
    if (c.expected) {
      // Stops the test on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST_F(ConfigTest, AdminAddressEmptyTurnsTheListenerOffAndAWrongOneIsAConfigError) {
  // The value is a quoted TOML empty string. Leaving the variable out would give the default
  // listener on port 9464 instead.
  auto off = server({{"APP_ADMIN_ADDRESS", "\"\""}}, root_ / "a");
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->admin);
  auto set = server({{"APP_ADMIN_ADDRESS", "127.0.0.1:18001"}}, root_ / "a");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->admin, (qv::config::ListenAddress{"127.0.0.1", 18001}));
  auto wrong = server({{"APP_ADMIN_ADDRESS", "9464"}}, root_ / "a");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("admin_address"), std::string::npos) << wrong.error().text();
}

TEST_F(ConfigTest, FleetMetricsIntervalIsBoundedAndZeroTurnsTheFiguresOff) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> expected;  // nullopt: a configuration error naming the key
  };
  const Case cases[] = {{nullptr, 15}, {"0", 0}, {"1", 1}, {"3600", 3600}, {"3601", {}}, {"-1", {}}, {"\"x\"", {}}};
  for (const auto& c : cases) {
    qv::config::Environment env;
    // A null value leaves the variable unset, which is how the first case reaches the default of
    // 15.
    if (c.value) env.emplace("APP_FLEET_METRICS_INTERVAL", c.value);
    auto read = server(env, root_ / "a");
    if (c.expected) {
      ASSERT_TRUE(read) << (c.value ? c.value : "default") << ": " << read.error().text();
      EXPECT_EQ(read->fleet_metrics_interval, *c.expected) << (c.value ? c.value : "default");
    } else {
      ASSERT_FALSE(read) << c.value;
      // The search is case-sensitive, so the variable's upper-case name alone would not satisfy
      // it; the message must contain the key itself.
      EXPECT_NE(read.error().text().find("fleet_metrics_interval"), std::string::npos) << read.error().text();
    }
  }
}

}  // namespace
