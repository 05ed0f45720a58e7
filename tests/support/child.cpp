/*
 * Starts a program with its output redirected into pipes and collects what it writes while the
 * caller waits on conditions. The constructor forks and starts one reader thread per pipe; those
 * threads append to shared strings under one mutex and signal a condition variable. The wait
 * functions sleep on that variable and also wake once both streams have ended, so a dead process
 * need not cost the full timeout.
 */
#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, bool close_stdout) {
  // Everything the child needs is made before fork: after it only exec-safe calls run.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = std::string(entry.substr(0, entry.find('=')));
    // An inherited variable that `env` also sets is dropped, so the child never sees the name
    // twice: with PATH in `env`, only the entry added below remains.
    if (env.count(name) == 0) vars.emplace_back(entry);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of `vars`, which must not grow or change from here until
  // execve.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends at execve; the copies dup2 makes lack the flag and
  // survive as the child's streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (close_stdout) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent. A failed chdir shows
    // up as status 126, a failed execve as 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to be closed first, or the pumps would never see end of file.
  out_thread_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(15s);
  }
  // Destroying a joinable std::thread would terminate the program.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Child::pump(int fd, std::string& sink) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink.append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

void Child::signal(int number) const { ::kill(pid_, number); }

bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  auto found = [&] { return out_.size() >= from && out_.find(text, from) != std::string::npos; };
  // The second found() separates a match from a timeout or the end of both streams.
  return changed_.wait_for(lock, timeout, [&] { return found() || open_streams_ == 0; }) && found();
}

bool Child::wait_for_error(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto found = [&] { return err_.find(text) != std::string::npos; };
  return changed_.wait_for(lock, timeout, [&] { return found() || open_streams_ == 0; }) && found();
}

bool Child::wait_for_lines(std::size_t from, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto enough = [&] {
    // `from` is a byte offset, not a line number: for "a\nb\nc\n" and 3, two line feeds count.
    // This check keeps the iterator below within the string.
    if (out_.size() < from) return false;
    return static_cast<std::size_t>(std::count(out_.begin() + static_cast<std::ptrdiff_t>(from), out_.end(), '\n')) >=
           count;
  };
  return changed_.wait_for(lock, timeout, [&] { return enough() || open_streams_ == 0; }) && enough();
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // What it wrote last may still be in the pipes: out() and err() hold all of it
      // once the pumps have read to the end.
      std::unique_lock lock(mutex_);
      // The pumps get at least 5 s even if `timeout` is nearly spent, yet the wait stays bounded
      // should a descendant hold a pipe open.
      changed_.wait_until(lock, std::max(until, std::chrono::steady_clock::now() + 5s),
                          [&] { return open_streams_ == 0; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace qv::test
