/*
 * Turns the argument vector into an Invocation or a one-line usage error, and turns the daemon's
 * status, its refusals and connect errors into text for people. parseArguments chooses by the
 * first word and hands `keep` and `hold` to parseHold, which stops at the first wrong argument.
 * The variant's alternative tells the caller which result it got. Nothing here prints or connects,
 * so the functions share no state and need no order of calls.
 */
#include "CommandLine.h"

#include <cerrno>
#include <charconv>
#include <cmath>

#include "Common/Text.h"
#include "orvale_config.h"

namespace orvale::cli {

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The whole text must be the number: "20" passes, while "20%", "+20", " 20" and a value too big
// for 64 bits fail. `out` may already hold 20 when "20%" is turned down, so it counts only when
// the result is true.
bool parseInteger(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The fixed format leaves exponents unread: "1e3" stops at the "e" and fails the end check, while
// "90.5" passes. from_chars also accepts "inf" and "nan", which is why the value must be finite.
bool parseSeconds(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out,
                                   std::chars_format::fixed);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() &&
         std::isfinite(out);
}

// REQUIRES: `arguments` is not empty, which parseArguments has checked. The count of 4 includes
// the command word itself.
std::variant<Invocation, std::string> parseHold(const std::vector<std::string>& arguments) {
  const std::string& command = arguments[0];
  if (arguments.size() != 4) {
    return command + " takes REASON FLOOR MAX-SECONDS, e.g. " + command +
           " \"watching a film\" 20 3600";
  }
  Invocation invocation;
  // `hold` gets the same command as `keep`, so the caller cannot tell them apart; the word typed
  // appears only in the usage error above.
  invocation.command = Invocation::keep;
  invocation.reason = arguments[1];
  if (invocation.reason.empty()) return std::string("REASON is empty; say why the machine stays awake");
  if (!isValidUtf8(invocation.reason)) return std::string("REASON is not valid UTF-8 text");
  // Counted in bytes, not characters: 1000 characters of three bytes each just fit in 3000.
  if (invocation.reason.size() > kLongestReason) {
    return "REASON is too long: " + std::to_string(invocation.reason.size()) + " bytes, at most " +
           std::to_string(kLongestReason);
  }
  const std::string& floor = arguments[2];
  // Parsing comes first, so the range is tested only on a number that was read. Both bounds are
  // allowed: 5 and 90 pass, 4 and 91 do not. The message and helpText spell the limits out, so a
  // change to the constants must be made there too.
  if (!parseInteger(floor, invocation.batteryFloor) || invocation.batteryFloor < kLowestFloor ||
      invocation.batteryFloor > kHighestFloor) {
    return "FLOOR must be a whole percentage from 5 to 90, not " + quoted(floor);
  }
  const std::string& seconds = arguments[3];
  // Fractions are allowed: 60.5 passes and 59.9 does not. A NaN would get through both
  // comparisons, being neither below nor above a limit, so this relies on parseSeconds turning it
  // down.
  if (!parseSeconds(seconds, invocation.maxSeconds) || invocation.maxSeconds < kShortestHold ||
      invocation.maxSeconds > kLongestHold) {
    return "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not " +
           quoted(seconds);
  }
  return invocation;
}

}  // namespace

std::variant<Invocation, std::string> parseArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string("no command given");
  const std::string& command = arguments[0];
  // Starts as `help` with empty fields, so the help branch returns it unchanged and the others set
  // only what they need.
  Invocation invocation;
  if (command == "--help" || command == "-h" || command == "help") {
    if (arguments.size() != 1) return command + " takes no arguments";
    return invocation;
  }
  if (command == "--version") {
    if (arguments.size() != 1) return command + " takes no arguments";
    invocation.command = Invocation::version;
    return invocation;
  }
  if (command == "keep" || command == "hold") return parseHold(arguments);
  if (command == "release" || command == "heartbeat") {
    if (arguments.size() != 1) return command + " takes no arguments, not " + quoted(arguments[1]);
    invocation.command = command == "release" ? Invocation::release : Invocation::heartbeat;
    return invocation;
  }
  if (command == "status") {
    invocation.command = Invocation::status;
    if (arguments.size() == 1) return invocation;
    if (arguments.size() == 2 && arguments[1] == "--json") {
      invocation.json = true;
      return invocation;
    }
    return "status takes only --json, not " + quoted(arguments[1]);
  }
  return "unknown command " + quoted(command);
}

