// orvale-pmset: what an administrator reads of lid sleep as the power helper
// sees it, and a suspend that respects other programs' locks. It changes
// nothing: only the power helper's own logind locks keep lid sleep off.
//   -g          the power helper's listing (LidSleep.h)
//   sleepnow    suspends unless another program's block lock on sleep is held
// and, for people, --help and --version.
#pragma once

#include <string>
#include <vector>

#include "Logind.h"

namespace orvale::powertool {

struct PowerToolSetup {
  // The name the tool was started as, for messages.
  std::string name = "pmset";
  // Printed by --version after the name.
  std::string version;
};

// Runs one invocation. Returns the exit status: 0 on success, 1 when the
// suspend did not happen, 2 for arguments that are not one of the lists
// (a change of lid sleep among them). Output goes to `out`, messages to
// `err`.
int runPowerTool(const std::vector<std::string>& arguments, const PowerToolSetup& setup,
                 Logind& logind, std::string& out, std::string& err);

}  // namespace orvale::powertool
