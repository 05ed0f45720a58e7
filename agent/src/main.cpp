// quorvane-agent: the host side of the ban-coordination service.
//
//   quorvane-agent [-c FILE] report ban|unban --jail NAME --ip ADDR [--bantime S] [--time T]
//       run by fail2ban's action: reports the host's own ban or unban (or queues it)
//   quorvane-agent [-c FILE] sync [--once]
//       the service program: delivers queued reports, applies and confirms the fleet's actions

#include "agent/config.hpp"
#include "agent/curl_client.hpp"
#include "agent/reporter.hpp"
#include "agent/sync.hpp"
#include "agent/version.hpp"
#include "log/log.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr std::string_view kTarget = "quorvane_agent";

constexpr int kExitFailure = 1;
// A command line or report arguments that are not valid; kExitFailure covers the configuration and
// the other report errors.
constexpr int kExitUsage = 2;

// Microseconds since the Unix epoch, the unit the Timestamp is built from.
qv::Timestamp wall_now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return qv::Timestamp{us.count()};
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::install();
  // Writing to a connection the peer has closed then fails with an error the caller can handle,
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"quorvane-agent: reports this host's bans to the ban-coordination service and applies the fleet's"};
  // Exactly one subcommand must be given, which is why whatever is not report further down can
  // only be sync.
  app.require_subcommand(1);
  std::string config_path(qv::agent::kDefaultConfigPath);
  app.add_option("-c,--config", config_path, "configuration file")->capture_default_str();
  app.set_version_flag("-V,--version", "quorvane-agent " + qv::agent::to_string(qv::agent::built_version()));

  auto* report = app.add_subcommand("report", "report one ban or unban of a jail (run by fail2ban's action)");
  std::string kind;
  qv::agent::ReportArgs args;
  // Kept as text: the parser does not check that these are numbers, and run_report returns
  // ErrorKind::parse for arguments that are not a valid report.
  std::string bantime, ban_start;
  report->add_option("kind", kind, "ban or unban")->required()->check(CLI::IsMember({"ban", "unban"}));
  report->add_option("--jail", args.jail, "the jail's name (fail2ban's <name>)")->required();
  report->add_option("--ip", args.ip, "the address or network (fail2ban's <ip>)")->required();
  auto* bantime_opt = report->add_option("--bantime", bantime, "ban length in seconds, -1 permanent (<bantime>)");
  auto* time_opt = report->add_option("--time", ban_start, "when the ban began, unix seconds (<time>)");

  auto* sync = app.add_subcommand("sync", "deliver queued reports; apply and confirm the fleet's actions");
  bool once = false;
  sync->add_flag("--once", once, "run one cycle and exit (status 0 when it fully succeeded)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help, the version or the error message. Help and version also arrive as
    // exceptions, with code 0; the library's various error codes are all folded into kExitUsage.
    int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }

  // Read only after parsing, so --help and --version work without a configuration file.
  auto config = qv::agent::load_config(config_path);
  if (!config) {
    QV_ERROR(kTarget, "{}", config.error().text());
    return kExitFailure;
  }

  if (*report) {
    args.kind = kind == "ban" ? qv::agent::ReportKind::ban : qv::agent::ReportKind::unban;
    // An option converts to true when it was on the command line, so one left out stays an empty
    // optional and is not mistaken for empty text.
    if (*bantime_opt) args.bantime = bantime;
    if (*time_opt) args.ban_start = ban_start;
    // Must come before the client is built; run_sync does the same for its own client.
    qv::agent::CurlClient::global_init();
    qv::agent::CurlClient http(*config);
    auto outcome = qv::agent::run_report(*config, args, http, wall_now());
    if (!outcome) {
      QV_ERROR("quorvane_agent::report", "{}", outcome.error().text());
      return outcome.error().kind() == qv::ErrorKind::parse ? kExitUsage : kExitFailure;
    }
    // Delivered, queued and skipped all count as success, so fail2ban sees no failed action while
    // the service is merely unreachable.
    return 0;
  }
  return qv::agent::run_sync(*config, once);
}
