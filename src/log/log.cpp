#include "log/log.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <semaphore.h>
#include <time.h>
#include <unistd.h>

namespace qv::log {
namespace {

std::atomic<const Filter*> installed{nullptr};
std::atomic<LineWriter*> sink{nullptr};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Each record of a batch that could not be written, with the error, on standard error.
void report_failure(int err, std::string_view lines) {
  std::string report;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    lines.remove_prefix(line.size());
    report += "log: cannot write record to standard output (";
    report += std::strerror(err);
    report += "): ";
    report += line;
    if (report.back() != '\n') report += '\n';
  }
  write_all(STDERR_FILENO, report);
}

bool write_or_report(int fd, std::string_view lines) {
  if (lines.empty() || write_all(fd, lines)) return true;
  report_failure(errno, lines);
  return false;
}

// The local time of the calling thread's last record, formatted once per second: a
// conversion to local time takes the C library's time zone lock, which the workers would
// otherwise contend for on every record.
struct ThreadStamp {
  std::time_t second = -1;
  char text[32];
  std::size_t size = 0;
};
thread_local ThreadStamp thread_stamp;

void append_stamp(fmt::memory_buffer& line, Level level, std::string_view target) {
  const std::time_t now = std::time(nullptr);
  ThreadStamp& stamp = thread_stamp;
  if (now != stamp.second) {
    std::tm local{};
    ::localtime_r(&now, &local);
    stamp.size = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &local);
    stamp.second = now;
  }
  line.push_back('[');
  line.append(stamp.text, stamp.text + stamp.size);
  line.push_back(' ');
  const std::string_view name = level_name(level);
  line.append(name.data(), name.data() + name.size());
  line.push_back(' ');
  line.append(target.data(), target.data() + target.size());
  line.push_back(']');
  line.push_back(' ');
}

// The calling thread's line; `busy` while a record is being formatted into it.
struct ThreadLine {
  fmt::memory_buffer text;
  bool busy = false;
};
thread_local ThreadLine thread_line;

}  // namespace

struct LineWriter::State {
  explicit State(Options o) : options(o) { ::sem_init(&wake, 0, 0); }
  ~State() { ::sem_destroy(&wake); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Writes what is pending; with `last`, lines that come after it are written as they come.
  bool flush(bool last = false) {
    std::lock_guard<std::mutex> out(output_lock);
    {
      std::lock_guard<std::mutex> guard(lock);
      batch.swap(pending);
      if (last) stopped = true;
    }
    const bool ok = write_or_report(options.fd, batch);
    batch.clear();  // both strings keep their capacity: no allocation once they have grown
    return ok;
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    bool awake = false;
    for (;;) {
      if (!awake) {
        while (pending.empty() && !stopping) {
          writer_idle = true;
          guard.unlock();
          sleep_until_woken(nullptr);
          guard.lock();
        }
        writer_idle = false;
      }
      if (stopping) return;
      // Lines appended meanwhile go out in the same write; nobody wakes the writer for them.
      const auto gathering_since = std::chrono::steady_clock::now();
      guard.unlock();
      sleep_until_woken(&gathering_since);
      guard.lock();
      if (stopping) return;
      // Records still coming in the second half of the gathering time say that more are
      // on their way: the writer gathers the next batch at once, and the callers need
      // not wake it (a system call for them, a wake-up for this thread). A batch that
      // came at once (a burst, a request and its answer) and then nothing, or no batch at
      // all, and it sleeps until woken, as it would for a lone record.
      awake = last_append >= gathering_since + options.gather / 2;
      guard.unlock();
      flush();
      guard.lock();
    }
  }

  // Sleeps until woken, or with `since` until the gathering time from it has passed. A
  // semaphore, not a condition variable: waking from one takes its mutex back as if
  // contended, and the next unlock then costs a system call, at every wake-up.
  void sleep_until_woken(const std::chrono::steady_clock::time_point* since) {
    if (since == nullptr) {
      while (::sem_wait(&wake) != 0 && errno == EINTR) {
      }
      return;
    }
    // steady_clock is CLOCK_MONOTONIC.
    const auto end = since->time_since_epoch() + options.gather;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end);
    timespec deadline{};
    deadline.tv_sec = static_cast<std::time_t>(seconds.count());
    deadline.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - seconds).count());
    while (::sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
  }

  // Wakes the writer: posted by a caller that found it idle, and by stop().
  void wake_writer() { ::sem_post(&wake); }

  const Options options;
  std::mutex output_lock;  // held while a batch is written; taken before `lock`
  std::mutex lock;         // pending, the writer's state
  sem_t wake;
  std::string pending;
  std::string batch;  // under output_lock
  std::chrono::steady_clock::time_point last_append;
  bool writer_idle = false;
  bool stopping = false;
  bool stopped = false;
  std::thread writer;
};

