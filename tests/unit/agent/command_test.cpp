// Apply command templates and the process runner: argument vectors, never a shell.

#include "agent/command.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::agent {
namespace {

using Args = std::vector<std::string>;

TEST(CommandTemplate, BuildsOneArgumentPerElement) {
  auto tpl = CommandTemplate::parse({"fail2ban-client", "set", "{jail}", "banip", "{ip}"});
  ASSERT_TRUE(tpl);
  EXPECT_EQ(tpl->build("sshd", "192.0.2.7"), (Args{"fail2ban-client", "set", "sshd", "banip", "192.0.2.7"}));

  // Doubled braces stand for literal ones, and a placeholder may sit inside a longer element. The
  // spaces in the second element do not split it: it stays one argument after substitution.
  auto mixed = CommandTemplate::parse({"/usr/sbin/nft", "add element inet f2b {jail} {{ {ip} }}", "--ip={ip}", "{{}}"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->build("web", "2001:db8::/32"),
            (Args{"/usr/sbin/nft", "add element inet f2b web { 2001:db8::/32 }", "--ip=2001:db8::/32", "{}"}));
}

TEST(CommandTemplate, RefusesWhatItCannotMeanSafely) {
  const Args bad[] = {
      {},                                   // no program
      {""},                                 // empty program
      {"{ip}"},                             // the program chosen by outside input
      {"/bin/{jail}-ban", "x"},             // ... or part of it
      {"prog", "{host}"},                   // unknown placeholder
      {"prog", "{ip"},                      // unclosed
      {"prog", "a}b"},                      // stray closing brace
      {"prog", "{}"},                       // empty placeholder
  };
  for (const Args& a : bad) {
    // The label is the last argument, guarded because back() on an empty vector is undefined.
    EXPECT_FALSE(CommandTemplate::parse(a)) << (a.empty() ? "<none>" : a.back());
  }
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
  test::ScratchDir dir;
  // This file would appear if a shell ever expanded the $(...) or the backticks in the argument
  // below.
  std::string marker = (dir.path() / "touched").string();
  ProcessRunner runner;
  std::string hostile = "$(touch " + marker + "); `touch " + marker + "` | x > y";
  auto r = runner.run({"printf", "%s|%s", hostile, "two words"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.describe();
  // The format adds one bar between its two arguments; the bar inside the first is plain data.
  EXPECT_EQ(r.output, hostile + "|two words");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, ReportsFailuresAndKillsAtTheDeadline) {
  ProcessRunner runner;
  auto failed = runner.run({"sh", "-c", "echo 'ERROR  NOK: (\"unknown jail\")' >&2; exit 255"}, std::chrono::seconds(10));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.exit_status, 255);
  // The message was written to standard error, so output must hold that stream too.
  EXPECT_NE(failed.output.find("unknown jail"), std::string::npos);

  auto missing = runner.run({"/nonexistent/quorvane-apply"}, std::chrono::seconds(10));
  // started tells a program that could not be run from one that ran and failed.
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.ok());

  auto slow = runner.run({"sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
  // The deadline passes long before the sleep ends, and the recorded signal shows that SIGTERM was
  // enough to end it.
  EXPECT_EQ(slow.signal, SIGTERM);

  // A program that ignores SIGTERM is killed.
  auto stubborn = runner.run({"sh", "-c", "trap '' TERM; sleep 30"}, std::chrono::milliseconds(200));
  // A signal ignored by the shell stays ignored in the programs it starts, so the sleep does not
  // end on SIGTERM either.
  EXPECT_TRUE(stubborn.timed_out);
  EXPECT_FALSE(stubborn.ok());
}

}  // namespace
}  // namespace qv::agent
