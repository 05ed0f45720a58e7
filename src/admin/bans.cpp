// bans list | show, ban, unban, export.
#include "admin/commands.hpp"
#include "admin/output.hpp"
#include "database/operations.hpp"

namespace qv::admin {
namespace {

// Rows asked for per query. The paging loops below take a page shorter than this as the last one,
// so the limit they pass and the size they compare with must stay the same.
constexpr std::int32_t page_size = 5000;

std::string expiry_text(const std::optional<Time>& t) { return t ? local_time(*t) : "never"; }

// Adds one complete object to an array the caller has opened. Both bans list and bans show use it,
// so a ban looks the same in either document.
void ban_json(Json& j, const db::BanRecord& b) {
  j.begin_object().field("id", b.id).field("network", b.network.to_string()).field("jail", b.jail);
  j.time_field("opened_at", b.opened_at).field("opened_by", b.opened_by).time_field("expires_at", b.expires_at);
  j.field("state", b.state).time_field("lifted_at", b.lifted_at).field("lifted_by", b.lifted_by);
  j.field("lift_reason", b.lift_reason).end_object();
}

// The flag must match the one given to ban_headers for the same table: both yield 7 columns
// without lifts and 10 with them. A ban that was not lifted fills the extra cells with dashes to
// keep the row complete.
std::vector<std::string> ban_row(const db::BanRecord& b, bool lifts) {
  std::vector<std::string> r{std::to_string(b.id), b.network.to_string(), b.jail, local_time(b.opened_at),
                             cell(b.opened_by), expiry_text(b.expires_at), b.state};
  if (lifts) {
    r.push_back(b.lifted_at ? local_time(*b.lifted_at) : "-");
    r.push_back(b.lifted_by ? cell(*b.lifted_by) : "-");
    r.push_back(b.lift_reason ? cell(*b.lift_reason) : "-");
  }
  return r;
}

std::vector<std::string> ban_headers(bool lifts) {
  std::vector<std::string> h{"ID", "NETWORK", "JAIL", "OPENED", "BY", "EXPIRES", "STATE"};
  if (lifts) {
    h.push_back("LIFTED");
    h.push_back("LIFTED BY");
    h.push_back("WHY");
  }
  return h;
}

}  // namespace

// Walks the bans in pages, using the last id seen as the cursor, and writes each page before
// asking for the next, so a large fleet's list is not gathered in memory first.
awaitable<int> bans_list(Context& ctx) {
  db::BanFilter filter{ctx.inv.all, ctx.inv.jail, ctx.inv.within};
  Json j;
  Table t(ban_headers(ctx.inv.all));
  if (ctx.inv.json) j.begin_object().key("bans").begin_array();
  std::int64_t after = 0, count = 0;
  for (;;) {
    auto page = co_await db::list_bans(ctx.conn, filter, after, page_size);
    if (!page) co_return fail_db("cannot list the bans", page.error());
    for (const auto& b : *page) {
      ctx.inv.json ? ban_json(j, b) : t.add(ban_row(b, ctx.inv.all));
    }
    // The running count serves just the message for an empty result, since an empty page can also
    // follow full ones.
    count += static_cast<std::int64_t>(page->size());
    if (ctx.inv.json) {
      j.flush(stdout);
    } else if (!page->empty()) {
      t.flush(stdout);
    }
    // With 12000 bans the pages hold 5000, 5000 and 2000 rows and the third ends the loop. With
    // exactly 10000 the third page is empty and ends it as well.
    if (page->size() < static_cast<std::size_t>(page_size)) break;
    // The page is full here, so back() exists. The cursor relies on list_bans returning rows in
    // increasing id order; otherwise bans would be skipped or repeated.
    after = page->back().id;
  }
  if (ctx.inv.json) {
    j.end_array().end_object().finish(stdout);
  } else if (count == 0) {
    std::printf("No %sbans%s.\n", ctx.inv.all ? "" : "active ", ctx.inv.jail || ctx.inv.within ? " match" : "");
  }
  co_return 0;
}

awaitable<int> bans_show(Context& ctx) {
  const IpNetwork& net = ctx.inv.network;
  auto h = co_await db::address_history(ctx.conn, net);
  if (!h) co_return fail_db("cannot read the history of " + net.to_string(), h.error());
  std::size_t active = 0;
  // Each comparison adds 0 or 1. One address can have several active bans, for example in
  // different jails, so the number is kept and not just a yes or no.
  for (const auto& b : h->bans) active += b.state == "active";

  if (ctx.inv.json) {
    Json j;
    j.begin_object().field("network", net.to_string()).field("banned", active > 0);
    j.key("bans").begin_array();
    for (const auto& b : h->bans) ban_json(j, b);
    j.end_array().key("reports").begin_array();
    for (const auto& r : h->reports) {
      j.begin_object().field("id", r.id).field("kind", r.kind).field("outcome", r.outcome);
      j.field("reporter", r.reporter).field("address", r.address).time_field("reported_at", r.reported_at);
      j.field("network", r.network.to_string()).field("jail", r.jail).time_field("expires_at", r.expires_at);
      j.field("description", r.description).field("ban_id", r.ban_id).end_object();
    }
    j.end_array().key("allowlist").begin_array();
    for (const auto& a : h->allowlisted) {
      j.begin_object().field("network", a.network.to_string()).field("comment", a.comment).end_object();
    }
    j.end_array().end_object().finish(stdout);
    co_return 0;
  }
  // The joined string is a temporary, but it lives until the end of the whole printf statement, so
  // the pointer from c_str() stays valid for the call.
  std::printf("%s: %s\n", net.to_string().c_str(),
              active > 0 ? ("banned (" + std::to_string(active) + " active ban" + (active == 1 ? "" : "s") + ")").c_str()
                         : "not banned");
  for (const auto& a : h->allowlisted) {
    std::printf("allowlisted by %s (%s)\n", a.network.to_string().c_str(), cell(a.comment).c_str());
  }
  if (h->bans.empty() && h->reports.empty()) {
    std::printf("No ban or report has ever named it.\n");
    co_return 0;
  }
  if (!h->bans.empty()) {
    std::printf("\nBans:\n");
    // The history includes lifted bans, so the lift columns are shown whatever --all says.
    Table t(ban_headers(true));
    for (const auto& b : h->bans) t.add(ban_row(b, true));
    t.flush(stdout);
  }
  if (!h->reports.empty()) {
    std::printf("\nReports:\n");
    Table t({"TIME", "REPORT", "OUTCOME", "NETWORK", "JAIL", "EXPIRES", "BY", "FROM", "BAN", "DESCRIPTION"});
    for (const auto& r : h->reports) {
      // The expiry applies to reports of kind "ban" alone. Other kinds get a dash, because
      // expiry_text would turn their missing time into "never" and read like a permanent ban.
      t.add({local_time(r.reported_at), r.kind, r.outcome, r.network.to_string(), r.jail.value_or("-"),
             r.kind == "ban" ? expiry_text(r.expires_at) : "-", cell(r.reporter), cell(r.address, 64),
             r.ban_id ? std::to_string(*r.ban_id) : "-", r.description ? cell(*r.description, 80) : "-"});
    }
    t.flush(stdout);
  }
  co_return 0;
}

awaitable<int> ban(Context& ctx) {
  const auto& inv = ctx.inv;
  // The jail can be dereferenced because the command line makes --jail a required option for this
  // command.
  auto r = co_await db::operator_ban(ctx.conn, inv.network, *inv.jail, inv.expiry, ctx.operator_name, inv.reason);
  if (!r) co_return fail_db("cannot ban " + inv.network.to_string(), r.error());
  // The call succeeded but the store declined the ban, which is still exit status 1 for the
  // operator. The overlapping entry may be absent from the result, hence the fallback text.
  if (r->outcome == "refused") {
    co_return fail("not banned: " + r->network.to_string() + " overlaps the allowlist entry " +
                   (r->allowlisted ? r->allowlisted->to_string() : std::string("added meanwhile")));
  }
  if (r->outcome == "expired") co_return fail("not banned: the expiry is not in the future");
  if (inv.json) {
    Json j;
    j.begin_object().field("ban_id", r->ban_id).field("outcome", r->outcome).field("network", r->network.to_string());
    j.field("jail", *inv.jail).time_field("expires_at", r->expires_at).end_object().finish(stdout);
    co_return 0;
  }
  // The stored network can be larger than the one typed, as when the IPv6 prefix policy turns a
  // single address into its /64. The message then names both.
  std::string widened = r->network == inv.network ? "" : " (widened from " + inv.network.to_string() + ")";
  // Refused and expired outcomes have returned above, so whatever arrives here must carry a ban
  // id. Any outcome other than "opened" is worded as a ban that already existed.
  std::printf("%s %s%s in %s until %s (ban %lld); every agent is sent it.\n",
              r->outcome == "opened" ? "Banned" : "Already banned, now", r->network.to_string().c_str(),
              widened.c_str(), inv.jail->c_str(), expiry_text(r->expires_at).c_str(),
              static_cast<long long>(*r->ban_id));
  co_return 0;
}

awaitable<int> unban(Context& ctx) {
  const auto& inv = ctx.inv;
  auto lifted = co_await db::operator_unban(ctx.conn, inv.network, ctx.operator_name, inv.reason);
  if (!lifted) co_return fail_db("cannot unban " + inv.network.to_string(), lifted.error());
  if (inv.json) {
    Json j;
    j.begin_object().field("network", inv.network.to_string()).key("lifted").begin_array();
    for (const auto& l : *lifted) {
      j.begin_object().field("ban_id", l.ban_id).field("network", l.network.to_string()).field("jail", l.jail);
      j.field("unban_id", l.unban_id).end_object();
    }
    j.end_array().end_object().finish(stdout);
    co_return 0;
  }
  // Finding nothing to lift is a success with status 0, unlike allow remove, which fails when no
  // entry matches.
  if (lifted->empty()) {
    std::printf("No active ban equal to or inside %s.\n", inv.network.to_string().c_str());
    co_return 0;
  }
  std::printf("Lifted %zu ban%s; every agent that holds one is sent its unban:\n", lifted->size(),
              lifted->size() == 1 ? "" : "s");
  Table t({"BAN", "NETWORK", "JAIL"});
  for (const auto& l : *lifted) t.add({std::to_string(l.ban_id), l.network.to_string(), l.jail});
  t.flush(stdout);
  co_return 0;
}

awaitable<int> export_bans(Context& ctx) {
  // Plain is off for --format json and also for --json, so either one leads to the JSON document.
  if (!ctx.inv.plain) {
    Json j;
    j.begin_object().key("bans").begin_array();
    std::int64_t after = 0;
    const db::BanFilter active_bans;
    for (;;) {
      auto page = co_await db::list_bans(ctx.conn, active_bans, after, page_size);
      if (!page) co_return fail_db("cannot export the bans", page.error());
      for (const auto& b : *page) {
        j.begin_object().field("id", b.id).field("network", b.network.to_string()).field("jail", b.jail);
        j.time_field("opened_at", b.opened_at).time_field("expires_at", b.expires_at).end_object();
      }
      j.flush(stdout);
      if (page->size() < static_cast<std::size_t>(page_size)) break;
      after = page->back().id;
    }
    j.end_array().end_object().finish(stdout);
    co_return 0;
  }
  // The plain export pages by network instead of by ban id. An empty cursor asks for the first
  // page, and the last network of a full page starts the next.
  std::optional<IpNetwork> after;
  for (;;) {
    auto page = co_await db::active_networks(ctx.conn, after, page_size);
    if (!page) co_return fail_db("cannot export the bans", page.error());
    std::string text;
    for (const auto& n : *page) text += n.to_string() + "\n";
    // Each network brings its own newline, so pages join without a separator, and an empty page
    // writes nothing.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (page->size() < static_cast<std::size_t>(page_size)) break;
    after = page->back();
  }
  co_return 0;
}

}  // namespace qv::admin
