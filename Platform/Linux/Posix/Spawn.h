// Runs a program to its end: posix_spawn of an argument vector (no shell),
// stdout and stderr joined in one pipe, read to end of file, then waited for.
// One policy for every child of the daemon and its tools: standard input is
// /dev/null, no descriptor from 3 up survives the exec (but the one the
// caller hands down, as 3), the signal mask is empty and every signal has
// its default disposition.
#pragma once

#include <string>
#include <vector>

namespace orvale::posix {

struct ProgramRun {
  // False when the program could not be started; `launchError` says why.
  bool started = false;
  int launchError = 0;
  // The exit status; -1 when it did not exit normally or was not waited for.
  int exitStatus = -1;
  // Everything it wrote to stdout and stderr, in order.
  std::string output;
};

// Runs `path` with `arguments` (argv[0] is `path`); `handDown`, when not
// -1, is the program's descriptor 3. Blocks until the program has closed its
// output and exited. Never throws for a failed launch.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      int handDown = -1);

}  // namespace orvale::posix
