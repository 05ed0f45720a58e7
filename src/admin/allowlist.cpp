// allow add | remove | list, policy show | set, history prune.
#include "admin/commands.hpp"
#include "admin/output.hpp"
#include "database/operations.hpp"

namespace qv::admin {
namespace {

// Writes the policy as one object with a nested object for each of the two policies, and leaves
// finish() to the caller.
void policy_json(Json& j, const db::BanPolicy& p) {
  j.begin_object().key("repeat_offenders").begin_object();
  j.field("enabled", p.repeat_offenders).field("window_seconds", interval_seconds(p.repeat_window));
  j.field("factor", p.repeat_factor).key("max_seconds");
  // The key max_seconds is already written, so either arm has to supply its value: a policy
  // without a cap gives null here, where the text output says "permanent (no cap)".
  p.repeat_max ? j.value(interval_seconds(*p.repeat_max)) : j.null();
  j.end_object().key("ipv6_prefixes").begin_object();
  j.field("enabled", p.ipv6_prefixes).field("prefix", p.ipv6_prefix).end_object();
  j.time_field("updated_at", p.updated_at).field("updated_by", p.updated_by).end_object();
}

// Serves both policy show and policy set, so the two print the same shape. It has no failure path
// because its callers deal with database errors before they pass a policy in.
int print_policy(const Context& ctx, const db::BanPolicy& p) {
  if (ctx.inv.json) {
    Json j;
    policy_json(j, p);
    j.finish(stdout);
    return 0;
  }
  print_fields(stdout, {
                           {"repeat offenders", p.repeat_offenders ? "on" : "off"},
                           {"  window", human_duration(interval_seconds(p.repeat_window))},
                           {"  factor", p.repeat_factor},
                           {"  max", p.repeat_max ? human_duration(interval_seconds(*p.repeat_max))
                                                  : "permanent (no cap)"},
                           {"ipv6 prefixes", p.ipv6_prefixes ? "on" : "off"},
                           {"  prefix", "/" + std::to_string(p.ipv6_prefix)},
                           {"updated", local_time(p.updated_at) + " by " + cell(p.updated_by)},
                       });
  return 0;
}

}  // namespace

awaitable<int> allow_add(Context& ctx) {
  const auto& inv = ctx.inv;
  const std::string comment = inv.comment.value_or("added by " + ctx.operator_name);
  // The value inside the result is the number of active bans the addition lifted, which both
  // outputs report; zero is an ordinary success.
  auto lifted = co_await db::allowlist_add(ctx.conn, inv.network, comment);
  if (!lifted) co_return fail_db("cannot allowlist " + inv.network.to_string(), lifted.error());
  if (inv.json) {
    Json j;
    j.begin_object().field("network", inv.network.to_string()).field("comment", comment);
    j.field("lifted", *lifted).end_object().finish(stdout);
    co_return 0;
  }
  std::printf("Allowlisted %s; %d active ban%s lifted.\n", inv.network.to_string().c_str(), *lifted,
              *lifted == 1 ? "" : "s");
  co_return 0;
}

awaitable<int> allow_remove(Context& ctx) {
  const auto& net = ctx.inv.network;
  auto removed = co_await db::allowlist_remove(ctx.conn, net);
  if (!removed) co_return fail_db("cannot remove " + net.to_string() + " from the allowlist", removed.error());
  if (!*removed) co_return fail("no allowlist entry for exactly " + net.to_string());
  if (ctx.inv.json) {
    Json j;
    j.begin_object().field("network", net.to_string()).field("removed", true).end_object().finish(stdout);
    co_return 0;
  }
  std::printf("Removed %s from the allowlist (the bans lifted when it was added stay lifted).\n",
              net.to_string().c_str());
  co_return 0;
}

awaitable<int> allow_list(Context& ctx) {
  auto entries = co_await db::allowlist_list(ctx.conn);
  if (!entries) co_return fail_db("cannot read the allowlist", entries.error());
  if (ctx.inv.json) {
    Json j;
    j.begin_object().key("allowlist").begin_array();
    for (const auto& e : *entries) {
      j.begin_object().field("network", e.network.to_string()).field("comment", e.comment);
      j.time_field("added_at", e.added_at).field("added_by", e.added_by).end_object();
    }
    j.end_array().end_object().finish(stdout);
    co_return 0;
  }
  // Tested after the JSON branch, so a JSON reader gets an empty array instead of this sentence.
  if (entries->empty()) {
    std::printf("The allowlist is empty.\n");
    co_return 0;
  }
  Table t({"NETWORK", "COMMENT", "ADDED", "BY"});
  for (const auto& e : *entries) {
    t.add({e.network.to_string(), cell(e.comment, 80), local_time(e.added_at), cell(e.added_by)});
  }
  t.flush(stdout);
  co_return 0;
}

awaitable<int> policy_show(Context& ctx) {
  auto p = co_await db::ban_policy(ctx.conn);
  if (!p) co_return fail_db("cannot read the ban policies", p.error());
  co_return print_policy(ctx, *p);
}

awaitable<int> policy_set(Context& ctx) {
  // The settings are name and text pairs built by the command line from the options given. The
  // policy that comes back is printed, so the operator sees the resulting values and not an echo
  // of the input.
  auto p = co_await db::set_ban_policy(ctx.conn, ctx.inv.policy);
  if (!p) co_return fail_db("ban policies unchanged", p.error());
  co_return print_policy(ctx, *p);
}

awaitable<int> history_prune(Context& ctx) {
  const auto& inv = ctx.inv;
  // Retention must keep the bans the repeat-offender window counts.
  auto policy = co_await db::ban_policy(ctx.conn);
  if (!policy) co_return fail_db("cannot read the ban policies", policy.error());
  const std::int64_t window = interval_seconds(policy->repeat_window);
  // An age equal to the window passes, a shorter one does not: with a window of 30d (2592000 s),
  // 29d (2505600 s) is refused and 30d is taken. With repeat offenders off no ban is counted, so
  // any age goes through. A dry run is held to the same rule.
  if (policy->repeat_offenders && inv.older_than_seconds < window) {
    co_return fail("nothing pruned: --older-than " + human_duration(inv.older_than_seconds) +
                   " is shorter than the repeat-offender window (" + human_duration(window) +
                   "), whose bans the policy still counts");
  }
  // The dry run uses a separate counting call, which needs no batch size. Both calls give the same
  // result type, so the error check and the JSON output below serve either one.
  auto r = inv.dry_run ? co_await db::prunable_history(ctx.conn, inv.older_than_seconds)
                       : co_await db::prune_history(ctx.conn, inv.older_than_seconds, inv.batch);
  if (!r) co_return fail_db("history not pruned", r.error());
  // The text shows seconds rounded to three decimals, while the JSON divides integers and drops
  // the rest: 1234567 microseconds print as 1.235 s but give longest_batch_ms 1234.
  const double longest = double(r->longest_batch.microseconds) / 1e6;
  if (inv.json) {
    Json j;
    j.begin_object().field("dry_run", inv.dry_run).field("older_than_seconds", inv.older_than_seconds);
    j.field("bans", r->bans).field("reports", r->reports);
    j.key("longest_batch_ms").value(std::int64_t(r->longest_batch.microseconds / 1000)).end_object().finish(stdout);
    co_return 0;
  }
  if (inv.dry_run) {
    std::printf("Would remove %lld lifted bans and %lld reports older than %s (dry run: nothing changed).\n",
                static_cast<long long>(r->bans), static_cast<long long>(r->reports),
                human_duration(inv.older_than_seconds).c_str());
  } else {
    std::printf("Removed %lld lifted bans and %lld reports older than %s; the longest batch took %.3f s.\n",
                static_cast<long long>(r->bans), static_cast<long long>(r->reports),
                human_duration(inv.older_than_seconds).c_str(), longest);
  }
  co_return 0;
}

}  // namespace qv::admin
