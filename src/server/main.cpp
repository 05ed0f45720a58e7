// quorvane-server: the ban-coordination service (`serve`) and the expired-ban sweep
// (`expired-cron`).

#include "log/log.hpp"
#include "server/cli/cli.hpp"
#include "server/expire_cron.hpp"
#include "server/service.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  qv::log::install();
  // A closed reader of standard output must not end the process; writes report EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  qv::server::Dispatch dispatch{
      [] { return qv::server::run_service(); },
      [](const std::string& path) { return qv::server::run_expiry_command(path); },
  };
  return qv::server::run_command_line(args, dispatch);
}
