#include "agent/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace qv::agent {

namespace {

constexpr std::size_t kOutputCap = 4096;

// Walks `arg`, calling `literal(text)` and `placeholder(name)`; false on a stray brace.
template <class Lit, class Ph>
bool scan(std::string_view arg, Lit&& literal, Ph&& placeholder, std::string* problem) {
  std::size_t i = 0;
  while (i < arg.size()) {
    char c = arg[i];
    if (c == '{' && i + 1 < arg.size() && arg[i + 1] == '{') {
      literal(std::string_view("{"));
      i += 2;
    } else if (c == '}' && i + 1 < arg.size() && arg[i + 1] == '}') {
      literal(std::string_view("}"));
      i += 2;
    } else if (c == '{') {
      std::size_t close = arg.find('}', i);
      std::string_view name = close == std::string_view::npos ? std::string_view{} : arg.substr(i + 1, close - i - 1);
      if (name != "jail" && name != "ip") {
        if (problem) *problem = fmt::format("unknown placeholder in argument \"{}\" (only {{jail}} and {{ip}})", arg);
        return false;
      }
      placeholder(name);
      i = close + 1;
    } else if (c == '}') {
      if (problem) *problem = fmt::format("stray '}}' in argument \"{}\" (write }}}} for a brace)", arg);
      return false;
    } else {
      std::size_t next = arg.find_first_of("{}", i);
      if (next == std::string_view::npos) next = arg.size();
      literal(arg.substr(i, next - i));
      i = next;
    }
  }
  return true;
}

}  // namespace

result<CommandTemplate> CommandTemplate::parse(std::vector<std::string> args) {
  if (args.empty() || args.front().empty()) {
    return Error(ErrorKind::config, "a command needs at least the program to run");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string problem;
    bool has_placeholder = false;
    bool ok = scan(args[i], [](std::string_view) {}, [&](std::string_view) { has_placeholder = true; }, &problem);
    if (!ok) return Error(ErrorKind::config, problem);
    if (i == 0 && has_placeholder) {
      return Error(ErrorKind::config, "the program (first element) cannot hold a placeholder");
    }
    if (args[i].find('\0') != std::string::npos) {
      return Error(ErrorKind::config, "a command argument holds a NUL character");
    }
  }
  return CommandTemplate(std::move(args));
}

std::vector<std::string> CommandTemplate::build(std::string_view jail, std::string_view ip) const {
  std::vector<std::string> out;
  out.reserve(args_.size());
  for (const auto& arg : args_) {
    std::string built;
    scan(
        arg, [&](std::string_view text) { built += text; },
        [&](std::string_view name) { built += name == "jail" ? jail : ip; }, nullptr);
    out.push_back(std::move(built));
  }
  return out;
}

std::string CommandResult::describe() const {
  if (!started) return "could not run: " + error;
  if (timed_out) return "timed out and was killed";
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exit status {}", exit_status);
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult res;
  if (argv.empty()) {
    res.error = "empty command";
    return res;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.error = fmt::format("pipe: {}", std::strerror(errno));
    return res;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.error = fmt::format("{}: {}", argv[0], std::strerror(rc));
    return res;
  }
  res.started = true;

  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + timeout;
  bool term_sent = false;
  clock::time_point kill_at{};
  bool pipe_open = true;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.error = fmt::format("waitpid: {}", std::strerror(errno));
      break;
    }
    auto now = clock::now();
    if (!term_sent && now >= deadline) {
      kill(pid, SIGTERM);
      term_sent = true;
      res.timed_out = true;
      kill_at = now + std::chrono::seconds(1);
    } else if (term_sent && now >= kill_at) {
      kill(pid, SIGKILL);
      kill_at = now + std::chrono::hours(1);
    }
    if (pipe_open) {
      pollfd p{fds[0], POLLIN, 0};
      int n = poll(&p, 1, 20);
      if (n > 0) {
        char buf[1024];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got > 0) {
          std::size_t room = kOutputCap - std::min(kOutputCap, res.output.size());
          res.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        } else if (got == 0) {
          pipe_open = false;
        }
      }
    } else {
      usleep(20000);
    }
  }
  // Whatever the program wrote before it ended (a descendant may keep the pipe open:
  // read only what is there).
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (!pipe_open || poll(&p, 1, 0) <= 0) break;
    char buf[1024];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    std::size_t room = kOutputCap - std::min(kOutputCap, res.output.size());
    res.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  close(fds[0]);
  if (WIFEXITED(status)) res.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace qv::agent
