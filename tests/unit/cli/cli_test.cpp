// The command line of the built binary: which stream is written and the exit status.
#include "process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using qv::test::run_process;

namespace {

enum class Stream { none, out, err, log };

struct Case {
  std::vector<std::string> args;
  int status;
  Stream written;     // where the message goes
  std::string needle; // a piece of it
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusAndStream) {
  const Case& c = GetParam();
  std::vector<std::string> argv{qv::test::server_binary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // An empty working directory and no APP_ variables: `serve` fails at the pool step.
  auto dir = std::filesystem::temp_directory_path() / "qv-cli-test";
  std::filesystem::create_directories(dir);
  auto r = run_process(argv, {{"APP_CONFIG", std::nullopt}, {"APP_DATABASES", std::nullopt}}, dir.string());
  EXPECT_EQ(r.status, c.status) << "out: " << r.out << "\nerr: " << r.err;
  switch (c.written) {
    case Stream::out:
      EXPECT_NE(r.out.find(c.needle), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      break;
    case Stream::err:
      EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      break;
    case Stream::log:
      EXPECT_NE(r.out.find(c.needle), std::string::npos) << r.out;
      break;
    case Stream::none:
      break;
  }
}

const std::string usage = "Usage: quorvane-server [OPTIONS] SUBCOMMAND";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        // Help requests: standard output, 0.
        Case{{"-h"}, 0, Stream::out, usage},
        Case{{"--help"}, 0, Stream::out, "/opt/quorvane/App.toml"},
        Case{{"help"}, 0, Stream::out, "starts http server"},
        Case{{"help", "expired-cron"}, 0, Stream::out, "Unbans expired bans"},
        Case{{"serve", "--help"}, 0, Stream::out, "starts http server"},
        // No arguments at all: the help on standard error, 2.
        Case{{}, 2, Stream::err, usage},
        // Parse errors: standard error, 2.
        Case{{"--config", "x"}, 2, Stream::err, "subcommand is required"},
        Case{{"expired-cron", "-c", "x"}, 2, Stream::err, "not expected"},
        Case{{"serve", "--config", "x"}, 2, Stream::err, "not expected"},
        Case{{"-c", "a", "-c", "b", "serve"}, 2, Stream::err, "--config"},
        Case{{"--config"}, 2, Stream::err, "--config"},
        Case{{"serve", "extra"}, 2, Stream::err, "extra"},
        Case{{"--bogus", "serve"}, 2, Stream::err, "--bogus"},
        Case{{"help", "nope"}, 2, Stream::err, "nope"},
        // A word that names no subcommand: full help on standard output, 1.
        Case{{"Serve"}, 1, Stream::out, usage},
        Case{{"bogus", "x", "--y"}, 1, Stream::out, "expired-cron"},
        Case{{"-c", "x", "misspelt"}, 1, Stream::out, usage},
        // Dispatch: `serve` ignores --config and fails at the pool step without a URL.
        Case{{"--config=/nonexistent", "serve"}, 101, Stream::log, "failed to initialize database: "},
        Case{{"-c", "/nonexistent/App.toml", "expired-cron"}, 1, Stream::log,
             "Could not read config file `/nonexistent/App.toml`"}));

TEST(CommandLine, HelpNamesTheProgramAsStarted) {
  auto copy = std::filesystem::temp_directory_path() / "qv-renamed-server";
  std::filesystem::copy_file(qv::test::server_binary(), copy, std::filesystem::copy_options::overwrite_existing);
  auto r = run_process({copy.string(), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: qv-renamed-server"), std::string::npos) << r.out;
  // The help for an unknown word comes from a fresh definition named quorvane-server.
  r = run_process({copy.string(), "unknown"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
  std::filesystem::remove(copy);
}

}  // namespace

namespace {

TEST(CommandLine, ClosedStandardOutputDoesNotEndTheProcess) {
  auto dir = std::filesystem::temp_directory_path() / "qv-cli-test";
  std::filesystem::create_directories(dir);
  auto r = run_process({qv::test::server_binary(), "serve"}, {{"APP_CONFIG", std::nullopt}}, dir.string(),
                       /*close_stdout=*/true);
  EXPECT_EQ(r.status, 101);
  // The records that could not be written are reported on standard error.
  EXPECT_NE(r.err.find("failed to initialize database: "), std::string::npos) << r.err;
}

}  // namespace
