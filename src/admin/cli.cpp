/*
 * Describes the admin command line with CLI11 and turns it into one Invocation. Options are first
 * stored as text in a Raw and tested by validators built on the same parsers that convert them
 * afterwards, so a bad value ends as a usage error before any command runs. Once parsing succeeds,
 * the values are converted and the chosen subcommand is mapped to a Command. The caller gets
 * either an invocation or just an exit status.
 */
#include "admin/cli.hpp"

#include "admin/arguments.hpp"
#include "core/ban_text.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

namespace qv::admin {
namespace {

// A CLI11 check from one of our parsers: the parser's message is the usage error.
template <class F>
CLI::Validator checked(F parse, std::string name) {
  // CLI11 takes an empty string as acceptance and any other text as the error. The parsed value is
  // dropped here and the text left as typed, so it has to be parsed again after the checks.
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto r = parse(text);
        return r ? std::string() : r.error().text();
      },
      std::move(name));
}

// Lambdas, so each option gets its own validator and no CLI11 object is built during static
// initialization.
const auto duration_check = [] { return checked(parse_duration, "DURATION"); };
const auto network_check = [] { return checked(parse_network, "ADDRESS|NETWORK"); };

CLI::Validator on_off() {
  return CLI::Validator(
      [](std::string& v) -> std::string { return v == "on" || v == "off" ? "" : "expected on or off, not \"" + v + "\""; },
      "on|off");
}

CLI::Validator text_check(std::size_t limit) {
  return CLI::Validator(
      [limit](std::string& v) -> std::string {
        // Refusing blank text also lets the code after the parse read an empty string as "option
        // not given".
        if (v.find_first_not_of(" \t") == std::string::npos) return "must not be empty";
        if (v.size() > limit) return "longer than " + std::to_string(limit) + " bytes";
        return "";
      },
      "TEXT");
}

CLI::Validator jail_check() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return valid_jail_name(v) ? "" : "expected 1 to " + std::to_string(kMaxJailLength) +
                                             " letters, digits, '_', '.' or '-', not starting with '.' or '-'";
      },
      "JAIL");
}

// A number with at most three decimals between 1 and 1000 ("2", "1.5").
CLI::Validator factor_check() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        double x = 0;
        // Fixed format rules out exponents such as "1e2", and the end test rejects trailing text
        // such as "2x". The range is written as a negated condition so that a NaN, for which both
        // comparisons are false, is refused too.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x, std::chars_format::fixed);
        if (ec != std::errc() || end != v.data() + v.size() || !(x >= 1 && x <= 1000)) {
          return "expected a number from 1 to 1000 such as 2 or 1.5, not \"" + v + "\"";
        }
        return "";
      },
      "FACTOR");
}

CLI::Validator max_check() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        // Tested first, because parse_duration would refuse the word. Its own message is reused
        // with the extra choice added.
        if (v == "permanent") return "";
        auto d = parse_duration(v);
        return d ? "" : d.error().text() + ", or permanent";
      },
      "DURATION|permanent");
}

CLI::Validator prefix_check() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        int n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The end test refuses "64x" and the error code covers empty or overflowing text. 128 is
        // out of range because it is a single address and would widen nothing.
        if (ec != std::errc() || end != v.data() + v.size() || n < 16 || n > 127) {
          return "expected a prefix length from 16 to 127, not \"" + v + "\"";
        }
        return "";
      },
      "LENGTH");
}

// Durations go to the policy store with the unit spelled out, so "30d" becomes "2592000 seconds".
std::string seconds_text(std::int64_t s) { return std::to_string(s) + " seconds"; }

// Holds option values as typed until all of them have been checked. Several subcommands bind the
// same field, such as jail and network, which works because a single command is chosen per run.
// For the optional text fields, empty means not given.
struct Raw {
  std::string database_url, stale, jail, within, network, for_, until, reason, comment, format = "plain",
      older_than;
  std::string repeat, window, factor, max, v6, prefix;
  std::int32_t batch = 5000;
};

