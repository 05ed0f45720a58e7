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

#include <unistd.h>

namespace qv::log {
namespace {

std::mutex output_lock;
std::atomic<const Filter*> installed{nullptr};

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

}  // namespace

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
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(len + target.size() + message.size() + 16);
  line += '[';
  line.append(stamp, len);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

std::string caller_text(std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  const auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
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
      out.append(text.data() + at, length);
      at += length;
    }
  }
  if (at < text.size()) out += fmt::format("...({} bytes in all)", text.size());
  return out;
}

bool emit(int fd, std::string_view line) {
  bool ok;
  {
    std::lock_guard<std::mutex> guard(output_lock);
    ok = write_all(fd, line);
  }
  if (!ok) {
    int err = errno;
    std::string report = "log: cannot write record to standard output (";
    report += std::strerror(err);
    report += "): ";
    report += line;
    if (report.empty() || report.back() != '\n') report += '\n';
    write_all(STDERR_FILENO, report);
  }
  return ok;
}

void install() {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    ::tzset();
    static const Filter filter(Level::info, {{std::string(web_target), Level::warn}});
    installed.store(&filter, std::memory_order_release);
    first = true;
  });
  if (!first) {
    std::fputs("log: the logger was installed twice\n", stderr);
    std::abort();
  }
}

bool passes(Level level, std::string_view target) noexcept {
  const Filter* filter = installed.load(std::memory_order_acquire);
  return filter != nullptr && enabled(level) && filter->passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!passes(level, target)) return;
  emit(STDOUT_FILENO, format_line(level, target, message));
}

}  // namespace qv::log
