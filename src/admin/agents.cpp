// agents list | remove | prune, and status.
#include "admin/commands.hpp"
#include "admin/output.hpp"
#include "core/redact.hpp"
#include "database/operations.hpp"

namespace qv::admin {
namespace {

// Used by status alone; agents_list treats a missing threshold as no filter.
constexpr std::int64_t default_stale_seconds = 3600;

std::string seen(Time t, Time now) { return local_time(t) + " (" + human_duration(seconds_between(t, now)) + " ago)"; }

// Shared by remove and prune, for real and dry runs. Removing nothing is still success: JSON then
// carries an empty agents array, text a single sentence, and both return 0.
int print_removed(const Context& ctx, const std::vector<db::RemovedAgent>& agents, Time now, bool dry_run) {
  if (ctx.inv.json) {
    Json j;
    j.begin_object().field("dry_run", dry_run).key("agents").begin_array();
    for (const auto& a : agents) {
      j.begin_object().field("id", a.id).field("subject_dn", a.subject_dn).time_field("last_seen", a.last_seen);
      j.field("seen_seconds_ago", seconds_between(a.last_seen, now)).end_object();
    }
    j.end_array().end_object().finish(stdout);
    return 0;
  }
  if (agents.empty()) {
    std::printf("%s\n", dry_run ? "No agent would be removed." : "No agent removed.");
    return 0;
  }
  std::printf("%s %zu agent%s%s\n", dry_run ? "Would remove" : "Removed", agents.size(), agents.size() == 1 ? "" : "s",
              dry_run ? " (dry run: nothing changed):" : " (each one that comes back gets a full sync):");
  Table t({"SUBJECT", "LAST SEEN"});
  for (const auto& a : agents) t.add({cell(a.subject_dn), seen(a.last_seen, now)});
  t.flush(stdout);
  return 0;
}

}  // namespace

// Lets a command report a database error and return its exit code in one statement; what names the
// operation that failed.
int fail_db(std::string_view what, const pg::Error& e) {
  return fail(std::string(what) + ": " + e.message());
}

// Ages are measured against the database's clock rather than this machine's, so a wrong local
// clock does not distort them.
awaitable<int> agents_list(Context& ctx) {
  auto now = co_await db::database_now(ctx.conn);
  if (!now) co_return fail_db("cannot list the agents", now.error());
  auto agents = co_await db::list_agents(ctx.conn);
  if (!agents) co_return fail_db("cannot list the agents", agents.error());
  const auto stale = ctx.inv.stale_seconds;
  // Without a threshold nothing is erased. With 3600, an agent seen 3599 seconds ago is dropped
  // and one seen 3600 seconds ago stays, the same boundary the dry run of agents_prune uses.
  std::erase_if(*agents, [&](const db::AgentSummary& a) { return stale && seconds_between(a.last_seen, *now) < *stale; });

  if (ctx.inv.json) {
    Json j;
    j.begin_object().time_field("now", *now).field("stale_after_seconds", stale).key("agents").begin_array();
    for (const auto& a : *agents) {
      j.begin_object().field("id", a.id).field("subject_dn", a.subject_dn).field("address", a.address);
      j.time_field("first_seen", a.first_seen).time_field("last_seen", a.last_seen);
      j.field("seen_seconds_ago", seconds_between(a.last_seen, *now)).field("version", a.version);
      j.field("pending", a.pending).time_field("pending_since", a.pending_since);
      j.key("oldest_pending_seconds");
      // The key is already written, so one of the two calls has to follow it; an agent with
      // nothing pending gets null, where the table shows "-".
      a.pending_since ? j.value(seconds_between(*a.pending_since, *now)) : j.null();
      j.end_object();
    }
    j.end_array().end_object().finish(stdout);
    co_return 0;
  }
  if (agents->empty()) {
    if (stale) {
      std::printf("No agent unseen for %s.\n", human_duration(*stale).c_str());
    } else {
      std::printf("No agents.\n");
    }
    co_return 0;
  }
  Table t({"SUBJECT", "ADDRESS", "LAST SEEN", "VERSION", "PENDING", "OLDEST PENDING"});
  for (const auto& a : *agents) {
    t.add({cell(a.subject_dn), cell(a.address, 64), seen(a.last_seen, *now), a.version ? cell(*a.version) : "-",
           std::to_string(a.pending),
           a.pending_since ? human_duration(seconds_between(*a.pending_since, *now)) : "-"});
  }
  t.flush(stdout);
  co_return 0;
}

// The clock is read before the removal, so a failure there ends the command while nothing has been
// deleted yet. Afterwards now serves only to print how long ago each removed agent was seen.
awaitable<int> agents_remove(Context& ctx) {
  auto now = co_await db::database_now(ctx.conn);
  if (!now) co_return fail_db("cannot remove agents", now.error());
  auto removed = co_await db::remove_agents(ctx.conn, ctx.inv.subjects, ctx.operator_name);
  if (!removed) co_return fail_db("nothing removed", removed.error());
  co_return print_removed(ctx, *removed, *now, false);
}

awaitable<int> agents_prune(Context& ctx) {
  // The caller must have set stale_seconds: unlike status, there is no default here, and
  // dereferencing an empty optional is undefined behaviour.
  const std::int64_t stale = *ctx.inv.stale_seconds;
  auto now = co_await db::database_now(ctx.conn);
  if (!now) co_return fail_db("cannot prune agents", now.error());
  // The dry run only reads: it lists all agents and picks the stale ones here, whereas the real
  // run leaves the choice to remove_stale_agents. A change to the staleness rule has to be made in
  // both, or the preview will differ from what is removed.
  if (ctx.inv.dry_run) {
    auto agents = co_await db::list_agents(ctx.conn);
    if (!agents) co_return fail_db("cannot list the agents", agents.error());
    std::vector<db::RemovedAgent> would;
    for (const auto& a : *agents) {
      // The boundary is inclusive: with a threshold of 7200, an agent last seen exactly 7200
      // seconds ago is listed.
      if (seconds_between(a.last_seen, *now) >= stale) would.push_back({a.id, a.subject_dn, a.last_seen});
    }
    co_return print_removed(ctx, would, *now, true);
  }
  // Only the threshold is passed, not now, so the cutoff is worked out on the other side of this
  // call and may be slightly later than the time used for printing.
  auto removed = co_await db::remove_stale_agents(ctx.conn, stale, ctx.operator_name);
  if (!removed) co_return fail_db("nothing removed", removed.error());
  co_return print_removed(ctx, *removed, *now, false);
}

// Takes all its figures from one fleet_status call, including the time that the lag is measured
// against. The threshold is passed in and also printed, so the reader can tell what the stale
// count means.
awaitable<int> status(Context& ctx) {
  const std::int64_t stale = ctx.inv.stale_seconds.value_or(default_stale_seconds);
  auto s = co_await db::fleet_status(ctx.conn, stale);
  if (!s) co_return fail_db("cannot read the fleet's status", s.error());
  // A connection string can contain a password, so both output forms print this redacted copy and
  // never the URL itself.
  const std::string database = redact_connection_string(ctx.database.url);
  // Stays empty when no action is waiting, which the text output reports as "none". If the oldest
  // one has waited since 90 seconds before s->now, lag is 90.
  std::optional<std::int64_t> lag;
  if (s->lag_since) lag = seconds_between(*s->lag_since, s->now);

  if (ctx.inv.json) {
    Json j;
    j.begin_object().field("database", database).field("database_source", ctx.database.source);
    // JSON gives the needed schema version beside the actual one so a script can compare them; the
    // text output shows only the actual one.
    j.field("schema_version", s->schema_version).field("schema_version_needed", db::required_schema_version);
    j.field("agents", s->agents).field("stale_agents", s->stale_agents).field("stale_after_seconds", stale);
    j.field("active_bans", s->active_bans).field("allowlist_entries", s->allowlist_entries);
    j.field("lag_seconds", lag).field("lag_agent", s->lag_agent).time_field("now", s->now);
    j.end_object().finish(stdout);
    co_return 0;
  }
  // The lag row dereferences lag_agent whenever lag is set, so fleet_status has to fill lag_agent
  // whenever it fills lag_since.
  print_fields(stdout, {
                           {"database", cell(database) + " (from " + cell(ctx.database.source) + ")"},
                           {"schema", "version " + std::to_string(s->schema_version)},
                           {"agents", std::to_string(s->agents) + " (" + std::to_string(s->stale_agents) +
                                          " not seen for " + human_duration(stale) + ")"},
                           {"active bans", std::to_string(s->active_bans)},
                           {"allowlist", std::to_string(s->allowlist_entries) + " entries"},
                           {"fleet lag", lag ? human_duration(*lag) + " (oldest action waiting for " +
                                                   cell(*s->lag_agent) + ")"
                                             : "none (every recently seen agent is up to date)"},
                       });
  co_return 0;
}

}  // namespace qv::admin
