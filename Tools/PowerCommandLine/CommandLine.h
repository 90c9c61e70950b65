// What orvale-power is asked to do and what it tells people: the parsing of
// its arguments and the texts it prints, apart from any connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale::cli {

// Exit statuses of orvale-power.
enum ExitStatus : int {
  kSuccess = 0,
  kFailure = 1,      // not reachable, refused this program, connection lost
  kUsage = 2,        // wrong command or argument
  kHoldRefused = 3,  // the daemon did not begin the hold
  kHoldEnded = 4,    // the daemon ended the hold while `keep` ran
  // keep -- COMMAND, as a shell says it: COMMAND could not be run, or was
  // not found.
  kCommandNotRunnable = 126,
  kCommandNotFound = 127,
};

// Limits a client's hold arguments must keep: the daemon's floor clamp and
// the range of time limits it honours.
inline constexpr std::int64_t kLowestFloor = 5;
inline constexpr std::int64_t kHighestFloor = 90;
inline constexpr double kShortestHold = 60;
inline constexpr double kLongestHold = 43200;
// A reason longer than this does not fit in one message.
inline constexpr std::size_t kLongestReason = 3000;

// What `keep` with options and no REASON FLOOR MAX-SECONDS asks for.
inline constexpr std::int64_t kDefaultFloor = 20;
inline constexpr double kDefaultMaxSeconds = kLongestHold;

// The polkit action that allows hold and release.
inline constexpr const char* kHoldAction = "com.orvale.Orvale.PowerHelper.hold";

struct Invocation {
  enum Command { help, version, keep, release, heartbeat, status };
  Command command = help;
  std::string reason;
  std::int64_t batteryFloor = 0;
  double maxSeconds = 0;
  bool json = false;
  // keep ... -- COMMAND [ARG...]: what runs while the hold lasts; empty
  // holds until interrupted.
  std::vector<std::string> run;
};

// The arguments after the program name. A usage error is one line naming
// the command or argument that is wrong.
std::variant<Invocation, std::string> parseArguments(const std::vector<std::string>& arguments);

// The help text: one line per command with its arguments and their ranges,
// and the exit statuses.
std::string helpText();

// Why a hold ended, for people, from the status record's lastRelease.
std::string releaseInWords(const std::optional<std::string>& lastRelease);

// The `status` summary: holding or not, why, who holds it, since and until
// when (local time), its battery floor, the clients, whether lid sleep is
// off and by whom, how the last hold ended.
std::string statusSummary(const PowerHelperStatus& status);

// A wall-clock time (seconds since the epoch) in local time, e.g.
// "2026-12-17 01:30:00 UTC".
std::string timeInWords(double secondsSinceEpoch);

// The daemon's refusal of a hold, for people. The daemon's texts stay as
// clients match them; here they name what was refused on this system.
std::string refusalInWords(std::string_view refusal);

// What to check when the daemon refused a hold; empty when the refusal
// needs no advice.
std::string refusalAdvice(std::string_view refusal);

// What to tell a user whose release changed nothing: the hold goes on.
std::string releaseRefusedAdvice();

// What to tell a user who may not release, when no hold was active.
std::string releaseNotAllowedAdvice();

// Another program's block lock on the lid switch or on sleep, as logind
// lists it. Its texts are anyone's: they are escaped wherever they are
// shown.
struct OtherHolder {
  std::string who;
  std::string why;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const OtherHolder&, const OtherHolder&) = default;
};

// The other programs that handle the lid switch themselves and that block
// sleep (the power helper's own locks are not among them).
struct OtherHolders {
  std::vector<OtherHolder> lidSwitch;
  std::vector<OtherHolder> sleep;
};

// The lines `status` adds for them: "Lid switch: handled by WHO (uid U,
// pid P): WHY" and "Sleep:      blocked by ...", one per holder; nothing
// when there is none.
std::string othersSummary(const OtherHolders& others);

// `status --json`: the daemon's record with "lidSwitchHandledBy" and
// "sleepBlockedBy" (arrays of {"who","why","uid","pid"}) added when
// `others` could be read. Every character that escapeControls() would
// escape (C0 and C1 controls, DEL, line separators, bidirectional and
// invisible characters) is written as a \u escape, so the text cannot
// reach a terminal raw; the values decode to the same text. None, with
// `error` set, when the record is not a JSON object.
std::optional<std::string> statusJson(std::string_view record,
                                      const std::optional<OtherHolders>& others,
                                      std::string& error);

// What keep can tell once its connection to the daemon was lost.
struct AfterLoss {
  enum class Daemon { stopped, crashed, unknown };
  enum class LidSleep { backOn, offBySetting, stillOff, unknown };
  Daemon daemon = Daemon::unknown;
  LidSleep lidSleep = LidSleep::unknown;
  std::string unreadable;  // lidSleep unknown: why it could not be read
};

// How the daemon went, from its marker (none: not known). A marker that
// was there during the hold and is gone was removed by the daemon's release
// before it exited: it was stopped. One still there was left by a daemon
// that died holding (its next start removes it). Without a marker during
// the hold, nothing tells the two apart.
AfterLoss::Daemon howTheDaemonWent(std::optional<bool> markerDuringHold,
                                   std::optional<bool> markerNow);

// The words: "the hold has ended: the power helper was stopped; lid sleep
// is back on", "the power helper stopped unexpectedly; ...", and the like.
std::string lossInWords(const AfterLoss& loss);

// What to do when the daemon's socket cannot be reached (`code`: the errno
// of connect).
std::string unreachableAdvice(int code);

}  // namespace orvale::cli
