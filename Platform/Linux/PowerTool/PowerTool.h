// The Linux power-management tool that takes pmset's place for the power
// helper. It accepts exactly four argument lists:
//   -g                    prints the lid-switch settings with a SleepDisabled line
//   -a disablesleep 1     writes the lid-switch drop-in, makes logind re-read
//   -a disablesleep 0     removes it, makes logind re-read
//   sleepnow              asks logind to suspend
// and, for people, --help and --version.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Logind.h"

namespace orvale::powertool {

struct PowerToolSetup {
  // Directory under which /etc, /run and /usr are read and written.
  std::string root;
  // The name the tool was started as, for messages.
  std::string name = "pmset";
  // Printed by --version after the name.
  std::string version;
  // Waits between two reads of logind's settings after a reload.
  std::function<void()> pause = [] {};
  // Reads of logind's settings after a reload before giving up.
  int reloadChecks = 20;
};

// What closing the lid does, as far as the tool can tell.
struct LidHandling {
  LidSwitchSettings settings;
  // Where the settings come from, for the listing.
  std::string source;
  // Whether a running logind was asked (else the files were read).
  bool logindRunning = false;
  // Block-mode handle-lid-switch locks of other programs; none when
  // logind's list could not be read (`blockersError` says why).
  std::optional<std::vector<Inhibitor>> blockers;
  std::string blockersError;
};

// Lid sleep is off only when every lid-switch action is ignore and nobody
// else handles the lid: no lock holder, and a list that could be read.
bool sleepDisabled(const LidHandling& lid);

// The `-g` listing: a "SleepDisabled" line with 1 or 0 first, then the three
// settings, then (with a running logind) one "LidSwitchHandledBy" line per
// lock holder, or naming systemd-logind itself when there is none.
std::string lidListing(const LidHandling& lid);

// Runs one invocation. Returns the exit status: 0 on success, 1 when the
// change or the request failed, 2 for arguments that are not one of the
// four lists (or --help, --version). Output goes to `out`, messages to `err`.
//
// With a running logind, -g shows logind's own settings and lock holders,
// and a change is done only once logind's settings give the SleepDisabled
// value the files now give. Without one, -g reads the configuration files
// and a change is only the file. `-a disablesleep 1` leaves its drop-in in
// place only when lid sleep then reads as off; otherwise it removes it again
// (and makes logind forget it) and fails.
int runPowerTool(const std::vector<std::string>& arguments, const PowerToolSetup& setup,
                 Logind& logind, std::string& out, std::string& err);

}  // namespace orvale::powertool
