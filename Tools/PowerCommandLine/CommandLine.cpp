/*
 * Turns the arguments of orvale-power into an Invocation or a usage error, and the daemon's
 * answers into text or JSON. parseArguments picks the command and hands keep and hold to
 * parseHold, which passes the option form on to parseKeepOptions; the check functions return a
 * message, or none when the value is good. The other functions word values the caller has already
 * fetched: nothing here opens a connection or prints, and no state is kept between calls. Texts of
 * other lock holders are escaped on the way out, by holderInWords for the summary and by
 * withoutRawControls for JSON.
 */
#include "CommandLine.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Common/Text.h"
#include "orvale_config.h"

namespace orvale::cli {

namespace {

std::string inQuotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// from_chars must consume the whole text, so "20%" and "+20" fail, and a number too large for 64
// bits fails through ec. Look at the result before using out: "20x" stores 20 and still returns
// false.
bool parseInteger(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The fixed format takes "90.5" but no exponent: in "1e3" reading stops at the e and the end check
// rejects it. from_chars also accepts "inf" and "nan", hence isfinite.
bool parseSeconds(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out,
                                   std::chars_format::fixed);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() &&
         std::isfinite(out);
}

// Returns the usage message, or none when out holds a floor from 5 to 90, both ends included. The
// message spells the limits out, so they have to change together with kLowestFloor and
// kHighestFloor.
std::optional<std::string> checkFloor(const std::string& floor, std::int64_t& out) {
  if (!parseInteger(floor, out) || out < kLowestFloor || out > kHighestFloor) {
    return "FLOOR must be a whole percentage from 5 to 90, not " + inQuotes(floor);
  }
  return std::nullopt;
}

// Fractions are allowed: 60.5 passes and 59.9 is refused. This message repeats its limits as text
// too.
std::optional<std::string> checkSeconds(const std::string& seconds, double& out) {
  if (!parseSeconds(seconds, out) || out < kShortestHold || out > kLongestHold) {
    return "MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not " +
           inQuotes(seconds);
  }
  return std::nullopt;
}

// The length counts bytes, not characters: 1501 two-byte letters make 3002 bytes and are refused,
// while exactly 3000 bytes pass.
std::optional<std::string> checkReason(const std::string& reason) {
  if (reason.empty()) return std::string("REASON is empty; say why the machine stays awake");
  if (!isValidUtf8(reason)) return std::string("REASON is not valid UTF-8 text");
  if (reason.size() > kLongestReason) {
    return "REASON is too long: " + std::to_string(reason.size()) + " bytes, at most " +
           std::to_string(kLongestReason);
  }
  return std::nullopt;
}

// keep [--reason TEXT] [--floor N] [--max SECONDS] [-- COMMAND [ARG...]]
std::variant<Invocation, std::string> parseKeepOptions(const std::vector<std::string>& arguments) {
  const std::string& command = arguments[0];
  Invocation invocation;
  invocation.command = Invocation::keep;
  // Set before the loop, so an absent option leaves its default standing. A repeated option
  // overwrites the earlier value: `--floor 20 --floor 30` gives 30.
  invocation.batteryFloor = kDefaultFloor;
  invocation.maxSeconds = kDefaultMaxSeconds;
  bool haveReason = false;
  size_t i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // What follows the separator belongs to COMMAND and is not examined, so `keep -- ls --help`
    // runs ls with --help.
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--help" || option == "-h") return Invocation{};
    if (option != "--reason" && option != "--floor" && option != "--max") {
      return command + ": unknown option " + inQuotes(option) +
             " (options: --reason TEXT, --floor N, --max SECONDS, then -- COMMAND)";
    }
    // Checked before the index moves, or arguments[++i] would read past the end. The value is
    // taken even if it looks like an option: `--reason --floor` makes --floor the reason.
    if (i + 1 == arguments.size()) return command + ": " + option + " needs a value";
    const std::string& value = arguments[++i];
    std::optional<std::string> wrong;
    if (option == "--reason") {
      wrong = checkReason(value);
      invocation.reason = value;
      haveReason = true;
    } else if (option == "--floor") {
      wrong = checkFloor(value, invocation.batteryFloor);
    } else {
      wrong = checkSeconds(value, invocation.maxSeconds);
    }
    if (wrong) return *wrong;
  }
  invocation.run.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  // i is one past the separator here, so `keep --reason film --` is refused instead of becoming a
  // hold with no command.
  if (i > 1 && arguments[i - 1] == "--" && invocation.run.empty()) {
    return command + ": -- must be followed by a COMMAND to run";
  }
  if (!haveReason) {
    if (invocation.run.empty()) return command + ": say why with --reason TEXT";
    // The command line itself says why.
    std::string line;
    for (const auto& word : invocation.run) line += (line.empty() ? "" : " ") + word;
    // A derived reason does not go through checkReason, so encoding and length are settled here. A
    // line that is not UTF-8 gives way to its first word; if that word is not UTF-8 either, or the
    // text exceeds 3000 bytes, the fixed text is used. A valid line that is too long goes straight
    // to the fixed text.
    if (!isValidUtf8(line)) line = invocation.run.front();
    if (line.size() > kLongestReason || !isValidUtf8(line)) line = "a command";
    invocation.reason = line;
  }
  return invocation;
}

// The second word selects the form: one that starts with "--", or is -h, means options; otherwise
// exactly three values must follow. A REASON that begins with "--" therefore has to be given
// through --reason.
std::variant<Invocation, std::string> parseHold(const std::vector<std::string>& arguments) {
  const std::string& command = arguments[0];
  if (arguments.size() > 1 && (arguments[1].rfind("--", 0) == 0 || arguments[1] == "-h")) {
    return parseKeepOptions(arguments);
  }
  if (arguments.size() != 4) {
    return command + " takes REASON FLOOR MAX-SECONDS, e.g. " + command +
           " \"watching a film\" 20 3600, or [--reason TEXT] [--floor N] [--max SECONDS] -- "
           "COMMAND [ARG...]";
  }
  Invocation invocation;
  invocation.command = Invocation::keep;
  invocation.reason = arguments[1];
  if (auto wrong = checkReason(invocation.reason)) return *wrong;
  if (auto wrong = checkFloor(arguments[2], invocation.batteryFloor)) return *wrong;
  if (auto wrong = checkSeconds(arguments[3], invocation.maxSeconds)) return *wrong;
  return invocation;
}

}  // namespace

