#pragma once
// The apply command: an argument vector with {jail} and {ip} (or {ips}) placeholders, run
// directly (no shell), with a deadline.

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
  // stand for literal braces; any other brace is refused. An element that is exactly
  // "{ips}" stands for one argument per address, so that one run applies many actions;
  // it appears at most once and not together with "{ip}".
  static result<CommandTemplate> parse(std::vector<std::string> args);

  // The argument vector for one action. `jail` and `ip` must have been validated.
  std::vector<std::string> build(std::string_view jail, std::string_view ip) const;

  // The argument vector for actions of one jail: {ips} expands to every address; a
  // template with {ip} takes exactly one address.
  std::vector<std::string> build(std::string_view jail, const std::vector<std::string>& ips) const;

  // True when one run can take many addresses ({ips}).
  bool takes_many() const { return takes_many_; }

  // Bytes the fixed arguments take in an exec (strings, terminators and pointers).
  std::size_t fixed_size() const;

  const std::vector<std::string>& args() const { return args_; }
  bool empty() const { return args_.empty(); }

 private:
  CommandTemplate(std::vector<std::string> args, bool takes_many)
      : args_(std::move(args)), takes_many_(takes_many) {}
  std::vector<std::string> args_;
  bool takes_many_ = false;
};

// Bytes the kernel allows for the arguments and environment of one exec, less the
// environment of this process and a safety margin.
std::size_t argument_budget();

struct CommandResult {
  bool started = false;      // false: the program could not be run (see `error`)
  bool timed_out = false;    // killed at the deadline
  int exit_status = -1;      // when it exited
  int signal = 0;            // when a signal ended it
  std::string output;        // standard output and error, up to the runner's cap
  std::string error;         // why it could not be run

  bool ok() const { return started && !timed_out && signal == 0 && exit_status == 0; }
  // "exit status 1", "killed by signal 9", "timed out after ...", "could not run: ..."
  std::string describe() const;
};

inline constexpr std::size_t kDefaultOutputCap = 4096;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Keeps the first `output_cap` bytes of standard output and error.
  virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            std::size_t output_cap) = 0;
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run(argv, timeout, kDefaultOutputCap);
  }
};

// Runs the program found through PATH with the argument vector as given, standard input
// from /dev/null, default signal dispositions and an empty signal mask; on the deadline
// it sends SIGTERM, then SIGKILL one second later.
class ProcessRunner final : public CommandRunner {
 public:
  using CommandRunner::run;
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    std::size_t output_cap) override;
};

}  // namespace qv::agent
