// quorvane-admin: operating the fleet from the command line.
#include "admin/cli.hpp"
#include "admin/run.hpp"

#include <cstring>
#include <string_view>

namespace {

// A URL given on the command line is visible to every user in the process list: once it
// has been read, its bytes in argv are overwritten (the shown arguments end there).
void hide_database_url(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--database-url" && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (a.substr(0, 15) == "--database-url=") {
      std::memset(argv[i] + 15, 'x', a.size() - 15);
    }
    if (a == "--") break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = qv::admin::parse_command_line(argc, argv);
  if (!parsed.invocation) return parsed.status;
  hide_database_url(argc, argv);
  return qv::admin::run(*parsed.invocation);
}