// A new Invocation stands for help, so the branches that return it untouched ask for the help
// text.
std::variant<Invocation, std::string> parseArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string("no command given");
  const std::string& command = arguments[0];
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
  // Both words come back as Invocation::keep. They look for --help themselves, because there it
  // may follow other options.
  if (command == "keep" || command == "hold") return parseHold(arguments);
  // COMMAND --help prints the help, as help does.
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h") &&
      (command == "release" || command == "heartbeat" || command == "status")) {
    return invocation;
  }
  if (command == "release" || command == "heartbeat") {
    if (arguments.size() != 1) return command + " takes no arguments, not " + inQuotes(arguments[1]);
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
    return "status takes only --json, not " + inQuotes(arguments[1]);
  }
  return "unknown command " + inQuotes(command);
}

// Ranges, defaults and exit statuses are plain text here, not built from the constants in
// CommandLine.h, so a change there has to be repeated here.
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
         "  keep [--reason TEXT] [--floor N] [--max SECONDS] -- COMMAND [ARG...]\n"
         "                                 Hold while COMMAND runs, then leave the hold\n"
         "                                 and end as COMMAND did: with its status, or by\n"
         "                                 the signal that killed it. The reason defaults\n"
         "                                 to the command line, the floor to 20, the time\n"
         "                                 limit to 43200. If the daemon ends the hold\n"
         "                                 first, COMMAND goes on (a line on stderr says\n"
         "                                 why). Signals sent to keep go to COMMAND.\n"
         "  hold ...                       The same as keep.\n"
         "  release                        End the hold for every client.\n"
         "  heartbeat                      Say whether a hold is active.\n"
         "  status [--json]                Who holds, why and until when, and the other\n"
         "                                 programs that handle the lid switch or block\n"
         "                                 sleep; --json: the status record.\n"
         "  help, --help                   This text (also COMMAND --help).\n"
         "  --version                      The program's version.\n"
         "\n"
         "Holding and releasing need the polkit action com.orvale.Orvale.PowerHelper.hold\n"
         "(by default: users of an active local session, and root); with no polkit\n"
         "authority, only root may hold and release.\n"
         "\n"
         "Exit status: 0 done; 1 failure (daemon not reachable, this program refused,\n"
         "connection lost, release not allowed); 2 wrong command or argument;\n"
         "3 hold refused; 4 the daemon ended the hold while keep ran; keep -- COMMAND:\n"
         "COMMAND's status, or the signal that killed it (126 when it could not be\n"
         "run, 127 when it was not found).\n";
}

