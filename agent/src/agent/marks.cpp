#include "agent/marks.hpp"

#include "agent/file_lock.hpp"
#include "agent/input.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace qv::agent {

namespace {

constexpr std::string_view kTarget = "quorvane_agent::marks";

std::string_view kind_name(MarkKind k) { return k == MarkKind::banned ? "banned" : "unbanning"; }

// "kind<TAB>jail<TAB>ip<TAB>since"
std::optional<Mark> parse_line(std::string_view line) {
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
  Mark m;
  if (fields[0] == "banned") {
    m.kind = MarkKind::banned;
  } else if (fields[0] == "unbanning") {
    m.kind = MarkKind::unbanning;
  } else {
    return std::nullopt;
  }
  if (!valid_jail(fields[1])) return std::nullopt;
  auto ip = canonical_ip(fields[2]);
  if (!ip || *ip != fields[2]) return std::nullopt;
  auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), m.since);
  if (ec != std::errc() || ptr != fields[3].data() + fields[3].size()) return std::nullopt;
  m.jail = fields[1];
  m.ip = *ip;
  return m;
}

auto match(const std::string& jail, const std::string& ip) {
  return [&](const Mark& m) { return m.jail == jail && m.ip == ip; };
}

}  // namespace

AppliedMarks::AppliedMarks(std::filesystem::path state_dir)
    : file_(state_dir / "applied"), lock_(state_dir / "applied.lock") {}

result<std::vector<Mark>> AppliedMarks::load() const {
  std::vector<Mark> marks;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return marks;
    return Error(ErrorKind::io, fmt::format("cannot open {}: {}", file_.string(), std::strerror(errno)));
  }
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (auto m = parse_line(line)) {
      marks.push_back(std::move(*m));
    } else {
      QV_WARN(kTarget, "{}:{}: unreadable mark ignored: {}", file_.string(), number, quote_for_log(line));
    }
  }
  if (in.bad()) {
    return Error(ErrorKind::io, fmt::format("cannot read {}: {}", file_.string(), std::strerror(errno)));
  }
  return marks;
}

result<void> AppliedMarks::save(const std::vector<Mark>& marks) const {
  std::string text;
  for (const auto& m : marks) {
    text += fmt::format("{}\t{}\t{}\t{}\n", kind_name(m.kind), m.jail, m.ip, m.since);
  }
  return write_file_atomically(file_, text);
}

result<std::optional<Mark>> AppliedMarks::find(const std::string& jail, const std::string& ip) const {
  auto lock = FileLock::acquire(lock_, FileLock::Mode::shared);
  if (!lock) return lock.error();
  auto marks = load();
  if (!marks) return marks.error();
  auto it = std::find_if(marks->begin(), marks->end(), match(jail, ip));
  if (it == marks->end()) return std::optional<Mark>{};
  return std::optional<Mark>{*it};
}

result<std::optional<Mark>> AppliedMarks::set(MarkKind kind, const std::string& jail, const std::string& ip,
                                              std::int64_t now) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  auto marks = load();
  if (!marks) return marks.error();
  std::optional<Mark> previous;
  auto it = std::find_if(marks->begin(), marks->end(), match(jail, ip));
  Mark mark{kind, jail, ip, now};
  if (it != marks->end()) {
    previous = *it;
    *it = mark;
  } else {
    marks->push_back(mark);
  }
  if (auto r = save(*marks); !r) return r.error();
  return previous;
}

result<void> AppliedMarks::restore(const std::string& jail, const std::string& ip,
                                   const std::optional<Mark>& previous) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  auto marks = load();
  if (!marks) return marks.error();
  std::erase_if(*marks, match(jail, ip));
  if (previous) marks->push_back(*previous);
  return save(*marks);
}

result<std::optional<Mark>> AppliedMarks::take(const std::string& jail, const std::string& ip) const {
  auto lock = FileLock::acquire(lock_);
  if (!lock) return lock.error();
  auto marks = load();
  if (!marks) return marks.error();
  auto it = std::find_if(marks->begin(), marks->end(), match(jail, ip));
  if (it == marks->end()) return std::optional<Mark>{};
  std::optional<Mark> taken = *it;
  marks->erase(it);
  if (auto r = save(*marks); !r) return r.error();
  return taken;
}

result<std::vector<Mark>> AppliedMarks::all() const {
  auto lock = FileLock::acquire(lock_, FileLock::Mode::shared);
  if (!lock) return lock.error();
  return load();
}

}  // namespace qv::agent
