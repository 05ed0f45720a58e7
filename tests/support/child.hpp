#pragma once
// A child process whose standard output and error are captured as they arrive, with
// waits (each with a deadline) for what it writes and for its exit.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qv::test {

using namespace std::chrono_literals;

// A child process with extra environment and its standard output and error captured as
// they arrive.
class Child {
 public:
  // `argv[0]` is a path. With `close_stdout` the child starts with its standard output
  // closed.
  explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 const std::string& cwd = {}, bool close_stdout = false);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the process if it still runs

  void signal(int number) const;
  // Waits until standard output contains `text` (after `from`); false on timeout or exit.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 15s, std::size_t from = 0);
  // The same for standard error.
  bool wait_for_error(std::string_view text, std::chrono::milliseconds timeout = 15s);
  // Waits until standard output holds at least `count` line feeds after `from`.
  bool wait_for_lines(std::size_t from, std::size_t count, std::chrono::milliseconds timeout);
  // The exit status (128 + signal when killed), or nullopt on timeout. After the exit,
  // out() and err() hold everything the process wrote.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
  std::string out();
  std::string err();
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string& sink);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_thread_, err_thread_;
};

}  // namespace qv::test
