// Lid sleep on Linux: off while the power helper holds logind block locks
// on "sleep" and "handle-lid-switch". logind honours them whatever its
// settings say and whoever else handles the lid, drops them the instant
// their holder dies, and lists them (systemd-inhibit --list). Nothing is
// written to logind's configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Logind.h"
#include "PowerHelper/Ports.h"

namespace orvale::powertool {

// The power helper's locks as logind lists them.
inline constexpr const char* kLockWhat = "sleep:handle-lid-switch";
inline constexpr const char* kLockWho = "Orvale power helper";

// What `-g` reads.
struct LidSleepState {
  // What logind uses; none when no logind answers (`error` says why).
  std::optional<LidSwitchSettings> settings;
  std::string error;
  // Whether the power helper's own locks are held (and listed by logind).
  bool heldByHelper = false;
  // Other programs' block locks on the lid switch and on sleep; none when
  // logind's list could not be read (`listError` says why).
  std::optional<std::vector<Inhibitor>> lidSwitchHandledBy;
  std::optional<std::vector<Inhibitor>> sleepBlockedBy;
  std::string listError;
};

// Whether `inhibitor` is a power helper lock: block mode on both kinds,
// taken by root under the power helper's name.
bool isPowerHelperLock(const Inhibitor& inhibitor);

// Reads the state. `ownPid`: the process whose locks are the helper's own
// (the daemon's pid); none to take any power helper lock as the helper's
// (a tool that only reads). Locks of `ownPid` never count as other
// programs'.
LidSleepState readLidSleep(Logind& logind, std::optional<std::uint32_t> ownPid, bool ownLockOpen);

// Lid sleep is off when the helper's locks are held, or when a setting made
// outside the helper ignores the lid in all three states and no other
// program handles the lid switch (it could suspend on lid close).
bool sleepDisabled(const LidSleepState& state);

// The `-g` listing: "SleepDisabled" and "HeldByPowerHelper" (1 or 0) first,
// then logind's three settings, then one "LidSwitchHandledBy" line per other
// holder of the lid switch (or naming systemd-logind itself) and one
// "SleepBlockedBy" line per other block lock on sleep. Other programs' text
// is escaped: no control, bidi or zero-width character reaches a terminal.
std::string lidSleepListing(const LidSleepState& state);

// One holder as the listing and the log name it: "who (uid U, pid P): why".
std::string describe(const Inhibitor& holder);

// The other programs whose block locks keep a polite suspend from
// happening: every block lock on sleep but `ownPid`'s. logind itself does
// not count locks of the caller's uid, so root must read them itself.
std::vector<Inhibitor> sleepBlockers(const std::vector<Inhibitor>& all, std::uint32_t ownPid);

// Suspends now unless another program (not `ownPid`) holds a block lock on
// sleep: each one is logged at info ("Not sleeping: ... blocks sleep") and
// nothing else happens. Otherwise asks logind with its root check of other
// users' locks; a refusal or failure is logged at error. True when logind
// took the request.
bool suspendPolitely(Logind& logind, std::uint32_t ownPid, Log& log);

// The daemon's PowerTool port in-process: the four argument lists of pmset
// over logind, on the daemon's main thread.
//   -g                  the listing above
//   -a disablesleep 1   takes the locks (kept until 0, or the process ends)
//   -a disablesleep 0   closes them
//   sleepnow            suspends unless another program's block lock on
//                       sleep is held (each one logged), with logind's root
//                       check of other users' locks
// A failure prints one "pmset: ..." line, which the core logs.
class LogindLidSleep final : public PowerTool {
 public:
  // `logind` and `log` must outlive the object. Locks listed under
  // `ownPid` (by default this process) are its own.
  LogindLidSleep(Logind& logind, Log& log);
  LogindLidSleep(Logind& logind, Log& log, std::uint32_t ownPid);

  std::string run(const std::vector<std::string>& arguments) override;
  void describeHold(const HoldDescription& hold) override;

  // The lock's "why" for a hold: its reason, holder and end time.
  static std::string lockReason(const HoldDescription& hold);

 private:
  std::string disable();

  Logind& logind_;
  Log& log_;
  std::uint32_t pid_;
  UniqueFd lock_;
  std::string why_;
};

}  // namespace orvale::powertool