LineWriter::LineWriter(Options options) : state_(std::make_unique<State>(options)) {
  try {
    state_->writer = std::thread([s = state_.get()] { s->run(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process at its limits): every line is written as it comes.
    state_->stopped = true;
  }
}

LineWriter::~LineWriter() { stop(); }

void LineWriter::append(std::string_view lines) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.stopped) {
    guard.unlock();
    std::lock_guard<std::mutex> out(s.output_lock);
    write_or_report(s.options.fd, lines);
    return;
  }
  s.pending.append(lines);
  s.last_append = std::chrono::steady_clock::now();
  if (s.pending.size() >= s.options.max_pending) {
    guard.unlock();
    s.flush();
  } else if (s.writer_idle) {
    s.writer_idle = false;
    guard.unlock();
    s.wake_writer();
  }
}

bool LineWriter::flush() { return state_->flush(); }

void LineWriter::stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopped) return;
    s.stopping = true;
  }
  s.wake_writer();
  if (s.writer.joinable()) s.writer.join();
  s.flush(true);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

Filter::Filter(Level default_level, std::vector<Threshold> thresholds)
    : default_level_(default_level), thresholds_(std::move(thresholds)) {}

bool Filter::passes(Level level, std::string_view target) const noexcept {
  // Try the full target, then strip one "::" segment at a time.
  std::string_view name = target;
  for (;;) {
    for (const auto& t : thresholds_) {
      if (t.target == name) return level <= t.level;
    }
    auto cut = name.rfind("::");
    if (cut == std::string_view::npos) break;
    name = name.substr(0, cut);
  }
  return level <= default_level_;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  fmt::memory_buffer line;
  append_stamp(line, level, target);
  line.append(message.data(), message.data() + message.size());
  line.push_back('\n');
  return fmt::to_string(line);
}

fmt::appender append_caller_text(fmt::appender out, std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto escape = [&](unsigned char byte) {
    *out++ = '\\';
    *out++ = 'x';
    *out++ = hex[byte >> 4];
    *out++ = hex[byte & 0xF];
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (at + std::max<std::size_t>(length, 1) > limit) break;
    const auto lead = static_cast<unsigned char>(text[at]);
    const auto second = length > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
    const bool control = (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
                         (length == 2 && lead == 0xC2 && second < 0xA0) ||  // U+0080..U+009F
                         (length == 3 && lead == 0xE2 && second == 0x80 &&
                          (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8);  // U+2028, U+2029
    if (length == 0) {
      escape(lead);
      at += 1;
    } else if (control) {
      for (std::size_t i = 0; i < length; ++i) escape(static_cast<unsigned char>(text[at + i]));
      at += length;
    } else if (lead == '\\' && at + 1 < text.size() && text[at + 1] == 'x') {
      escape(lead);
      at += 1;
    } else {
      out = std::copy_n(text.data() + at, length, out);
      at += length;
    }
  }
  if (at < text.size()) out = fmt::format_to(out, "...({} bytes in all)", text.size());
  return out;
}

std::string caller_text(std::string_view text, std::size_t limit) {
  fmt::memory_buffer out;
  append_caller_text(fmt::appender(out), text, limit);
  return fmt::to_string(out);
}

bool emit(int fd, std::string_view lines) {
  static std::mutex output_lock;
  std::lock_guard<std::mutex> guard(output_lock);
  return write_or_report(fd, lines);
}

void install(std::chrono::milliseconds gather) {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    ::tzset();
    static const Filter filter(Level::info, {{std::string(web_target), Level::warn}});
    // Never destroyed: records written by other threads while the process ends still
    // find it; it is stopped (its lines written) at exit.
    static LineWriter* const writer = new LineWriter({STDOUT_FILENO, gather});
    sink.store(writer, std::memory_order_release);
    std::atexit([] { writer->stop(); });
    installed.store(&filter, std::memory_order_release);
    first = true;
  });
  if (!first) {
    std::fputs("log: the logger was installed twice\n", stderr);
    std::abort();
  }
}

bool flush() {
  LineWriter* writer = sink.load(std::memory_order_acquire);
  return writer == nullptr || writer->flush();
}

bool passes(Level level, std::string_view target) noexcept {
  const Filter* filter = installed.load(std::memory_order_acquire);
  return filter != nullptr && enabled(level) && filter->passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!passes(level, target)) return;
  detail::Line line(level, target);
  line.text().append(message.data(), message.data() + message.size());
  line.finish();
}

namespace detail {

Line::Line(Level level, std::string_view target) {
  if (thread_line.busy) {
    own_ = std::make_unique<fmt::memory_buffer>();
    text_ = own_.get();
  } else {
    thread_line.busy = true;
    text_ = &thread_line.text;
    text_->clear();
  }
  append_stamp(*text_, level, target);
}

Line::~Line() {
  if (!own_) thread_line.busy = false;
}

void Line::finish() {
  text_->push_back('\n');
  if (LineWriter* writer = sink.load(std::memory_order_acquire)) writer->append({text_->data(), text_->size()});
}

}  // namespace detail

}  // namespace qv::log
