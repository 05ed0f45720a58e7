// import FILE|- : a blocklist, in batches of their own transactions.
#include "admin/blocklist.hpp"
#include "admin/commands.hpp"
#include "admin/output.hpp"
#include "database/operations.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace qv::admin {
namespace {

namespace asio = boost::asio;

// Limits only the warnings on standard error; the JSON summary lists every invalid line.
constexpr std::size_t shown_invalid = 20;

// The bad() tests look at the source stream, since copying an empty input sets failbit on `buf`
// only; an empty file thus gives an empty string, not an error.
result<std::string> read_input(const std::string& file) {
  std::ostringstream buf;
  if (file == "-") {
    buf << std::cin.rdbuf();
    if (std::cin.bad()) return Error(ErrorKind::io, "cannot read standard input");
    return std::move(buf).str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(ErrorKind::io, "cannot read " + file + ": " + std::strerror(errno));
  buf << in.rdbuf();
  if (in.bad()) return Error(ErrorKind::io, "cannot read " + file + ": " + std::strerror(errno));
  return std::move(buf).str();
}

// A progress bar on standard error, when that is a terminal.
class Progress {
 public:
  // Requiring total > 0 keeps the divisions in update() from dividing by zero.
  explicit Progress(std::size_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1 && total > 0) {}
  void update(std::size_t done) {
    if (!shown_) return;
    constexpr std::size_t width = 30;
    // Integer division rounds down: 5000 of 12000 entries fill 12 of the 30 places and show 41%.
    // The leading \r redraws over the previous bar.
    const std::size_t filled = done * width / total_;
    std::string line = "\r[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] " +
                       std::to_string(done * 100 / total_) + "%  " + std::to_string(done) + "/" +
                       std::to_string(total_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Erases the bar's line, so that the messages that follow do not share it.
  void done() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  std::size_t total_;
  bool shown_;
};

struct Summary {
  // Also the offset of the next batch in import(), so it advances only once a batch has succeeded.
  std::size_t lines_read = 0;  // entries sent
  db::ImportCounts counts;
  std::size_t invalid = 0;
};

// Only the JSON form carries `complete`, the import id (null when no import was begun) and the
// invalid lines themselves. It dereferences the jail, which must be set.
void print_summary(const Context& ctx, std::optional<std::int64_t> import_id, const Summary& s,
                   const std::vector<InvalidLine>& invalid, bool complete) {
  if (ctx.inv.json) {
    Json j;
    j.begin_object().field("import_id", import_id).field("source", ctx.inv.file).field("jail", *ctx.inv.jail);
    j.field("complete", complete).field("added", s.counts.added).field("already_banned", s.counts.already);
    j.field("allowlisted", s.counts.allowlisted).field("invalid", std::int64_t(s.invalid));
    j.key("invalid_lines").begin_array();
    for (const auto& l : invalid) j.begin_object().field("line", std::int64_t(l.line)).field("text", l.text).end_object();
    j.end_array().end_object().finish(stdout);
    return;
  }
  print_fields(stdout, {
                           {"added", std::to_string(s.counts.added)},
                           {"already banned", std::to_string(s.counts.already)},
                           {"allowlisted", std::to_string(s.counts.allowlisted)},
                           {"invalid", std::to_string(s.invalid)},
                       });
}

void warn_invalid(const std::vector<InvalidLine>& invalid) {
  // With 25 invalid lines, 20 are shown and a last warning counts the other 5.
  for (std::size_t i = 0; i < invalid.size() && i < shown_invalid; ++i) {
    warn("line " + std::to_string(invalid[i].line) + ": not an address or network: " + cell(invalid[i].text, 120));
  }
  if (invalid.size() > shown_invalid) {
    warn("... and " + std::to_string(invalid.size() - shown_invalid) + " more invalid lines");
  }
}

}  // namespace

// Reads and parses the whole input before touching the database, then sends the entries in batches
// between import_begin() and import_finish(). A failed or interrupted run returns 1 without
// reaching import_finish().
awaitable<int> import(Context& ctx) {
  const auto& inv = ctx.inv;
  auto text = read_input(inv.file);
  if (!text) co_return fail(text.error().text());
  const Blocklist list = parse_blocklist(*text);
  // Gives up the file's text, which can be large, before the long run of batches; only the parsed
  // list is used from here on.
  text->clear();
  text->shrink_to_fit();
  if (!inv.json) warn_invalid(list.invalid);
  if (inv.strict && !list.invalid.empty()) {
    co_return fail("nothing imported: " + std::to_string(list.invalid.size()) + " invalid line" +
                   (list.invalid.size() == 1 ? "" : "s") + " (the first is line " +
                   std::to_string(list.invalid.front().line) + ") and --strict");
  }
  Summary s;
  s.invalid = list.invalid.size();
  // With no valid entry no import is begun: the id is null and the status 0, even if invalid lines
  // were found.
  if (list.entries.empty()) {
    print_summary(ctx, std::nullopt, s, list.invalid, true);
    co_return 0;
  }

  const std::string source = inv.file == "-" ? "standard input" : inv.file;
  auto id = co_await db::import_begin(ctx.conn, ctx.operator_name, source, *inv.jail, inv.expiry, inv.reason);
  if (!id) co_return fail_db("nothing imported", id.error());

  // An interrupt ends the import between two batches; what is committed stays.
  auto interrupted = std::make_shared<bool>(false);
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  // The handler shares ownership of the flag because it may run after this coroutine's frame is
  // gone: cancel() only queues it, with an error code that leaves the flag unset. A plain bool is
  // enough, since run() drives everything on one thread.
  signals.async_wait([interrupted](const boost::system::error_code& ec, int) {
    if (!ec) *interrupted = true;
  });

  Progress progress(list.entries.size());
  const std::span<const IpNetwork> all(list.entries);
  // Must be at least 1, or the loop would take empty parts and never advance. With 12000 entries
  // and a batch of 5000 the parts hold 5000, 5000 and 2000.
  const std::size_t batch = static_cast<std::size_t>(inv.batch);
  std::optional<pg::Error> failure;
  while (s.lines_read < all.size() && !*interrupted) {
    const auto part = all.subspan(s.lines_read, std::min(batch, all.size() - s.lines_read));
    auto counts = co_await db::import_batch(ctx.conn, *id, batch_text(part));
    if (!counts) {
      failure = counts.error();
      break;
    }
    s.counts.added += counts->added;
    s.counts.already += counts->already;
    s.counts.allowlisted += counts->allowlisted;
    s.lines_read += part.size();
    progress.update(s.lines_read);
  }
  progress.done();
  signals.cancel();

  const std::string resume = " (import #" + std::to_string(*id) + "; what was committed stays, and importing the " +
                             "file again finishes it: repeated imports change nothing twice)";
  if (failure) {
    co_return fail_db("import stopped after " + std::to_string(s.lines_read) + " of " +
                          std::to_string(all.size()) + " entries" + resume,
                      *failure);
  }
  if (*interrupted) {
    print_summary(ctx, *id, s, list.invalid, false);
    co_return fail("import interrupted after " + std::to_string(s.lines_read) + " of " + std::to_string(all.size()) +
                   " entries" + resume);
  }
  // The batches are already committed here, so a failure returns 1 but does not undo them.
  if (auto f = co_await db::import_finish(ctx.conn, *id, static_cast<std::int64_t>(s.invalid)); !f) {
    co_return fail_db("import done but not recorded as finished", f.error());
  }
  print_summary(ctx, *id, s, list.invalid, true);
  co_return 0;
}

}  // namespace qv::admin
