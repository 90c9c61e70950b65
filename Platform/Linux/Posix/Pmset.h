// The PowerTool port over the power-management tool at a build-set path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PowerHelper/Ports.h"

namespace orvale {

class PmsetTool final : public PowerTool {
 public:
  // `log` must outlive the tool. `handDown`, when given, names before each
  // run the descriptor that becomes the run's descriptor 3, or -1 for none
  // (the lock that keeps a later daemon's recovery waiting until a run this
  // daemon started has ended).
  PmsetTool(std::string toolPath, Log& log, std::function<int()> handDown = {})
      : toolPath_(std::move(toolPath)), log_(log), handDown_(std::move(handDown)) {}

  // Runs the tool through posix::runProgram() and returns its combined
  // output whatever its exit status. A launch failure logs
  // "pmset couldn't run: <path>: <description>" once at error level and
  // returns "". REQUIRES: main thread (it blocks until the tool has ended).
  std::string run(const std::vector<std::string>& arguments) override;

 private:
  std::string toolPath_;
  Log& log_;
  std::function<int()> handDown_;
};

}  // namespace orvale
