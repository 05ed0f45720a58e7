/*
 * Builds the metric families that describe the process itself. The start time is taken once and
 * the build version is fixed when compiled; the other figures are asked of the system anew at each
 * call. The sources are independent: one that cannot be read leaves out its own families, and the
 * rest are still returned.
 */
#include "metrics/families.hpp"
#include "metrics/service_metrics.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <unistd.h>

#ifndef QV_BUILD_VERSION
#define QV_BUILD_VERSION "unknown"
#endif

namespace qv::metrics {
namespace {

// Taken when the program's statics are made, before main: the service's start.
const double started_at =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

std::optional<std::string> read_all(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<prometheus::MetricFamily> process_families() {
  std::vector<prometheus::MetricFamily> out;
  out.push_back(gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds",
                      started_at));
  out.push_back(family("quorvane_build_info", "The build of the running service (always 1)",
                       prometheus::MetricType::Gauge,
                       {sample(1, prometheus::MetricType::Gauge, {{"version", QV_BUILD_VERSION}})}));

  // /proc/self/stat: fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th fields, rss the 24th.
  if (auto stat = read_all("/proc/self/stat")) {
    // The command may itself hold spaces and parentheses, so the last ')' counts: "7 (a) b) S 1"
    // leaves "S 1" from close + 2.
    auto close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 2));
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      const long ticks = ::sysconf(_SC_CLK_TCK);
      const long page = ::sysconf(_SC_PAGESIZE);
      // f[0] is the 3rd field, so field n is f[n - 3]: the 14th is f[11], the 24th f[21], which
      // takes at least 22 entries.
      if (f.size() > 21 && ticks > 0 && page > 0) {
        const double cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
        out.push_back(counter("process_cpu_seconds_total", "User and system CPU time spent, in seconds", cpu));
        out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes",
                            std::stod(f[21]) * static_cast<double>(page)));
      }
    }
  }

  std::error_code ec;
  std::size_t fds = 0;
  // The error_code forms do not throw: a failed open or step sets ec, and the partial count is
  // dropped.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  // The directory's own descriptor, open while it was read, is not one of the service's.
  if (!ec && fds > 0) out.push_back(gauge("process_open_fds", "Open file descriptors", static_cast<double>(fds - 1)));
  // sysconf gives -1 when there is no fixed limit; the gauge is then left out.
  if (long max = ::sysconf(_SC_OPEN_MAX); max > 0) {
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors", static_cast<double>(max)));
  }
  return out;
}

}  // namespace qv::metrics
