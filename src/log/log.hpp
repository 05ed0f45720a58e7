#pragma once
// Process-wide logging facade: level, target, message.
// One sink, installed once at start-up, writes one line per record to standard output.

#include <fmt/format.h>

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

// Installs the process sink (standard output, default INFO, WARN for the framework root).
// Installing twice aborts the process.
void install();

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

// Writes a finished line to the given descriptor under the output lock; on failure
// reports it on standard error. Returns false on failure.
bool emit(int fd, std::string_view line);

}  // namespace qv::log

// QV_LOG(level, target, fmt, args...): the message is built only for enabled levels.
#define QV_LOG(level, target, ...)                                   \
  do {                                                               \
    if (::qv::log::enabled(level) && ::qv::log::passes(level, target)) { \
      ::qv::log::write(level, target, ::fmt::format(__VA_ARGS__));   \
    }                                                                \
  } while (0)

#define QV_ERROR(target, ...) QV_LOG(::qv::log::Level::error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::qv::log::Level::warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::qv::log::Level::info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::qv::log::Level::debug, target, __VA_ARGS__)
