/*
 * Keeps a map from (jail, address) to the ban's end in memory and mirrors it in two files, a
 * snapshot and a journal tied together by a generation number. load() replays the snapshot and
 * then the journal into the map. After that a list of changes goes through apply() and then either
 * persist(), which appends to the journal or rewrites everything through compact(), or undo(). The
 * undo list belongs to the latest apply() alone, and both ways out clear it.
 */
#include "agent/applied_record.hpp"

#include "agent/file_lock.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::nftables";

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

void append_line(std::string& out, const AppliedRecord::Key& key, std::optional<std::int64_t> expires) {
  if (!expires) {
    fmt::format_to(std::back_inserter(out), "- {} {}\n", key.first, key.second);
  } else if (*expires == AppliedRecord::kNever) {
    fmt::format_to(std::back_inserter(out), "+ {} {} -\n", key.first, key.second);
  } else {
    fmt::format_to(std::back_inserter(out), "+ {} {} {}\n", key.first, key.second, *expires);
  }
}

// Applies one line to `entries`; false for a line that is not a change.
bool replay(std::string_view line, std::map<AppliedRecord::Key, std::int64_t>& entries) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    std::size_t sp = line.find(' ');
    // Without a further space `sp` is npos, substr takes the whole rest and the loop ends.
    f.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  }
  if (f.size() < 3 || !valid_jail(f[1])) return false;
  auto ip = canonical_ip(f[2]);
  // Another spelling of the same address would become a second key, which a later "-" line for the
  // canonical form would not erase.
  if (!ip || *ip != f[2]) return false;
  AppliedRecord::Key key{std::string(f[1]), *ip};
  if (f[0] == "-" && f.size() == 3) {
    entries.erase(key);
    return true;
  }
  if (f[0] != "+" || f.size() != 4) return false;
  std::int64_t expires = AppliedRecord::kNever;
  if (f[3] != "-") {
    auto [ptr, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), expires);
    // The number must fill the field: "12x" or a value beyond 64 bits is refused before the map is
    // touched.
    if (ec != std::errc() || ptr != f[3].data() + f[3].size()) return false;
  }
  entries[key] = expires;
  return true;
}

struct Replayed {
  std::size_t changes = 0;
  std::uint64_t generation = 0;  // from the first line "@ N"; 0 when there is none
};

// Replays a file. With `want`, a file of another generation is left alone: a journal
// that a new snapshot already holds (the agent stopped between writing the snapshot and
// removing the journal).
result<Replayed> replay_file(const std::filesystem::path& path, std::map<AppliedRecord::Key, std::int64_t>& entries,
                             std::optional<std::uint64_t> want) {
  Replayed out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file counts as an empty one with generation 0, as on a first start.
    if (errno == ENOENT) return out;
    return io_error("cannot open", path, errno);
  }
  std::size_t number = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++number;
    // getline reaches the end of the file only when the last line has no newline. Such a line may
    // still parse, as "17" left over from "1750", so it is not applied.
    bool whole = !in.eof();
    if (number == 1 && whole && line.rfind("@ ", 0) == 0) {
      auto [ptr, ec] = std::from_chars(line.data() + 2, line.data() + line.size(), out.generation);
      // For "@ 12x" from_chars has already stored 12; the reset keeps a damaged header from
      // passing as that generation.
      if (ec != std::errc() || ptr != line.data() + line.size()) out.generation = 0;
      if (want && out.generation != *want) return Replayed{};
      continue;
    }
    if (number == 1 && want) return Replayed{};  // no generation: not ours to replay
    if (whole && replay(line, entries)) {
      ++out.changes;
    } else if (!line.empty()) {
      QV_WARN(kTarget, "{}:{}: {} ignored: {}", path.string(), number, whole ? "unreadable line" : "line cut short",
              quote_for_log(line));
    }
  }
  // The loop ends in the same way at the end of the file and on a read error; only bad() tells
  // them apart.
  if (in.bad()) return io_error("cannot read", path, errno);
  return out;
}

}  // namespace

AppliedRecord::AppliedRecord(std::filesystem::path state_dir)
    : snapshot_(state_dir / "nftables-applied"), journal_(state_dir / "nftables-applied.journal") {}

result<void> AppliedRecord::load() {
  entries_.clear();
  auto snap = replay_file(snapshot_, entries_, std::nullopt);
  if (!snap) return snap.error();
  generation_ = snap->generation;
  auto journal = replay_file(journal_, entries_, generation_);
  if (!journal) return journal.error();
  journal_lines_ = journal->changes;
  std::error_code ec;
  // A missing journal also reports generation 0, which equals generation_ when there is no
  // snapshot either. The exists test then makes persist() write the "@ 0" header first.
  journal_started_ = journal->generation == generation_ && std::filesystem::exists(journal_, ec);
  if (!journal_started_ && std::filesystem::exists(journal_, ec)) {
    // Already folded into the snapshot.
    if (::unlink(journal_.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", journal_, errno);
  }
  return {};
}

void AppliedRecord::apply(const std::vector<Change>& changes) {
  undo_.clear();
  for (const auto& c : changes) {
    auto it = entries_.find(c.key);
    // The old value is copied before the change, since erasing would invalidate `it`.
    undo_.emplace_back(c.key, it == entries_.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
    if (c.expires) {
      entries_[c.key] = *c.expires;
    } else if (it != entries_.end()) {
      entries_.erase(it);
    }
  }
}

void AppliedRecord::undo(const std::vector<Change>&) {
  // Backwards, because a key may occur twice: with 5 changed to 7 and then removed, undo_ holds 5
  // and 7, and the reverse walk restores 7, then 5.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->second) {
      entries_[it->first] = *it->second;
    } else {
      entries_.erase(it->first);
    }
  }
  undo_.clear();
}

void AppliedRecord::drop_ended(std::int64_t now) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.second <= now; });
}

// Call it after apply(): compact() writes entries_, not `changes`. The undo list is dropped first,
// so a failed write can no longer be undone from it.
result<void> AppliedRecord::persist(const std::vector<Change>& changes) {
  undo_.clear();
  if (changes.empty()) return {};
  // With 200 entries, 9,990 journal lines and 11 changes make 10,001, so the snapshot is
  // rewritten; with 50,000 entries the journal may grow to 50,000 lines.
  if (journal_lines_ + changes.size() > std::max<std::size_t>(10000, entries_.size())) return compact();
  std::string text;
  if (!journal_started_) text = fmt::format("@ {}\n", generation_);
  for (const auto& c : changes) append_line(text, c.key, c.expires);
  if (auto r = append_synced(journal_, text); !r) return r;
  journal_lines_ += changes.size();
  journal_started_ = true;
  return {};
}

result<void> AppliedRecord::compact() {
  // The new snapshot names a new generation, so that the old journal no longer counts
  // even if the agent stops before removing it.
  std::string text = fmt::format("@ {}\n", generation_ + 1);
  text.reserve(entries_.size() * 48);
  for (const auto& [key, expires] : entries_) append_line(text, key, expires);
  // If this fails, generation_ is unchanged and appends go on to the old journal.
  if (auto r = write_file_atomically(snapshot_, text); !r) return r;
  generation_ += 1;
  journal_started_ = false;
  journal_lines_ = 0;
  if (::unlink(journal_.c_str()) != 0 && errno != ENOENT) return io_error("cannot remove", journal_, errno);
  return sync_directory(snapshot_.parent_path());
}

}  // namespace qv::agent
