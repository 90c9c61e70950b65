// What orvale-power reads of the system besides the daemon: logind's other
// lock holders and lid sleep, the daemon's marker, and polkit's answer about
// this process. Each reads only the bus or the path this build of the
// client was given; an empty one reads nothing. None of them throws.
#pragma once

#include <optional>
#include <string>

#include "CommandLine.h"

namespace orvale::client {

// The other programs' block locks on the lid switch and on sleep, as
// logind lists them (the power helper's own are left out); none when
// logind cannot be read.
std::optional<cli::OtherHolders> readOtherHolders(const std::string& systemBus);

// Lid sleep as logind has it after the power helper has gone: read once no
// lock of a power helper that has ended is listed any more (logind drops it
// as it notices the end; at most 1 s is waited for that). None, with
// `error` set, when logind cannot be read.
std::optional<cli::AfterLoss::LidSleep> readLidSleepAfterLoss(const std::string& systemBus,
                                                             std::string& error);

// Whether the daemon's marker exists; none when `path` is empty or cannot
// be looked at.
std::optional<bool> markerExists(const std::string& path);

// Whether this process may release, asked as the daemon asks: root always
// may; anyone else only when the polkit authority on `systemBus` allows the
// hold action for this process (no interaction), and nobody but root when
// there is no bus or no authority on it. Unknown, with `error` set, when
// no bus was given or the authority could not answer.
enum class ReleaseRight { allowed, refused, unknown };
ReleaseRight mayRelease(const std::string& systemBus, std::string& error);

}  // namespace orvale::client