// A code not listed here is shown in quotes rather than dropped, so a reason new to the daemon
// still reaches the user.
std::string releaseInWords(const std::optional<std::string>& lastRelease) {
  if (!lastRelease) return "no reason recorded (no hold yet, or a client released it)";
  const std::string& reason = *lastRelease;
  if (reason == "clientGone") return "its last client disconnected";
  if (reason == "noHeartbeat") return "no heartbeat came for 3 minutes";
  if (reason == "battery") return "on battery, the charge fell to its limit";
  if (reason == "heat") return "the machine became critically hot";
  if (reason == "timeLimit") return "it reached its time limit";
  return "the daemon's reason " + inQuotes(reason);
}

// Non-finite values are turned away first, because converting NaN or infinity to time_t is
// undefined. floor rounds times before the epoch down: -0.5 becomes -1, where a plain cast would
// give 0.
std::string timeInWords(double secondsSinceEpoch) {
  if (!std::isfinite(secondsSinceEpoch)) return "unknown";
  auto when = static_cast<std::time_t>(std::floor(secondsSinceEpoch));
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "unknown";
  char text[64];
  // A result of 0 means the text did not fit; the array's contents are then unspecified and must
  // not be returned.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "unknown";
  return text;
}

std::string statusSummary(const PowerHelperStatus& status) {
  std::string lidSleep;
  // The order of these tests decides who is named. userDisabled comes before holding, so when the
  // system's own setting is in force during a hold, the setting is named and not the hold.
  if (!status.sleepDisabled) {
    lidSleep = status.holding ? "on: the hold does not keep it off (see " ORVALE_PMSET_PATH " -g)" : "on";
  } else if (status.userDisabled) {
    lidSleep = "off, by the system's own setting (left alone by the daemon)";
  } else if (status.holding) {
    lidSleep = "off, by the hold";
  } else {
    lidSleep = "off, by a setting made outside the daemon";
  }
  std::string text = std::string("Holding:    ") + (status.holding ? "yes" : "no") + "\n";
  if (status.holding) {
    if (status.reason) text += "Why:        " + *status.reason + "\n";
    if (status.heldBy) {
      text += "Held by:    uid " + std::to_string(status.heldBy->uid) + ", pid " +
              std::to_string(status.heldBy->pid) + "\n";
    }
    if (status.since) text += "Since:      " + timeInWords(*status.since) + "\n";
    if (status.until) {
      text += "Until:      " + timeInWords(*status.until) + ", when its time limit ends it\n";
    }
    if (status.batteryFloor) {
      const std::int64_t floor = *status.batteryFloor;
      // Five points below the floor, but no lower than 5: a floor of 20 gives 15, 11 gives 6, and
      // 10 and 8 both give 5. The help text states the same rule, and the two have to agree.
      const std::int64_t end = floor > 5 + 5 ? floor - 5 : 5;
      text += "Battery:    on battery the hold ends at " + std::to_string(end) + " % (floor " +
              std::to_string(floor) + " %)\n";
    }
  }
  if (status.clients) text += "Clients:    " + std::to_string(*status.clients) + " connected\n";
  return text + "Lid sleep:  " + lidSleep + "\n" + "Last hold ended: " +
         releaseInWords(status.lastRelease) + "\n";
}

