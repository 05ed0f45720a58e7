#pragma once
// Process-wide logging facade: level, target, message.
// One sink, installed once at start-up, writes one line per record to standard output
// (through a LineWriter: whole lines, batched, nothing lost at exit).

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The global maximum: records less severe than this are discarded before formatting.
inline constexpr Level max_level = Level::info;

// Root target of the HTTP framework layer; it and everything beneath it pass from WARN.
inline constexpr std::string_view web_target = "web";

constexpr bool enabled(Level level) noexcept { return level <= max_level; }

std::string_view level_name(Level level) noexcept;

struct Threshold {
  std::string target;
  Level level;
};

// Filter table of a sink: per-target thresholds matched by "::" segments, else the default.
class Filter {
 public:
  Filter(Level default_level, std::vector<Threshold> thresholds);
  bool passes(Level level, std::string_view target) const noexcept;

 private:
  Level default_level_;
  std::vector<Threshold> thresholds_;
};

// Installs the process sink (standard output, default INFO, WARN for the framework root)
// and starts its writer. Installing twice aborts the process. `gather` is how long the
// writer lets lines collect before it writes them out in one write.
void install(std::chrono::milliseconds gather = std::chrono::milliseconds(5));

// Writes whatever the sink holds now; false when the write failed (it was reported).
bool flush();

// The line as the sink writes it, local time from the environment's zone, ending in "\n".
std::string format_line(Level level, std::string_view target, std::string_view message);

// True when the installed sink would write a record of this level and target.
bool passes(Level level, std::string_view target) noexcept;

// Hands one record to the installed sink (filtered there). Without a sink, does nothing.
void write(Level level, std::string_view target, std::string_view message);

// Text that comes from outside (a caller's address or certificate name, a request path)
// as a record shows it. Control characters (U+0000..U+001F, U+007F..U+009F, U+2028,
// U+2029) and bytes that are not UTF-8 are written as \xHH, one escape per byte, and a
// backslash that would read as the start of such an escape as \x5c: no caller text can
// end the line, make what follows look like a record of its own, or reach a terminal as
// a control sequence, and the original bytes can be read back. Everything else, the
// backslash escapes of RFC 2253 names included, is copied byte for byte. Text longer
// than `limit` bytes is cut at a character boundary and ends in "...(N bytes in all)".
std::string caller_text(std::string_view text, std::size_t limit = 4096);
fmt::appender append_caller_text(fmt::appender out, std::string_view text, std::size_t limit = 4096);

// The same as a format argument, escaped straight into the line being formatted.
struct Caller {
  std::string_view text;
  std::size_t limit = 4096;
};

// Writes finished lines to one descriptor from a thread of its own, so that a record
// costs its caller no system call:
//  - lines are only ever written whole, many in one write; the writer lets them gather
//    for `gather` after the first one, and sleeps without a timer while none come;
//    when records were still coming late in a gathering time it gathers the next batch
//    at once, so that while they come that fast no caller wakes it;
//  - one whole batch is written under the output lock, so batches (and the lines of
//    each caller) keep the order in which they were appended;
//  - a caller that finds `max_pending` bytes already waiting writes them itself (the
//    descriptor's pace bounds the memory held, as a direct write would);
//  - flush() and stop() write what is pending at once; after stop(), lines are written
//    as they come; the process sink is stopped at exit, so nothing handed to it is lost
//    when the process ends by returning from main or calling exit;
//  - without a thread to be had, lines are written as they come;
//  - a failed write is reported on standard error, record by record, with the error,
//    and the records are dropped (never retried).
class LineWriter {
 public:
  struct Options {
    int fd;
    std::chrono::milliseconds gather{5};
    std::size_t max_pending = std::size_t{1} << 20;
  };
  explicit LineWriter(Options options);
  ~LineWriter();  // stop()
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void append(std::string_view lines);
  bool flush();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes lines to the descriptor under the output lock; on failure reports each line on
// standard error. Returns false on failure.
bool emit(int fd, std::string_view lines);

namespace detail {

// One record being formatted: the calling thread's line buffer (cleared, the prefix in
// it), or a buffer of its own while that thread is formatting a record already (an
// argument whose formatting logs).
class Line {
 public:
  Line(Level level, std::string_view target);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  fmt::memory_buffer& text() noexcept { return *text_; }
  void finish();  // ends the line and hands it to the sink

 private:
  fmt::memory_buffer* text_;
  std::unique_ptr<fmt::memory_buffer> own_;
};

}  // namespace detail

// Formats the record straight into the calling thread's line buffer (no allocation once
// that buffer has grown to the longest line) and hands the line to the sink. The caller
// has checked passes() (QV_LOG does).
template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::Line line(level, target);
  fmt::format_to(std::back_inserter(line.text()), format, std::forward<Args>(args)...);
  line.finish();
}

}  // namespace qv::log

// QV_LOG(level, target, fmt, args...): the message is built only for enabled levels.
#define QV_LOG(level, target, ...)                                   \
  do {                                                               \
    if (::qv::log::enabled(level) && ::qv::log::passes(level, target)) { \
      ::qv::log::record(level, target, __VA_ARGS__);                 \
    }                                                                \
  } while (0)

#define QV_ERROR(target, ...) QV_LOG(::qv::log::Level::error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::qv::log::Level::warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::qv::log::Level::info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::qv::log::Level::debug, target, __VA_ARGS__)

template <>
struct fmt::formatter<qv::log::Caller> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qv::log::Caller& caller, format_context& ctx) const {
    return qv::log::append_caller_text(ctx.out(), caller.text, caller.limit);
  }
};
