/*
 * Turns configured argument lists into argument vectors and runs them as child processes with a
 * time limit. CommandTemplate::parse() checks every argument with scan(), and build() walks the
 * same scanner again to put the values in. fixed_size() and argument_budget() supply the two byte
 * counts needed to decide how many addresses fit in one run. ProcessRunner::run() starts the
 * child, then reaps it, enforces the deadline and drains its output in a single loop, and reports
 * failures in the CommandResult.
 */
#include "agent/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace qv::agent {

namespace {

// Walks `arg`, calling `literal(text)` and `placeholder(name)`; false on a stray brace.
template <class Lit, class Ph>
bool scan(std::string_view arg, Lit&& literal, Ph&& placeholder, std::string* problem) {
  std::size_t i = 0;
  while (i < arg.size()) {
    char c = arg[i];
    // Doubled braces are tested before placeholders, so "{{ip}}" comes out as the plain text {ip}.
    if (c == '{' && i + 1 < arg.size() && arg[i + 1] == '{') {
      literal(std::string_view("{"));
      i += 2;
    } else if (c == '}' && i + 1 < arg.size() && arg[i + 1] == '}') {
      literal(std::string_view("}"));
      i += 2;
    } else if (c == '{') {
      std::size_t close = arg.find('}', i);
      // Without a closing brace the name stays empty and is refused below, so `close + 1` is never
      // reached with npos.
      std::string_view name = close == std::string_view::npos ? std::string_view{} : arg.substr(i + 1, close - i - 1);
      if (name != "jail" && name != "ip" && name != "ips") {
        if (problem) *problem = fmt::format("unknown placeholder in argument \"{}\" (only {{jail}}, {{ip}} and {{ips}})", arg);
        return false;
      }
      placeholder(name);
      i = close + 1;
    } else if (c == '}') {
      if (problem) *problem = fmt::format("stray '}}' in argument \"{}\" (write }}}} for a brace)", arg);
      return false;
    } else {
      // arg[i] is no brace here, so `next` lies beyond i and the loop advances.
      std::size_t next = arg.find_first_of("{}", i);
      if (next == std::string_view::npos) next = arg.size();
      literal(arg.substr(i, next - i));
      i = next;
    }
  }
  return true;
}

void keep_output(std::string& out, const char* data, std::size_t n, std::size_t cap) {
  // The min keeps the subtraction from wrapping once `out` has reached the cap. With a cap of 4096
  // and 4000 bytes held, 96 of the next 500 are kept.
  std::size_t room = cap - std::min(cap, out.size());
  out.append(data, std::min(room, n));
}

}  // namespace

result<CommandTemplate> CommandTemplate::parse(std::vector<std::string> args) {
  if (args.empty() || args.front().empty()) {
    return Error(ErrorKind::config, "a command needs at least the program to run");
  }
  int ip_count = 0, ips_count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string problem;
    bool has_placeholder = false;
    bool ok = scan(
        args[i], [](std::string_view) {},
        [&](std::string_view name) {
          has_placeholder = true;
          ip_count += name == "ip";
          ips_count += name == "ips";
        },
        &problem);
    if (!ok) return Error(ErrorKind::config, problem);
    if (i == 0 && has_placeholder) {
      return Error(ErrorKind::config, "the program (first element) cannot hold a placeholder");
    }
    if (args[i].find("{ips}") != std::string::npos && args[i] != "{ips}") {
      return Error(ErrorKind::config, fmt::format("{{ips}} must be a whole argument, not part of \"{}\"", args[i]));
    }
    // exec takes strings that end at the first NUL, so the program would see the argument cut off
    // there.
    if (args[i].find('\0') != std::string::npos) {
      return Error(ErrorKind::config, "a command argument holds a NUL character");
    }
  }
  if (ips_count > 1) return Error(ErrorKind::config, "{ips} may appear only once");
  if (ips_count == 1 && ip_count > 0) return Error(ErrorKind::config, "a command takes {ip} or {ips}, not both");
  return CommandTemplate(std::move(args), ips_count == 1);
}

std::vector<std::string> CommandTemplate::build(std::string_view jail, std::string_view ip) const {
  return build(jail, std::vector<std::string>{std::string(ip)});
}

// Values are appended as they are and not scanned again, so a brace in one stays text. With no
// addresses {ips} adds no argument, while {ip} throws std::out_of_range from at(0).
std::vector<std::string> CommandTemplate::build(std::string_view jail, const std::vector<std::string>& ips) const {
  std::vector<std::string> out;
  out.reserve(args_.size() + ips.size());
  for (const auto& arg : args_) {
    if (takes_many_ && arg == "{ips}") {
      out.insert(out.end(), ips.begin(), ips.end());
      continue;
    }
    std::string built;
    scan(
        arg, [&](std::string_view text) { built += text; },
        [&](std::string_view name) { built += name == "jail" ? jail : std::string_view(ips.at(0)); }, nullptr);
    out.push_back(std::move(built));
  }
  return out;
}