// For display alone: refusalAdvice compares with the daemon's constants, so give it the original
// refusal and not the words returned here.
std::string refusalInWords(std::string_view refusal) {
#ifdef __linux__
  if (refusal == PowerHelper::notAllowed) return "lid sleep could not be turned off";
#endif
  return std::string(refusal);
}

std::string refusalAdvice(std::string_view refusal) {
  if (refusal == PowerHelper::notAuthorized) {
    return std::string("polkit did not allow this user the action ") + kHoldAction +
           ".\nBy default only users of an active local session, and root, may hold and\n"
           "release. An administrator grants it to a user from any session with\n"
           "'adduser USER orvale-power' (the package's polkit rule allows that group),\n"
           "or with a polkit rule of their own. Without a polkit authority (a container,\n"
           "a minimal system) only root may.";
  }
#ifdef __linux__
  if (refusal == PowerHelper::notAllowed) {
    return "The power helper holds lid sleep off with a lock of systemd-logind; without\n"
           "logind (a container, a system without systemd) there is nothing to hold it\n"
           "with. 'journalctl -u orvale-power-helper' shows the daemon's reason, and\n"
           "'" ORVALE_PMSET_PATH " -g' what it sees of logind.";
  }
#endif
  return "";
}

std::string releaseRefusedAdvice() {
  return std::string("the hold goes on: this user may not end it (polkit action ") + kHoldAction +
         "; without a polkit authority only root may)";
}

std::string releaseNotAllowedAdvice() {
  return std::string("release not allowed: this user may not end a hold (polkit action ") +
         kHoldAction + "; without a polkit authority only root may); no hold was active";
}

namespace {

// Other programs chose who and why, so both are escaped before they can reach a terminal. An empty
// why drops the colon as well.
std::string holderInWords(const OtherHolder& holder) {
  std::string text = escapeControls(holder.who) + " (uid " + std::to_string(holder.uid) +
                     ", pid " + std::to_string(holder.pid) + ")";
  if (!holder.why.empty()) text += ": " + escapeControls(holder.why);
  return text;
}

// The texts go in unescaped because statusJson treats the whole document afterwards; escaping here
// would change what a reader decodes. Starting from array() makes an empty list come out as [] and
// not null.
nlohmann::ordered_json holdersJson(const std::vector<OtherHolder>& holders) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& holder : holders) {
    list.push_back(
        {{"who", holder.who}, {"why", holder.why}, {"uid", holder.uid}, {"pid", holder.pid}});
  }
  return list;
}

// `json` (valid UTF-8, as dump() writes it) with every character that
// escapeControls() escapes written as \uXXXX. Those outside ASCII can only
// stand inside strings, where the escape means the same character; the C0
// ones are escaped by dump() already.
std::string withoutRawControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  forEachCodePoint(json, [&](const CodePoint& c) {
    const std::string_view piece(json.data() + c.offset, c.length);
    // ASCII below DEL passes without a lookup. That covers the quotes, braces and backslashes of
    // the JSON itself, which must stay as they are.
    if (c.value < 0x7F || escapeControls(piece) == piece) {
      out += piece;
      return true;
    }
    // Writes four digits, highest first: for 0x202E the shifts 12, 8, 4 and 0 pick 2, 0, 2 and E.
    const auto unit = [&](std::uint32_t value) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    };
    const auto value = static_cast<std::uint32_t>(c.value);
    // Four digits reach no further than U+FFFF, so a higher value becomes a surrogate pair. For
    // U+E0001 the rest after subtracting 0x10000 is 0xD0001; its upper bits give 0xDB40 and its
    // low ten bits 0xDC01.
    if (value <= 0xFFFF) {
      unit(value);
    } else {
      unit(0xD800 + ((value - 0x10000) >> 10));
      unit(0xDC00 + ((value - 0x10000) & 0x3FF));
    }
    return true;
  });
  return out;
}

}  // namespace

