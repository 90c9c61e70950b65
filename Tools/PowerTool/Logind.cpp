/*
 * Builds busctl command lines and runs each through runCommand, which blocks until busctl exits;
 * success means it started and exited with 0. Reading the settings passes the output to a strict
 * parser, while the two requests turn a failure into text with describeFailure.
 */
#include "Logind.h"

#include "Command.h"

namespace orvale::powertool {

namespace {

std::string describeFailure(const CommandResult& result) {
  if (!result.started) return "busctl could not be started";
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  if (output.empty()) return "busctl exited with status " + std::to_string(result.status);
  return output;
}

}  // namespace

// All or nothing: one line that does not fit discards the values already read. For `s "ignore"`,
// 10 characters long, the value is the 6 characters from position 3.
std::optional<LidSwitchSettings> parseLidSwitchProperties(std::string_view output) {
  std::string* fields[3];
  LidSwitchSettings settings;
  fields[0] = &settings.handleLidSwitch;
  fields[1] = &settings.externalPower;
  fields[2] = &settings.docked;
  for (auto* field : fields) {
    auto end = output.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    // The shortest line is `s ""`, an empty value. Without the length check, `s "` would use one
    // quote as both opening and closing, and the size minus 4 would wrap around.
    if (line.size() < 4 || line.substr(0, 3) != "s \"" || line.back() != '"') return std::nullopt;
    std::string_view value = line.substr(3, line.size() - 4);
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    *field = value;
  }
  if (!output.empty()) return std::nullopt;
  return settings;
}

// The properties must be named in the order in which parseLidSwitchProperties fills its fields.
std::optional<LidSwitchSettings> BusctlLogind::lidSwitchSettings() {
  CommandResult result = runCommand(
      {busctl_, "--system", "--timeout=5", "get-property", "org.freedesktop.login1",
       "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "HandleLidSwitch",
       "HandleLidSwitchExternalPower", "HandleLidSwitchDocked"});
  if (!result.started || result.status != 0) return std::nullopt;
  return parseLidSwitchProperties(result.output);
}

// True means the signal was requested, not that logind has finished reading, so a caller must
// check the settings afterwards.
bool BusctlLogind::reloadConfiguration(std::string& error) {
  CommandResult result = runCommand(
      {busctl_, "--system", "--timeout=5", "call", "org.freedesktop.systemd1",
       "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "KillUnit", "ssi",
       "systemd-logind.service", "main", "1"});
  if (result.started && result.status == 0) return true;
  error = describeFailure(result);
  return false;
}

bool BusctlLogind::suspend(std::string& error) {
  CommandResult result = runCommand(
      {busctl_, "--system", "--timeout=5", "call", "org.freedesktop.login1",
       "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Suspend", "b", "false"});
  if (result.started && result.status == 0) return true;
  error = describeFailure(result);
  return false;
}

}  // namespace orvale::powertool
