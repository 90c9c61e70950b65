// systemd-logind's lid-switch settings as its configuration files give them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvale::powertool {

// Raw settings. An empty externalPower means "as handleLidSwitch", which is
// also what logind reports over D-Bus when it is unset.
struct LidSwitchSettings {
  std::string handleLidSwitch = "suspend";
  std::string externalPower;
  std::string docked = "ignore";
  friend bool operator==(const LidSwitchSettings&, const LidSwitchSettings&) = default;
};

// Applies the [Login] assignments of one file to `settings`, as logind
// does: later assignments win, comments ('#', ';') and other sections are
// skipped, a line ending in '\' continues on the next, and a value that is
// not a known action leaves the earlier value in place.
void applyLogindConf(std::string_view text, LidSwitchSettings& settings);

// The files logind 252 reads, in the order it applies them: the main file
// /etc/systemd/logind.conf, then every *.conf drop-in of
// /etc, /run, /usr/local/lib, /usr/lib and /lib (each + /systemd/logind.conf.d)
// sorted by file name, where a name in an earlier directory hides the same
// name in later ones. All under `root`.
std::vector<std::string> logindConfigFiles(const std::string& root);

// The settings from defaults and every file of logindConfigFiles().
LidSwitchSettings readLogindConfig(const std::string& root);

// Lid sleep is off when closing the lid does nothing on battery, on external
// power and docked alike.
bool lidSleepDisabled(const LidSwitchSettings& settings);

}  // namespace orvale::powertool