// The labels are padded to the width statusSummary uses, so the lines of both align.
std::string othersSummary(const OtherHolders& others) {
  std::string text;
  for (const auto& holder : others.lidSwitch) text += "Lid switch: handled by " + holderInWords(holder) + "\n";
  for (const auto& holder : others.sleep) text += "Sleep:      blocked by " + holderInWords(holder) + "\n";
  return text;
}

// In the dump, -1 keeps the result on one line and false leaves non-ASCII letters readable;
// withoutRawControls then escapes those that must not stay raw.
std::optional<std::string> statusJson(std::string_view record,
                                      const std::optional<OtherHolders>& others,
                                      std::string& error) {
  // With exceptions off, malformed input yields a discarded value. Valid JSON that is no object,
  // such as [1], is refused too, because setting a key by name on an array throws.
  auto object = nlohmann::ordered_json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // With others at none the keys are left out, which a reader can tell apart from empty arrays:
  // not known, as against nobody.
  if (others) {
    object["lidSwitchHandledBy"] = holdersJson(others->lidSwitch);
    object["sleepBlockedBy"] = holdersJson(others->sleep);
  }
  // Bytes that are not UTF-8 (none come from a D-Bus string) become U+FFFD.
  return withoutRawControls(
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

AfterLoss::Daemon howTheDaemonWent(std::optional<bool> markerDuringHold,
                                   std::optional<bool> markerNow) {
  // Comparing the optional with true catches both none and false. So (true, false) gives stopped,
  // (true, true) gives crashed, and (false, true) or (true, none) gives unknown.
  if (markerDuringHold != true || !markerNow) return AfterLoss::Daemon::unknown;
  return *markerNow ? AfterLoss::Daemon::crashed : AfterLoss::Daemon::stopped;
}

// Joins two independent halves; the first ends in "; " so that the second can follow. The unknown
// lid state leaves its switch for the last return, where the caller's unreadable text is used.
std::string lossInWords(const AfterLoss& loss) {
  std::string text;
  switch (loss.daemon) {
    case AfterLoss::Daemon::stopped:
      text = "the hold has ended: the power helper was stopped; ";
      break;
    case AfterLoss::Daemon::crashed:
      text = "the power helper stopped unexpectedly; ";
      break;
    case AfterLoss::Daemon::unknown:
      text = "the connection to the power helper was lost; ";
      break;
  }
  switch (loss.lidSleep) {
    case AfterLoss::LidSleep::backOn:
      return text + "lid sleep is back on";
    case AfterLoss::LidSleep::offBySetting:
      return text + "lid sleep stays off by the system's own setting";
    case AfterLoss::LidSleep::stillOff:
      return text + "lid sleep is still off: see `orvale-power status`";
    case AfterLoss::LidSleep::unknown:
      break;
  }
  return text + "whether lid sleep is back on could not be read (" + loss.unreadable + ")";
}

// EACCES means permissions keep the user out, ENOENT that there is no socket file, ECONNREFUSED
// that nobody listens on it. The last two share one remedy, starting the socket; other codes get
// an empty text.
std::string unreachableAdvice(int code) {
  if (code == EACCES) return "the socket does not let this user connect; it should have mode 0666";
  if (code != ENOENT && code != ECONNREFUSED) return "";
  return "start it with 'systemctl enable --now orvale-power-helper.socket' (as root);\n"
         "without systemd, run 'orvale-power-helper-socket' as root";
}

}  // namespace orvale::cli
