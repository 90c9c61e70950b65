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
};

// Limits a client's hold arguments must keep: the daemon's floor clamp and
// the range of time limits it honours.
inline constexpr std::int64_t kLowestFloor = 5;
inline constexpr std::int64_t kHighestFloor = 90;
inline constexpr double kShortestHold = 60;
inline constexpr double kLongestHold = 43200;
// A reason longer than this does not fit in one message.
inline constexpr std::size_t kLongestReason = 3000;

struct Invocation {
  enum Command { help, version, keep, release, heartbeat, status };
  Command command = help;
  std::string reason;
  std::int64_t batteryFloor = 0;
  double maxSeconds = 0;
  bool json = false;
};

// The arguments after the program name. A usage error is one line naming
// the command or argument that is wrong.
std::variant<Invocation, std::string> parseArguments(const std::vector<std::string>& arguments);

// The help text: one line per command with its arguments and their ranges,
// and the exit statuses.
std::string helpText();

// Why a hold ended, for people, from the status record's lastRelease.
std::string releaseInWords(const std::optional<std::string>& lastRelease);

// The `status` summary: holding or not, whether lid sleep is off and by
// whom, how the last hold ended.
std::string statusSummary(const PowerHelperStatus& status);

// What to check when the daemon refused to turn lid sleep off; empty when
// the refusal needs no advice.
std::string refusalAdvice(std::string_view refusal);

// What to do when the daemon's socket cannot be reached (`code`: the errno
// of connect).
std::string unreachableAdvice(int code);

}  // namespace orvale::cli
