/*
 * Matches the whole argument vector against a few fixed forms, so one extra argument leads to the
 * usage error. Changing the setting has two steps: the drop-in file is written or removed, then
 * applyChange brings a running logind in line with the files. Results are appended to `out` and
 * `err`, and the return value is the exit status.
 */
#include "PowerTool.h"

#include "DropIn.h"

namespace orvale::powertool {

namespace {

using Arguments = std::vector<std::string>;

// Makes a running logind read the files again and waits until its settings
// give the decision the files now give. A logind that does not answer has
// nothing to reload.
int applyChange(const PowerToolSetup& setup, Logind& logind, std::string& err) {
  if (!logind.lidSwitchSettings()) return 0;
  std::string error;
  if (!logind.reloadConfiguration(error)) {
    err += setup.name + ": couldn't make systemd-logind re-read its configuration: " + error + "\n";
    return 1;
  }
  // Taken from the files after the change, not from the 0 or 1 asked for, because the decision
  // depends on the whole configuration.
  const bool wanted = lidSleepDisabled(readLogindConfig(setup.root));
  // The first check comes at once and pauses lie only between checks: 3 checks make at most 2
  // pauses. An unanswered check counts as not yet done.
  for (int check = 0; check < setup.reloadChecks; ++check) {
    if (check > 0) setup.pause();
    auto settings = logind.lidSwitchSettings();
    if (settings && lidSleepDisabled(*settings) == wanted) return 0;
  }
  err += setup.name + ": systemd-logind did not take the new lid-switch setting\n";
  return 1;
}

}  // namespace

int runPowerTool(const Arguments& arguments, const PowerToolSetup& setup, Logind& logind,
                 std::string& out, std::string& err) {
  if (arguments == Arguments{"-g"}) {
    if (auto running = logind.lidSwitchSettings()) {
      out += settingsListing(*running, "systemd-logind");
      return 0;
    }
    out += settingsListing(readLogindConfig(setup.root),
                           "logind configuration files; systemd-logind is not running");
    return 0;
  }
  if (arguments == Arguments{"-a", "disablesleep", "1"} ||
      arguments == Arguments{"-a", "disablesleep", "0"}) {
    std::string error;
    bool disable = arguments[2] == "1";
    // If the file step fails, logind is not asked to reload.
    if (!(disable ? writeDropIn(setup.root, error) : removeDropIn(setup.root, error))) {
      err += setup.name + ": " + error + "\n";
      return 1;
    }
    return applyChange(setup, logind, err);
  }
  if (arguments == Arguments{"sleepnow"}) {
    std::string error;
    if (logind.suspend(error)) return 0;
    err += setup.name + ": couldn't ask systemd-logind to suspend: " + error + "\n";
    return 1;
  }

  err += setup.name + ": unsupported arguments:";
  // The quotes make empty arguments and those with spaces visible.
  for (const auto& argument : arguments) err += " '" + argument + "'";
  if (arguments.empty()) err += " none";
  err += "\nusage: " + setup.name + " -g | -a disablesleep 0|1 | sleepnow\n";
  return 2;
}

}  // namespace orvale::powertool
