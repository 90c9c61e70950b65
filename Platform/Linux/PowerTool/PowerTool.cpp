#include "PowerTool.h"

#include "DropIn.h"

namespace orvale::powertool {

namespace {

using Arguments = std::vector<std::string>;

// Another program's text on one line of the listing: control characters
// become blanks, so no holder can add lines of its own.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

std::string describe(const Inhibitor& holder) {
  std::string text = oneLine(holder.who) + " (uid " + std::to_string(holder.uid) + ", pid " +
                     std::to_string(holder.pid) + ")";
  if (!holder.why.empty()) text += ": " + oneLine(holder.why);
  return text;
}

std::string describe(const LidSwitchSettings& settings) {
  return "HandleLidSwitch=" + settings.handleLidSwitch + ", HandleLidSwitchExternalPower=" +
         (settings.externalPower.empty() ? settings.handleLidSwitch : settings.externalPower) +
         ", HandleLidSwitchDocked=" + settings.docked;
}

LidHandling readLidHandling(const PowerToolSetup& setup, Logind& logind) {
  LidHandling lid;
  if (auto running = logind.lidSwitchSettings()) {
    lid.settings = *running;
    lid.source = "systemd-logind";
    lid.logindRunning = true;
    if (auto all = logind.inhibitors(lid.blockersError)) lid.blockers = lidSwitchBlockers(*all);
    return lid;
  }
  lid.settings = readLogindConfig(setup.root);
  lid.source = "logind configuration files; systemd-logind is not running";
  lid.blockers.emplace();  // nobody to hold a lock
  return lid;
}

// Makes a running logind read the files again and waits until its settings
// give the decision the files now give. A logind that does not answer has
// nothing to reload.
bool reloadAndWait(const PowerToolSetup& setup, Logind& logind, std::string& err) {
  std::string error;
  if (!logind.reloadConfiguration(error)) {
    err += setup.name + ": couldn't make systemd-logind re-read its configuration: " + error + "\n";
    return false;
  }
  const bool wanted = lidSleepDisabled(readLogindConfig(setup.root));
  for (int check = 0; check < setup.reloadChecks; ++check) {
    if (check > 0) setup.pause();
    auto settings = logind.lidSwitchSettings();
    if (settings && lidSleepDisabled(*settings) == wanted) return true;
  }
  err += setup.name + ": systemd-logind did not take the new lid-switch setting\n";
  return false;
}

// Takes our drop-in away again after a change that did not take; `reload`
// when logind may already have read it.
void undoDisable(const PowerToolSetup& setup, Logind& logind, bool reload, std::string& err) {
  std::string error;
  if (!removeDropIn(setup.root, error)) {
    err += setup.name + ": " + error + "\n";
    return;
  }
  if (reload) reloadAndWait(setup, logind, err);
}

int disableSleep(const PowerToolSetup& setup, Logind& logind, std::string& err) {
  std::string error;
  if (!writeDropIn(setup.root, error)) {
    err += setup.name + ": " + error + "\n";
    return 1;
  }
  const bool running = logind.lidSwitchSettings().has_value();
  const LidSwitchSettings files = readLogindConfig(setup.root);
  if (!lidSleepDisabled(files)) {
    err += setup.name + ": lid sleep stays on: a logind setting that sorts after ours overrides it (" +
           describe(files) + "); removed our drop-in\n";
    undoDisable(setup, logind, false, err);
    return 1;
  }
  if (!running) return 0;
  if (!reloadAndWait(setup, logind, err)) {
    undoDisable(setup, logind, true, err);
    return 1;
  }
  LidHandling lid = readLidHandling(setup, logind);
  if (sleepDisabled(lid)) return 0;
  if (!lid.blockers) {
    err += setup.name + ": " + lid.blockersError + "; removed our drop-in\n";
  } else {
    for (const auto& holder : *lid.blockers) {
      err += setup.name + ": lid sleep stays on: " + describe(holder) +
             " handles the lid switch itself; removed our drop-in\n";
    }
    if (lid.blockers->empty()) {
      err += setup.name + ": lid sleep stays on (" + describe(lid.settings) + "); removed our drop-in\n";
    }
  }
  undoDisable(setup, logind, true, err);
  return 1;
}

int enableSleep(const PowerToolSetup& setup, Logind& logind, std::string& err) {
  std::string error;
  if (!removeDropIn(setup.root, error)) {
    err += setup.name + ": " + error + "\n";
    return 1;
  }
  const bool running = logind.lidSwitchSettings().has_value();
  if (!running) return 0;
  return reloadAndWait(setup, logind, err) ? 0 : 1;
}

constexpr const char* kHelpText =
    "\n"
    "Reads and changes systemd-logind's lid-switch setting for OrvalePowerHelper.\n"
    "\n"
    "  -g                 Print the lid-switch settings; SleepDisabled is 1 when\n"
    "                     closing the lid does nothing.\n"
    "  -a disablesleep 1  Turn lid sleep off (a runtime logind drop-in).\n"
    "  -a disablesleep 0  Turn it back on (remove that drop-in).\n"
    "  sleepnow           Ask logind to suspend now.\n"
    "  --help             This text.\n"
    "  --version          The program's version.\n"
    "\n"
    "Exit status: 0 done; 1 the change or request failed; 2 unsupported arguments.\n";

}  // namespace

bool sleepDisabled(const LidHandling& lid) {
  return lidSleepDisabled(lid.settings) && lid.blockers && lid.blockers->empty();
}

std::string lidListing(const LidHandling& lid) {
  std::string out = "Lid-switch settings (" + lid.source + "):\n";
  out += std::string(" SleepDisabled\t\t") + (sleepDisabled(lid) ? "1" : "0") + "\n";
  out += " HandleLidSwitch\t\t" + lid.settings.handleLidSwitch + "\n";
  out += " HandleLidSwitchExternalPower\t" +
         (lid.settings.externalPower.empty() ? std::string("(as HandleLidSwitch)")
                                             : lid.settings.externalPower) +
         "\n";
  out += " HandleLidSwitchDocked\t" + lid.settings.docked + "\n";
  if (!lid.logindRunning) return out;
  if (!lid.blockers) return out + " LidSwitchHandledBy\tunknown (" + oneLine(lid.blockersError) + ")\n";
  if (lid.blockers->empty()) return out + " LidSwitchHandledBy\tsystemd-logind\n";
  for (const auto& holder : *lid.blockers) out += " LidSwitchHandledBy\t" + describe(holder) + "\n";
  return out;
}

int runPowerTool(const Arguments& arguments, const PowerToolSetup& setup, Logind& logind,
                 std::string& out, std::string& err) {
  if (arguments == Arguments{"-g"}) {
    out += lidListing(readLidHandling(setup, logind));
    return 0;
  }
  if (arguments == Arguments{"-a", "disablesleep", "1"}) return disableSleep(setup, logind, err);
  if (arguments == Arguments{"-a", "disablesleep", "0"}) return enableSleep(setup, logind, err);
  if (arguments == Arguments{"sleepnow"}) {
    std::string error;
    if (logind.suspend(error)) return 0;
    err += setup.name + ": couldn't ask systemd-logind to suspend: " + error + "\n";
    return 1;
  }

  const std::string usage = "usage: " + setup.name + " -g | -a disablesleep 0|1 | sleepnow\n";
  if (arguments == Arguments{"--help"}) {
    out += usage + kHelpText;
    return 0;
  }
  if (arguments == Arguments{"--version"}) {
    out += setup.name + " " + setup.version + "\n";
    return 0;
  }
  err += setup.name + ": unsupported arguments:";
  for (const auto& argument : arguments) err += " '" + argument + "'";
  if (arguments.empty()) err += " none";
  err += "\n" + usage;
  return 2;
}

}  // namespace orvale::powertool
