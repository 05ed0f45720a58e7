/*
 * Keeps one small file per jail and address and makes reads and changes of them under a lock file.
 * Public methods take the lock and then call the private read, write, remove and migrate_legacy,
 * which take none themselves and rely on the caller holding it. Writes replace a file by an
 * unsynced rename; batch methods that set or restore marks then sync the directory once. Marks in
 * the older single file are moved over by the first call that looks for them, before it reads or
 * changes a mark file.
 */
#include "agent/marks.hpp"

#include "agent/file_lock.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::marks";

std::string_view kind_name(MarkKind k) { return k == MarkKind::banned ? "banned" : "unbanning"; }

std::optional<MarkKind> kind_of(std::string_view word) {
  if (word == "banned") return MarkKind::banned;
  if (word == "unbanning") return MarkKind::unbanning;
  return std::nullopt;
}

// The whole text must be a number: "12x" stops at the x and is refused, as are an empty text and a
// value beyond 64 bits.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The key of a file name "JAIL@ADDRESS" (prefix "/" written as "_"); nullopt for
// anything else, temporaries included.
std::optional<MarkKey> key_of(std::string_view name) {
  // A valid jail name has no '@', so the first one is the separator. Temporary files left in the
  // directory have none and are skipped.
  std::size_t at = name.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string jail(name.substr(0, at));
  std::string ip(name.substr(at + 1));
  std::replace(ip.begin(), ip.end(), '_', '/');
  if (!valid_jail(jail)) return std::nullopt;
  auto canonical = canonical_ip(ip);
  // An address not in canonical form is refused because path_of, given the canonical one, would
  // look for a different file.
  if (!canonical || *canonical != ip) return std::nullopt;
  return MarkKey{std::move(jail), std::move(ip)};
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The earlier layout: one line "kind<TAB>jail<TAB>ip<TAB>since" per mark in one file.
std::optional<Mark> parse_legacy_line(std::string_view line) {
  // Exactly three tabs are required: the first three fields must each end in one, and the fourth
  // must contain none.
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    std::size_t tab = line.find('\t');
    if (i < 3) {
      if (tab == std::string_view::npos) return std::nullopt;
      fields[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    } else {
      if (tab != std::string_view::npos) return std::nullopt;
      fields[i] = line;
    }
  }
  auto kind = kind_of(fields[0]);
  auto since = integer(fields[3]);
  auto ip = canonical_ip(fields[2]);
  if (!kind || !since || !valid_jail(fields[1]) || !ip || *ip != fields[2]) return std::nullopt;
  return Mark{*kind, std::string(fields[1]), *ip, *since};
}

}  // namespace

AppliedMarks::AppliedMarks(std::filesystem::path state_dir)
    : dir_(state_dir / "marks"), legacy_(state_dir / "applied"), lock_(state_dir / "applied.lock") {}

std::filesystem::path AppliedMarks::path_of(const std::string& jail, const std::string& ip) const {
  std::string name = jail + "@" + ip;
  // A file name cannot contain '/', which in a valid key occurs only before the prefix length.
  // key_of reverses this, so the two must change together.
  std::replace(name.begin(), name.end(), '/', '_');
  return dir_ / name;
}

result<std::optional<Mark>> AppliedMarks::read(const std::string& jail, const std::string& ip) const {
  auto path = path_of(jail, ip);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file means no mark, which is a normal result; other open failures are errors.
    if (errno == ENOENT) return std::optional<Mark>{};
    return io_error("cannot open", path, errno);
  }
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int err = errno;
  ::close(fd);
  if (n < 0) return io_error("cannot read", path, err);
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t space = text.find(' ');
  auto kind = kind_of(text.substr(0, space));
  // A kind without a space and a number after it, such as a bare "banned", counts as unreadable.
  // The caller then gets no mark, the same as for a missing file.
  auto since = space == std::string_view::npos ? std::nullopt : integer(text.substr(space + 1));
  if (!kind || !since) {
    // Cut short by a crash of the machine, or edited by hand: it speaks for nobody.
    QV_WARN(kTarget, "{}: unreadable mark ignored: {}", path.string(), quote_for_log(text));
    return std::optional<Mark>{};
  }
  return std::optional<Mark>{Mark{*kind, jail, ip, *since}};
}

result<void> AppliedMarks::write(const Mark& m) const {
  return replace_file_unsynced(path_of(m.jail, m.ip), fmt::format("{} {}\n", kind_name(m.kind), m.since));
}

result<void> AppliedMarks::remove(const std::string& jail, const std::string& ip) const {
  auto path = path_of(jail, ip);
  // A mark that is already gone counts as removed, so removing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", path, errno);
  return {};
}

