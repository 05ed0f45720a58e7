/*
 * Stores the ids in one text file that is the whole state; nothing is cached between calls. append
 * extends the file, replace rewrites it, and load returns what they left, in file order and with
 * duplicates kept.
 */
#include "agent/pending.hpp"

#include "agent/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

std::string lines_of(std::span<const std::int64_t> ids) {
  std::string text;
  text.reserve(ids.size() * 12);
  for (std::int64_t id : ids) fmt::format_to(std::back_inserter(text), "{}\n", id);
  return text;
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

PendingConfirmations::PendingConfirmations(std::filesystem::path state_dir) : file_(state_dir / "confirm-pending") {}

result<std::vector<std::int64_t>> PendingConfirmations::load() const {
  std::vector<std::int64_t> ids;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ids;
    return io_error("cannot open", file_, errno);
  }
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches eof here only when the last line has no line break. Of "17\n18\n4" this
    // keeps 17 and 18, because the 4 may be the start of a longer id.
    if (in.eof()) break;  // no line break: cut short
    std::int64_t id = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (!line.empty() && ec == std::errc() && ptr == line.data() + line.size()) ids.push_back(id);
  }
  if (in.bad()) return io_error("cannot read", file_, errno);
  return ids;
}

result<void> PendingConfirmations::append(std::span<const std::int64_t> ids) const {
  if (ids.empty()) return {};
  return append_synced(file_, lines_of(ids));
}

result<void> PendingConfirmations::replace(std::span<const std::int64_t> ids) const {
  if (ids.empty()) {
    // No ids means no file, which load reads as an empty list, so a file that is already missing
    // counts as success.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", file_, errno);
    return {};
  }
  return write_file_atomically(file_, lines_of(ids));
}

}  // namespace qv::agent
