#pragma once
// The apply command: an argument vector with {jail} and {ip} placeholders, run directly
// (no shell), with a deadline.

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

class CommandTemplate {
 public:
  CommandTemplate() = default;

  // Each element is one argument. "{jail}" and "{ip}" may appear anywhere inside an
  // argument except the first (the program is fixed by the operator); "{{" and "}}"
  // stand for literal braces; any other brace is refused.
  static result<CommandTemplate> parse(std::vector<std::string> args);

  // The argument vector for one action. `jail` and `ip` must have been validated.
  std::vector<std::string> build(std::string_view jail, std::string_view ip) const;

  const std::vector<std::string>& args() const { return args_; }
  bool empty() const { return args_.empty(); }

 private:
  explicit CommandTemplate(std::vector<std::string> args) : args_(std::move(args)) {}
  std::vector<std::string> args_;
};

struct CommandResult {
  bool started = false;      // false: the program could not be run (see `error`)
  bool timed_out = false;    // killed at the deadline
  int exit_status = -1;      // when it exited
  int signal = 0;            // when a signal ended it
  std::string output;        // standard output and error, the first 4 KiB
  std::string error;         // why it could not be run

  bool ok() const { return started && !timed_out && signal == 0 && exit_status == 0; }
  // "exit status 1", "killed by signal 9", "timed out after ...", "could not run: ..."
  std::string describe() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
};

// Runs the program found through PATH with the argument vector as given, standard input
// from /dev/null, default signal dispositions and an empty signal mask; on the deadline
// it sends SIGTERM, then SIGKILL one second later.
class ProcessRunner final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
};

}  // namespace qv::agent