const char* const footer = R"(The database URL: --database-url, else `ban_db.url` of the environment variable
APP_DATABASES (read as quorvane-server reads it), else default.databases.ban_db.url of
the configuration file (-c, read as expired-cron reads it). Parts the URL leaves out come
from PGHOST, PGUSER, PGPASSWORD, ~/.pgpass and the like. No command prints a password.

Exit statuses: 0 done, 1 failed (one ERROR line on standard error), 2 usage error.)";

}  // namespace

Parsed parse_command_line(int argc, const char* const* argv) {
  Invocation inv;
  Raw raw;
  CLI::App app("Operates a quorvane fleet: agents, bans, the allowlist, imports, retention and ban policies.",
               "quorvane-admin");
  app.footer(footer);
  // Options copy these defaults when they are added, and subcommands when they are created, so
  // this has to come before both. Giving an option twice is then an error instead of one value
  // silently winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.require_subcommand(1);
  // The default string only appears in the help; without -c the path stays whatever Invocation
  // starts with.
  app.add_option("-c,--config", inv.config_path, "Configuration file (its [default] database URL)")
      ->default_str(default_config_path)
      ->type_name("PATH");
  // The option pointer is kept because this setting is judged by whether it was given, not by
  // whether its text is empty.
  auto* url_opt = app.add_option("--database-url", raw.database_url, "PostgreSQL URL; wins over the others")
                      ->type_name("URL");
  app.add_flag("--json", inv.json, "One JSON document on standard output instead of a table");

  // A group does nothing by itself, so it demands a subcommand of its own. Fallthrough passes
  // options it does not know up to the parent, which is needed here as well as on the commands
  // inside: it lets --json in "bans list --json" climb from list through bans to the application.
  auto group = [&](const char* name, const char* help) {
    auto* g = app.add_subcommand(name, help);
    g->require_subcommand(1);
    g->fallthrough();
    return g;
  };
  auto command = [](CLI::App* parent, const char* name, const char* help) {
    auto* c = parent->add_subcommand(name, help);
    c->fallthrough();
    return c;
  };
  // Returns the option so that a caller can tighten it: agents prune makes it required, while
  // agents list and status leave it optional.
  auto add_stale = [&](CLI::App* c, const char* help) {
    return c->add_option("--stale", raw.stale, help)->check(duration_check())->type_name("DURATION");
  };
  auto add_reason = [&](CLI::App* c) {
    return c->add_option("--reason", raw.reason, "Why (kept with the reports)")
        ->check(text_check(kMaxDescriptionLength))
        ->type_name("TEXT");
  };
  auto add_expiry = [&](CLI::App* c) {
    auto* f = c->add_option("--for", raw.for_, "Ban for this long (default: permanent)")
                  ->check(duration_check())
                  ->type_name("DURATION");
    auto* u = c->add_option("--until", raw.until, "Ban until this time")
                  ->check(checked(parse_time, "TIME"))
                  ->type_name("TIME");
    // CLI11 applies the exclusion in both directions, so one call is enough. At most one of the
    // two expiry fields is therefore set later, and neither means a permanent ban.
    f->excludes(u);
  };

  auto* agents = group("agents", "The fleet's agents");
  auto* agents_list = command(agents, "list", "Every agent: last address and time seen, version, pending actions");
  add_stale(agents_list, "Only agents not seen for this long");
  auto* agents_remove = command(agents, "remove", "Forget agents (one that comes back gets a full sync)");
  agents_remove->add_option("subject", inv.subjects, "Certificate subject DN")->required()->type_name("DN");
  // Overrides the application-wide Throw policy, so that one call can name several subjects.
  agents_remove->get_option("subject")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* agents_prune = command(agents, "prune", "Forget the agents not seen for a while");
  add_stale(agents_prune, "Not seen for this long")->required();
  agents_prune->add_flag("--dry-run", inv.dry_run, "Show what would go, change nothing");

  auto* bans = group("bans", "The fleet's bans");
  auto* bans_list = command(bans, "list", "Bans: the active ones, or all");
  bans_list->add_option("--jail", raw.jail, "Of this jail only")->check(jail_check());
  bans_list->add_option("--within", raw.within, "Inside this network only")->check(network_check());
  bans_list->add_flag("--all", inv.all, "Lifted and expired bans too");
  auto* bans_show = command(bans, "show", "Everything about an address: bans, reports, lifts, allowlist");
  bans_show->add_option("address", raw.network, "Address or network")->required()->check(network_check());

  auto* ban = command(&app, "ban", "Ban an address or network on every host");
  ban->add_option("network", raw.network, "Address or network")->required()->check(network_check());
  ban->add_option("--jail", raw.jail, "The jail (every agent must have it)")->required()->check(jail_check());
  add_expiry(ban);
  add_reason(ban);
  auto* unban = command(&app, "unban", "Lift every ban equal to or inside an address or network, on every host");
  unban->add_option("network", raw.network, "Address or network")->required()->check(network_check());
  add_reason(unban);

  auto* allow = group("allow", "The allowlist: networks that are never banned");
  auto* allow_add = command(allow, "add", "Allowlist a network (lifts the active bans it overlaps)");
  allow_add->add_option("network", raw.network, "Address or network")->required()->check(network_check());
  allow_add->add_option("--comment", raw.comment, "Why")->check(text_check(kMaxDescriptionLength));
  auto* allow_remove = command(allow, "remove", "Remove the allowlist entry of exactly this network");
  allow_remove->add_option("network", raw.network, "Address or network")->required()->check(network_check());
  auto* allow_list = command(allow, "list", "The allowlist");

  auto* import = command(&app, "import", "Ban every address or network of a blocklist file");
  import->add_option("file", inv.file, "The file, or - for standard input")->required()->type_name("FILE|-");
  import->add_option("--jail", raw.jail, "The jail (every agent must have it)")->required()->check(jail_check());
  add_expiry(import);
  add_reason(import);
  import->add_flag("--strict", inv.strict, "Refuse the whole file if a line is invalid");
  import->add_option("--batch", raw.batch, "Lines per transaction")->check(CLI::Range(1, 100000))->default_val(5000);

  auto* export_ = command(&app, "export", "The active bans, for firewalls and other tools");
  // Without this option the format stays "plain", the initial value in Raw.
  export_->add_option("--format", raw.format, "plain: one network per line; json: every ban")
      ->check(CLI::IsMember({"plain", "json"}));

  auto* history = group("history", "The history of reports and lifted bans");
  auto* history_prune = command(history, "prune", "Delete history older than an age that no agent still needs");
  history_prune->add_option("--older-than", raw.older_than, "The age")
      ->required()
      ->check(duration_check())
      ->type_name("DURATION");
  history_prune->add_flag("--dry-run", inv.dry_run, "Count what would go, change nothing");
  // Shares its Raw field with import --batch, so the two defaults should stay equal to the initial
  // value there.
  history_prune->add_option("--batch", raw.batch, "Rows per transaction")->check(CLI::Range(1, 100000))->default_val(5000);

  auto* status = command(&app, "status", "Schema version, counts, the fleet's lag, stale agents");
  add_stale(status, "Agents not seen for this long are stale (default 1h)");

  auto* policy = group("policy", "The ban policies: repeat offenders, IPv6 prefixes");
  auto* policy_show = command(policy, "show", "The policies in force");
  auto* policy_set = command(policy, "set", "Change policies");
  policy_set->add_option("--repeat-offenders", raw.repeat, "Longer bans for addresses banned again")->check(on_off());
  policy_set->add_option("--repeat-window", raw.window, "Earlier bans within this count")->check(duration_check());
  policy_set->add_option("--repeat-factor", raw.factor, "Duration multiplied per earlier ban")->check(factor_check());
  policy_set->add_option("--repeat-max", raw.max, "Longest escalated duration, or permanent for no cap")
      ->check(max_check());
  policy_set->add_option("--ipv6-prefixes", raw.v6, "Widen single IPv6 addresses to their prefix")->check(on_off());
  policy_set->add_option("--ipv6-prefix", raw.prefix, "The prefix length")->check(prefix_check());
  // At least one setting must be given; the 0 means no upper limit. A bare "policy set" is thus a
  // usage error and never reaches the database.
  policy_set->require_option(1, 0);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help requests arrive here as exceptions too. exit() prints the help or the error and returns
    // 0 for help; CLI11's various error codes are folded into 2 below, the usage status the footer
    // promises.
    const int code = app.exit(e);
    return Parsed{std::nullopt, code == 0 ? 0 : 2};
  }

  // Every value passed its check above: the conversions below cannot fail.
  if (url_opt->count() > 0) inv.database_url = raw.database_url;
  // An option that was not given leaves its field untouched, so each command can tell a missing
  // value from a typed one. Parsing again is cheap and yields what the check accepted.
  if (!raw.stale.empty()) inv.stale_seconds = *parse_duration(raw.stale);
  if (!raw.jail.empty()) inv.jail = raw.jail;
  if (!raw.within.empty()) inv.within = *parse_network(raw.within);
  if (!raw.network.empty()) inv.network = *parse_network(raw.network);
  if (!raw.for_.empty()) inv.expiry.seconds = *parse_duration(raw.for_);
  if (!raw.until.empty()) inv.expiry.until = *parse_time(raw.until);
  if (!raw.reason.empty()) inv.reason = raw.reason;
  if (!raw.comment.empty()) inv.comment = raw.comment;
  if (!raw.older_than.empty()) inv.older_than_seconds = *parse_duration(raw.older_than);
  inv.batch = raw.batch;
  // --json wins over the format: "export --json" leaves the format at "plain" but still gives a
  // JSON document.
  inv.plain = raw.format == "plain" && !inv.json;
  // Only the options given become settings, so the list says exactly what the operator asked to
  // change. The order is the one written here, not the order typed.
  if (!raw.repeat.empty()) inv.policy.push_back({"repeat_offenders", raw.repeat});
  if (!raw.window.empty()) inv.policy.push_back({"repeat_window", seconds_text(*parse_duration(raw.window))});
  if (!raw.factor.empty()) inv.policy.push_back({"repeat_factor", raw.factor});
  if (!raw.max.empty()) {
    // "permanent" is passed on as the word itself, while "1h30m" becomes "5400 seconds".
    inv.policy.push_back({"repeat_max", raw.max == "permanent" ? raw.max : seconds_text(*parse_duration(raw.max))});
  }
  if (!raw.v6.empty()) inv.policy.push_back({"ipv6_prefixes", raw.v6});
  if (!raw.prefix.empty()) inv.policy.push_back({"ipv6_prefix", raw.prefix});

  // Every runnable subcommand needs a row here. One left out would still parse, but the invocation
  // would keep its initial command. Groups are absent because they cannot run alone.
  const std::pair<CLI::App*, Command> commands[] = {
      {agents_list, Command::agents_list},   {agents_remove, Command::agents_remove},
      {agents_prune, Command::agents_prune}, {bans_list, Command::bans_list},
      {bans_show, Command::bans_show},       {ban, Command::ban},
      {unban, Command::unban},               {allow_add, Command::allow_add},
      {allow_remove, Command::allow_remove}, {allow_list, Command::allow_list},
      {import, Command::import},             {export_, Command::export_bans},
      {history_prune, Command::history_prune}, {status, Command::status},
      {policy_show, Command::policy_show},   {policy_set, Command::policy_set},
  };
  for (const auto& [sub, which] : commands) {
    // Since the application and each group accept exactly one subcommand, a single row matches and
    // the order of the table does not matter.
    if (sub->parsed()) inv.command = which;
  }
  return Parsed{std::move(inv), 0};
}

}  // namespace qv::admin
