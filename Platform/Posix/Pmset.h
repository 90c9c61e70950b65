// Runs the power-management tool: posix_spawn of a fixed argument vector (no
// shell), stdout and stderr joined in one pipe, read to end of file, then
// waited for. The exit status is ignored.
#pragma once

#include <string>
#include <vector>

#include "Ports.h"

namespace orvale {

// Returns the tool's combined output if it is valid UTF-8, otherwise "". A
// launch failure logs "pmset couldn't run: <description>" once at error level
// and returns "". Never throws. The child inherits no descriptor but the pipe.
std::string pmset(const std::string& toolPath,
                  const std::vector<std::string>& arguments, Log& log);

// The PowerTool port over pmset().
class PmsetTool final : public PowerTool {
 public:
  PmsetTool(std::string toolPath, Log& log) : toolPath_(std::move(toolPath)), log_(log) {}
  std::string run(const std::vector<std::string>& arguments) override {
    return pmset(toolPath_, arguments, log_);
  }

 private:
  std::string toolPath_;
  Log& log_;
};

}  // namespace orvale