// Placeholders count with their own text. For "prog" and "{jail}" with 8-byte pointers that is 8 +
// 13 + 15 + 64 = 100.
std::size_t CommandTemplate::fixed_size() const {
  std::size_t n = sizeof(char*);  // the terminating null pointer
  for (const auto& a : args_) n += a.size() + 1 + sizeof(char*);
  return n + 64;  // {jail} expanded in place: at most 64 bytes per use
}

std::size_t argument_budget() {
  long max = sysconf(_SC_ARG_MAX);
  // sysconf gives -1 when it has no fixed limit to report; the fallback is used then.
  std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 131072;
  std::size_t env = 0;
  for (char** e = environ; e && *e; ++e) env += std::strlen(*e) + 1 + sizeof(char*);
  // Half of what is left: room for whatever the program adds when it runs another.
  return limit > env ? (limit - env) / 2 : 0;
}

std::string CommandResult::describe() const {
  if (!started) return "could not run: " + error;
  // Tested before the signal, because a run ended at the deadline often has a signal set as well
  // and should read as a timeout.
  if (timed_out) return "timed out and was killed";
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exit status {}", exit_status);
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 std::size_t output_cap) {
  CommandResult res;
  if (argv.empty()) {
    res.error = "empty command";
    return res;
  }
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into the child; the copies that dup2 puts on 1 and
  // 2 do not carry the flag and stay open.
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
  // Ignored signals and the blocked mask survive exec, so without this the child would inherit
  // them and might not react to SIGTERM.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  // The pointers refer to the strings in `argv`, which outlive the spawn call.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held the write end, reading would never reach the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.error = fmt::format("{}: {}", argv[0], std::strerror(rc));
    return res;
  }
  res.started = true;

  // The child's end is watched through a pidfd where the kernel has them, so that its
  // exit is seen at once; otherwise by polling every few milliseconds.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + timeout;
  bool term_sent = false;
  clock::time_point kill_at{};
  bool pipe_open = true;
  int status = 0;
  std::vector<char> buf(65536);
  for (;;) {
    // Does not block, so that the loop can go on with the deadline and the pipe.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.error = fmt::format("waitpid: {}", std::strerror(errno));
      break;
    }
    auto now = clock::now();
    // With a timeout of 10 s, SIGTERM goes out at about 10 s and SIGKILL at about 11 s if the
    // child is still there.
    if (!term_sent && now >= deadline) {
      kill(pid, SIGTERM);
      term_sent = true;
      res.timed_out = true;
      kill_at = now + std::chrono::seconds(1);
    } else if (term_sent && now >= kill_at) {
      kill(pid, SIGKILL);
      // Moves the next kill far off, so that SIGKILL is not sent again on every turn while the
      // child is being reaped.
      kill_at = now + std::chrono::hours(1);
    }
    auto next = term_sent ? kill_at : deadline;
    // The cast rounds down, so 1 is added: 0.4 ms left gives a wait of 1 ms, not a spin at 0.
    // Without a pidfd the child's exit does not wake poll, so the wait is at most 5 ms.
    long wait_ms = std::clamp<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 1, pidfd >= 0 ? 1000 : 5);
    pollfd p[2];
    nfds_t n = 0;
    if (pipe_open) p[n++] = {fds[0], POLLIN, 0};
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (n == 0) {
      usleep(static_cast<useconds_t>(wait_ms * 1000));
      continue;
    }
    // While open, the pipe is always in slot 0. A ready pidfd needs no handling here, as the
    // waitpid at the top of the loop collects the child.
    if (poll(p, n, static_cast<int>(wait_ms)) > 0 && pipe_open && p[0].revents) {
      ssize_t got = read(fds[0], buf.data(), buf.size());
      if (got > 0) {
        // Output beyond the cap is still read and dropped; otherwise the child could block on a
        // full pipe.
        keep_output(res.output, buf.data(), static_cast<std::size_t>(got), output_cap);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pipe at its end would wake poll at once every time, so it leaves the set.
        pipe_open = false;
      }
    }
  }
  // Whatever the program wrote before it ended (a descendant may keep the pipe open:
  // read only what is there).
  while (pipe_open) {
    pollfd p{fds[0], POLLIN, 0};
    // The zero timeout stops the loop as soon as nothing is waiting, even if a descendant still
    // holds the write end.
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t got = read(fds[0], buf.data(), buf.size());
    if (got <= 0) break;
    keep_output(res.output, buf.data(), static_cast<std::size_t>(got), output_cap);
  }
  if (pidfd >= 0) close(pidfd);
  close(fds[0]);
  // Only one of the two applies; the other field keeps its default, so after a signal exit_status
  // stays -1.
  if (WIFEXITED(status)) res.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace qv::agent
