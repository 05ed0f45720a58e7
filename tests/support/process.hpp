#pragma once
// Runs a program to completion with its standard streams captured.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` entries are added to (or replace those of) the current environment; a nullopt
// value removes the variable. `cwd` empty: the current directory.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& cwd = {}, bool close_stdout = false);

// The built service binary.
std::string server_binary();

}  // namespace qv::test
