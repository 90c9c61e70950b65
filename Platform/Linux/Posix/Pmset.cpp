/*
 * Asks handDown_ afresh for each run, so the descriptor may differ between runs, and turns a
 * launch failure into an empty result.
 */
#include "Posix/Pmset.h"

#include "Common/ErrnoText.h"
#include "Posix/Spawn.h"

namespace orvale {

std::string PmsetTool::run(const std::vector<std::string>& arguments) {
  posix::ProgramRun run = posix::runProgram(toolPath_, arguments, handDown_ ? handDown_() : -1);
  if (!run.started) {
    log_.error("pmset couldn't run: " + errnoText(toolPath_, run.launchError));
    return {};
  }
  return std::move(run.output);
}

}  // namespace orvale
