// The PowerTool port over the power-management tool at a build-set path.
#pragma once

#include <string>
#include <vector>

#include "PowerHelper/Ports.h"

namespace orvale {

class PmsetTool final : public PowerTool {
 public:
  // `log` must outlive the tool.
  PmsetTool(std::string toolPath, Log& log) : toolPath_(std::move(toolPath)), log_(log) {}

  // Runs the tool through posix::runProgram() and returns its combined
  // output whatever its exit status. A launch failure logs
  // "pmset couldn't run: <path>: <description>" once at error level and
  // returns "". REQUIRES: main thread (it blocks until the tool has ended).
  std::string run(const std::vector<std::string>& arguments) override;

 private:
  std::string toolPath_;
  Log& log_;
};

}  // namespace orvale
