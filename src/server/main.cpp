// quorvane-server: the ban-coordination service (`serve`) and the expired-ban sweep
// (`expired-cron`).

#include "log/log.hpp"
#include "server/cli/cli.hpp"
#include "server/expire_cron.hpp"
#include "server/service.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard input, output and error must be open before anything opens a descriptor:
// the runtime, a socket or a file would otherwise get a closed one's number, and the
// log (or anything else writing to "standard output") would write into it. A closed
// one gets /dev/null, opened for reading only, so that writing to a closed standard
// output still fails and the log reports it on standard error as before.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`: the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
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
