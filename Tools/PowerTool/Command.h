// Runs a program with an argument vector (no shell) and collects its
// combined stdout and stderr.
#pragma once

#include <string>
#include <vector>

namespace orvale::powertool {

struct CommandResult {
  bool started = false;
  // Exit status; -1 when the program did not exit normally.
  int status = -1;
  std::string output;
};

// argv[0] is the program's absolute path. Standard input is /dev/null; the
// child inherits no other descriptor of ours. Blocks until it has exited.
CommandResult runCommand(const std::vector<std::string>& argv);

}  // namespace orvale::powertool