// Needs the exclusive lock, as it rewrites marks and deletes the old file. Without an old file it
// returns at once, so callers can run it each time.
result<void> AppliedMarks::migrate_legacy() const {
  std::ifstream in(legacy_, std::ios::binary);
  if (!in) return {};
  if (auto r = ensure_directory(dir_); !r) return r;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (auto m = parse_legacy_line(line)) {
      if (auto r = write(*m); !r) return r;
    } else {
      QV_WARN(kTarget, "{}: unreadable mark ignored: {}", legacy_.string(), quote_for_log(line));
    }
  }
  // The new names are synced before the old file goes. If the process stops in between, the old
  // file is still there and the next call repeats the move with the same result.
  if (auto r = sync_directory(dir_); !r) return r;
  if (::unlink(legacy_.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", legacy_, errno);
  return {};
}

result<std::optional<Mark>> AppliedMarks::find(const std::string& jail, const std::string& ip) const {
  std::error_code ec;
  // Checked without a lock, so that the usual lookup needs only the shared one. If two processes
  // both see the old file, the second finds it gone once it has the lock, and migrate_legacy does
  // nothing.
  if (std::filesystem::exists(legacy_, ec)) {
    auto lock = FileLock::acquire(lock_);
    if (!lock) return lock.error();
    if (auto r = migrate_legacy(); !r) return r.error();
  }
  // The exclusive lock above ended with its block. It has to: flock treats a second open of the
  // same file as another holder, even within one process, so this call would wait forever.
  auto lock = FileLock::acquire(lock_, FileLock::Mode::shared);
  if (!lock) return lock.error();
  return read(jail, ip);
}

result<std::optional<Mark>> AppliedMarks::set(MarkKind kind, const std::string& jail, const std::string& ip,
                                              std::int64_t now) const {
  auto previous = set_all(kind, {MarkKey{jail, ip}}, now);
  if (!previous) return previous.error();
  // One key in gives one entry out, so front() exists.
  return std::move(previous->front());
}

result<std::vector<std::optional<Mark>>> AppliedMarks::set_all(MarkKind kind, const std::vector<MarkKey>& keys,
                                                               std::int64_t now) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  if (auto r = migrate_legacy(); !r) return r.error();
  if (auto r = ensure_directory(dir_); !r) return r.error();
  std::vector<std::optional<Mark>> previous;
  previous.reserve(keys.size());
  for (const auto& k : keys) {
    auto old = read(k.jail, k.ip);
    if (old) {
      // A failed write is stored in old, so that read and write failures share the rollback below.
      // The failing key needs no rollback, because its file is replaced by a rename or not at all.
      if (auto r = write(Mark{kind, k.jail, k.ip, now}); !r) old = r.error();
    }
    if (!old) {
      // Leave nothing half done: the marks set so far go back to what they were.
      for (std::size_t i = 0; i < previous.size(); ++i) {
        (void)(previous[i] ? write(*previous[i]) : remove(keys[i].jail, keys[i].ip));
      }
      return old.error();
    }
    previous.push_back(std::move(*old));
  }
  if (auto r = sync_directory(dir_); !r) return r.error();
  return previous;
}

result<void> AppliedMarks::restore(const std::string& jail, const std::string& ip,
                                   const std::optional<Mark>& previous) const {
  return restore_all({MarkKey{jail, ip}}, {previous});
}

result<void> AppliedMarks::restore_all(const std::vector<MarkKey>& keys,
                                       const std::vector<std::optional<Mark>>& previous) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // at() throws when previous is shorter than keys, before the unchecked access to the same
    // index. An error stops the loop, and the keys already handled stay restored.
    auto r = previous.at(i) ? write(*previous[i]) : remove(keys[i].jail, keys[i].ip);
    if (!r) return r;
  }
  return sync_directory(dir_);
}

result<std::optional<Mark>> AppliedMarks::take(const std::string& jail, const std::string& ip) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  if (auto r = migrate_legacy(); !r) return r.error();
  auto mark = read(jail, ip);
  // Returns a read error as it is and leaves the file alone. An unreadable mark is no error: it
  // reads as empty, and its file is removed below.
  if (!mark) return mark;
  if (auto r = remove(jail, ip); !r) return r.error();
  return mark;
}

result<void> AppliedMarks::take_all(const std::vector<MarkKey>& keys) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  for (const auto& k : keys) {
    if (auto r = remove(k.jail, k.ip); !r) return r;
  }
  return {};
}

result<std::vector<Mark>> AppliedMarks::all() const {
  // Exclusive although this only lists, because migrate_legacy may write.
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  if (auto r = migrate_legacy(); !r) return r.error();
  std::vector<Mark> marks;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    auto key = key_of(it->path().filename().string());
    if (!key) continue;
    auto m = read(key->jail, key->ip);
    if (!m) return m.error();
    if (*m) marks.push_back(std::move(**m));
  }
  // A directory that does not exist yet means no marks. A failure in the middle of the listing
  // also ends the loop and is reported here, so a partial list is not returned as complete.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error(ErrorKind::io, fmt::format("cannot list {}: {}", dir_.string(), ec.message()));
  }
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
    return std::tie(a.jail, a.ip) < std::tie(b.jail, b.ip);
  });
  return marks;
}

}  // namespace qv::agent
