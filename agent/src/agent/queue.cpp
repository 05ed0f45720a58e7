/*
 * Keeps reports as numbered files, with the directory itself as the only record of what is queued.
 * enqueue writes the text, takes the lock, finds the highest number through entries and links the
 * file under the next one. The names that entries returns are what read, remove and quarantine
 * take. prepare must have created the directory before the first enqueue.
 */
#include "agent/queue.hpp"

#include "agent/file_lock.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kSuffix = ".report";
// The largest 64-bit number, 18446744073709551615, has 20 digits, so each sequence number fits the
// width.
constexpr std::size_t kDigits = 20;

// The sequence number of an entry name, or nullopt for any other file.
std::optional<std::uint64_t> entry_number(std::string_view name) {
  if (name.size() != kDigits + kSuffix.size() || name.substr(kDigits) != kSuffix) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + kDigits, n);
  // from_chars stops at the first character that is not a digit, so a `ptr` short of the end
  // rejects the name; a number too large for 64 bits is rejected through `ec`.
  if (ec != std::errc() || ptr != name.data() + kDigits) return std::nullopt;
  return n;
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

ReportQueue::ReportQueue(std::filesystem::path state_dir)
    : state_dir_(std::move(state_dir)), dir_(state_dir_ / "queue") {}

result<void> ReportQueue::prepare() const {
  if (auto r = ensure_directory(state_dir_); !r) return r;
  return ensure_directory(dir_);
}

result<std::string> ReportQueue::enqueue(const Report& report) const {
  // Writing the text before taking the lock keeps other reporters from waiting for it.
  auto tmp = write_temp_file(dir_, encode_entry(report));
  if (!tmp) return tmp.error();
  auto lock = FileLock::acquire(state_dir_ / "queue.lock");
  if (!lock) {
    ::unlink(tmp->c_str());
    return lock.error();
  }
  auto names = entries();
  if (!names) {
    ::unlink(tmp->c_str());
    return names.error();
  }
  // entries returns only names that entry_number accepts, so the dereference holds. After 41 comes
  // 42, and an emptied queue starts again at 1.
  std::uint64_t next = names->empty() ? 1 : *entry_number(names->back()) + 1;
  std::string name = fmt::format("{:0{}}{}", next, kDigits, kSuffix);
  std::filesystem::path target = dir_ / name;
  // link() never replaces an existing entry.
  if (::link(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return io_error("cannot add queue entry", target, err);
  }
  ::unlink(tmp->c_str());
  if (auto r = sync_directory(dir_); !r) return r.error();
  return name;
}

result<std::vector<std::string>> ReportQueue::entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return Error(ErrorKind::io, fmt::format("cannot list {}: {}", dir_.string(), ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Passes over temporary files, the damaged directory and other foreign names.
    if (entry_number(name)) names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows here; a partial list is not returned.
  if (ec) return Error(ErrorKind::io, fmt::format("cannot list {}: {}", dir_.string(), ec.message()));
  // Fixed-width numbers: text order is numeric order.
  std::sort(names.begin(), names.end());
  return names;
}

result<std::string> ReportQueue::read(const std::string& name) const {
  std::filesystem::path path = dir_ / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error("cannot open", path, errno);
  std::ostringstream ss;
  // An empty file gives an empty string, which decode_entry refuses.
  ss << in.rdbuf();
  if (in.bad()) return io_error("cannot read", path, errno);
  return ss.str();
}

result<void> ReportQueue::remove(const std::string& name) const {
  std::filesystem::path path = dir_ / name;
  // An entry that is already gone counts as removed, so repeating the call does no harm.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", path, errno);
  return sync_directory(dir_);
}

result<void> ReportQueue::quarantine(const std::string& name) const {
  // entries does not descend into subdirectories, so an entry moved here is no longer listed.
  std::filesystem::path damaged = dir_ / "damaged";
  if (auto r = ensure_directory(damaged); !r) return r;
  std::filesystem::path from = dir_ / name;
  std::filesystem::path to = damaged / name;
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error("cannot move aside", from, errno);
  return sync_directory(dir_);
}

void ReportQueue::sweep_temporaries(std::chrono::seconds age) const {
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".tmp-", 0) != 0) continue;
    std::error_code tec;
    auto when = std::filesystem::last_write_time(it->path(), tec);
    // The age limit spares files that a running enqueue has yet to link. Errors on single files
    // are ignored, and such files stay for a later sweep.
    if (!tec && now - when > age) std::filesystem::remove(it->path(), tec);
  }
}

}  // namespace qv::agent