std::string helpText() {
  return "usage: orvale-power COMMAND [ARGUMENTS]\n"
         "\n"
         "Keeps the machine awake with its lid closed through OrvalePowerHelper.\n"
         "\n"
         "Commands:\n"
         "  keep REASON FLOOR MAX-SECONDS  Turn lid sleep off and hold it off until\n"
         "                                 interrupted (Ctrl-C) or the daemon ends the\n"
         "                                 hold. REASON: UTF-8 text for the log (first 60\n"
         "                                 characters); FLOOR: battery percentage, 5 to\n"
         "                                 90, the hold ends on battery 5 points below it\n"
         "                                 (at 5 % at the latest); MAX-SECONDS: time\n"
         "                                 limit, 60 to 43200 (12 hours).\n"
         "  hold REASON FLOOR MAX-SECONDS  The same as keep.\n"
         "  release                        End the hold, whichever client made it.\n"
         "  heartbeat                      Say whether a hold is active.\n"
         "  status [--json]                The daemon's state; --json: the status record.\n"
         "  help, --help                   This text.\n"
         "  --version                      The program's version.\n"
         "\n"
         "Exit status: 0 done; 1 failure (daemon not reachable, this program refused,\n"
         "connection lost); 2 wrong command or argument; 3 hold refused; 4 the daemon\n"
         "ended the hold while keep ran.\n";
}

// No value and an unknown value are kept apart: a reason not listed here is shown quoted as it
// came, so a new one from the daemon still reaches the user.
std::string releaseInWords(const std::optional<std::string>& lastRelease) {
  if (!lastRelease) return "no reason recorded (no hold yet, or a client released it)";
  const std::string& reason = *lastRelease;
  if (reason == "clientGone") return "its last client disconnected";
  if (reason == "noHeartbeat") return "no heartbeat came for 3 minutes";
  if (reason == "battery") return "on battery, the charge fell to its limit";
  if (reason == "heat") return "the machine became critically hot";
  if (reason == "timeLimit") return "it reached its time limit";
  return "the daemon's reason " + quoted(reason);
}

std::string statusSummary(const PowerHelperStatus& status) {
  std::string lidSleep;
  // The order decides who is named. With sleepDisabled, userDisabled and holding all true, the
  // system's own setting is given as the cause, not the hold. A hold while sleepDisabled is false
  // is pointed out, since lid sleep is then on despite it.
  if (!status.sleepDisabled) {
    lidSleep = status.holding ? "on: the hold does not keep it off (see " ORVALE_PMSET_PATH " -g)" : "on";
  } else if (status.userDisabled) {
    lidSleep = "off, by the system's own setting (left alone by the daemon)";
  } else if (status.holding) {
    lidSleep = "off, by the hold";
  } else {
    lidSleep = "off, by a setting made outside the daemon";
  }
  return std::string("Holding:    ") + (status.holding ? "yes" : "no") + "\n" +
         "Lid sleep:  " + lidSleep + "\n" +
         "Last hold ended: " + releaseInWords(status.lastRelease) + "\n";
}

// On Linux the refusal is compared with one exact text, so any change in the daemon's wording
// makes the advice disappear. On other systems the result is always empty.
std::string refusalAdvice(std::string_view refusal) {
#ifdef __linux__
  if (refusal == "macOS didn't allow it") {
    return "lid sleep could not be turned off. '" ORVALE_PMSET_PATH " -g' shows who handles the lid\n"
           "(LidSwitchHandledBy: a desktop's power manager takes it over) and the\n"
           "lid-switch settings; 'journalctl -u orvale-power-helper' shows the daemon's log.";
  }
#else
  (void)refusal;
#endif
  return "";
}

// ENOENT means there is no socket file and ECONNREFUSED that nothing listens on it; both are
// answered by starting the socket. Other codes, such as ETIMEDOUT, give an empty text.
std::string unreachableAdvice(int code) {
  if (code == EACCES) return "the socket does not let this user connect; it should have mode 0666";
  if (code != ENOENT && code != ECONNREFUSED) return "";
  return "start it with 'systemctl enable --now orvale-power-helper.socket' (as root);\n"
         "without systemd, run 'orvale-power-helper-socket' as root";
}

}  // namespace orvale::cli
