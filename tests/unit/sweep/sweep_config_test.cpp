// The sweep's narrow reading of the configuration file, and the URL it may show.
#include "core/redact.hpp"
#include "config/sweep_url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(SweepConfig, ReadsOnlyTheDefaultTable) {
  auto path = (fs::temp_directory_path() / "qv-sweep-config.toml").string();
  struct Case {
    std::string file;
    std::string expect;  // the URL, or a piece of the error text
    bool ok;
  } cases[] = {
      {"[default.databases.ban_db]\nurl = \"postgresql:///a\"\n", "postgresql:///a", true},
      // Server keys, other tables and unknown keys are ignored.
      {"[default]\nport = 1\nx = [1]\n[default.databases.ban_db]\nurl = \"u\"\npool = 3\n[global]\nport = 2\n"
       "[release.databases.ban_db]\nurl = \"other\"\n",
       "u", true},
      {"[release.databases.ban_db]\nurl = \"postgresql:///a\"\n", "missing field `default`", false},
      {"[default.databases.ban_db]\nurl = 5\n", "expected a string", false},
      {"[default]\ndatabases = \"x\"\n", "expected a table", false},
      {"[default.databases.ban_db]\n", "missing field `default.databases.ban_db.url`", false},
      {"[default]\na = 1\n[default]\nb = 2\n", "Unable to load data from config file `" + path + "` ", false},
      {"[default.databases.ban_db]\nurl = \"a\"\nurl = \"b\"\n", "Unable to load data", false},
      {"not toml", "Unable to load data from config file `" + path + "` ", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << c.file;
    auto url = qv::config::read_sweep_url(path);
    if (c.ok) {
      ASSERT_TRUE(url) << c.file << "\n" << url.error().text();
      EXPECT_EQ(*url, c.expect);
    } else {
      ASSERT_FALSE(url) << c.file;
      EXPECT_NE(url.error().text().find(c.expect), std::string::npos) << url.error().text();
      EXPECT_EQ(url.error().text().rfind("Unable to load data from config file `" + path + "` ", 0), 0u)
          << url.error().text();
    }
  }
  std::ofstream(path, std::ios::binary) << "[default]\nx = \"\xff\"\n";
  auto url = qv::config::read_sweep_url(path);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "Could not read config file `" + path + "`");
  fs::remove(path);
  url = qv::config::read_sweep_url(path);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "Could not read config file `" + path + "`");
}

TEST(Redaction, PasswordsNeverShown) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://u:secret@host:5432/db", "postgresql://u@host:5432/db"},
      {"postgres://u:se@cret@host/db", "postgres://u@host/db"},
      {"postgresql://u:se%40cret@host/db", "postgresql://u@host/db"},
      {"postgresql://u:se/cr@et@host/db?sslmode=require", "postgresql://u@host/db?sslmode=require"},
      {"postgresql://host/db?user=u&password=secret&sslmode=disable", "postgresql://host/db?user=u&sslmode=disable"},
      {"postgresql://u:a@h/db?password=b", "postgresql://u@h/db"},
      {"postgresql:///db?host=/tmp/s&port=5", "postgresql:///db?host=/tmp/s&port=5"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      // Several hosts (libpq tries them in turn): one user information for all of them.
      {"postgresql://u:secret@db1:5432,db2:5433,[2001:db8::1]:5434/db?target_session_attrs=read-write",
       "postgresql://u@db1:5432,db2:5433,[2001:db8::1]:5434/db?target_session_attrs=read-write"},
      {"postgresql://u:se@cret@db1,db2/db?password=secret&target_session_attrs=read-write",
       "postgresql://u@db1,db2/db?target_session_attrs=read-write"},
      {"host=db1,db2 port=5432,5433 password=secret target_session_attrs=read-write",
       "host=db1,db2 port=5432,5433 target_session_attrs=read-write"},
      {"host=h password=secret dbname=d", "host=h dbname=d"},
      {"password='se cret' host=h", "host=h"},
  };
  for (const auto& c : cases) {
    std::string out = qv::redact_connection_string(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("cret"), std::string::npos);
  }
}

TEST(Redaction, UnencodedAtInPasswordIsRecognised) {
  EXPECT_TRUE(qv::has_unencoded_at_in_password("postgresql://u:se@cret@host/db"));
  EXPECT_FALSE(qv::has_unencoded_at_in_password("postgresql://u:se%40cret@host/db"));
  EXPECT_FALSE(qv::has_unencoded_at_in_password("postgresql://u@host/db?options=a@b"));
  EXPECT_FALSE(qv::has_unencoded_at_in_password("host=h password=a@b@c"));
  EXPECT_FALSE(qv::has_unencoded_at_in_password("postgresql://u:p@db1:5432,db2:5433/db?target_session_attrs=read-write"));
  EXPECT_TRUE(qv::has_unencoded_at_in_password("postgresql://u:p@q@db1,db2/db"));
}

}  // namespace
