/*
 * Holds lid sleep off with a logind block lock, reports the state as a text listing, and suspends
 * when nobody else objects. LogindLidSleep::run() compares the whole argument list with four
 * accepted forms and passes each on; anything else gets an error line. The lock's descriptor,
 * lock_, is the shared state: disable() fills it, "disablesleep 0" empties it, and "-g" uses its
 * validity to judge whether the helper holds the lock. describeHold() has to come before disable()
 * for the lock to carry that hold's reason, because the text is handed over when the lock is
 * taken.
 */
#include "LidSleep.h"

#include <unistd.h>

#include <cmath>
#include <ctime>

#include "Common/Text.h"

namespace orvale::powertool {

namespace {

using Arguments = std::vector<std::string>;

// An empty externalPower is shown as following HandleLidSwitch, the same fallback
// lidSleepDisabled() applies.
std::string settingsLines(const LidSwitchSettings& settings) {
  return " HandleLidSwitch\t\t" + escapeControls(settings.handleLidSwitch) + "\n" +
         " HandleLidSwitchExternalPower\t" +
         (settings.externalPower.empty() ? std::string("(as HandleLidSwitch)")
                                         : escapeControls(settings.externalPower)) +
         "\n" + " HandleLidSwitchDocked\t" + escapeControls(settings.docked) + "\n";
}

// "2026-12-18 01:30 UTC" in the daemon's time zone; "" when it cannot be
// told.
std::string localTime(double seconds) {
  // Casting NaN, infinity or an out-of-range double to time_t is undefined, so a non-finite end
  // time stops here and lockReason() then leaves out the "until" part.
  if (!std::isfinite(seconds)) return {};
  const auto when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return {};
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &parts);
  return std::string(text, length);
}

}  // namespace

bool isPowerHelperLock(const Inhibitor& inhibitor) {
  return inhibitor.uid == 0 && inhibitor.who == kLockWho && blocks(inhibitor, "sleep") &&
         blocks(inhibitor, "handle-lid-switch");
}

// The two optional lists stay unset on either early return, which lets callers tell "could not be
// read" from "nobody holds a lock" (set but empty).
LidSleepState readLidSleep(Logind& logind, std::optional<std::uint32_t> ownPid, bool ownLockOpen) {
  LidSleepState state;
  state.settings = logind.lidSwitchSettings(state.error);
  if (!state.settings) return state;
  const auto all = logind.inhibitors(state.listError);
  if (!all) return state;
  state.lidSwitchHandledBy.emplace();
  state.sleepBlockedBy.emplace();
  for (const auto& inhibitor : *all) {
    // With a pid, every lock of that process counts as own, whatever its name or kinds; without
    // one, only the helper's signature (root, name, both kinds) decides.
    const bool own = ownPid ? inhibitor.pid == *ownPid : isPowerHelperLock(inhibitor);
    if (own) {
      // For a known pid logind's list is not enough: the caller must also still have its
      // descriptor open. A reader without a pid has no descriptor to check, so ownLockOpen is
      // ignored then.
      if (isPowerHelperLock(inhibitor) && (!ownPid || ownLockOpen)) state.heldByHelper = true;
      continue;
    }
    if (blocks(inhibitor, "handle-lid-switch")) state.lidSwitchHandledBy->push_back(inhibitor);
    if (blocks(inhibitor, "sleep")) state.sleepBlockedBy->push_back(inhibitor);
  }
  return state;
}

bool sleepDisabled(const LidSleepState& state) {
  if (state.heldByHelper) return true;
  // An unread list yields false here: without it, another program handling the lid cannot be ruled
  // out.
  return state.settings && lidSleepDisabled(*state.settings) && state.lidSwitchHandledBy &&
         state.lidSwitchHandledBy->empty();
}

std::string describe(const Inhibitor& holder) {
  std::string text = escapeControls(holder.who) + " (uid " + std::to_string(holder.uid) +
                     ", pid " + std::to_string(holder.pid) + ")";
  if (!holder.why.empty()) text += ": " + escapeControls(holder.why);
  return text;
}

std::string lidSleepListing(const LidSleepState& state) {
  const std::string flags = std::string(" SleepDisabled\t\t") + (sleepDisabled(state) ? "1" : "0") +
                            "\n HeldByPowerHelper\t" + (state.heldByHelper ? "1" : "0") + "\n";
  if (!state.settings) {
    return "Lid sleep: systemd-logind is not running (" + escapeControls(state.error) +
           "); nothing can hold lid sleep off\n" + flags;
  }
  std::string out = "Lid sleep (systemd-logind):\n" + flags + settingsLines(*state.settings);
  if (!state.lidSwitchHandledBy || !state.sleepBlockedBy) {
    return out + " LidSwitchHandledBy\tunknown (" + escapeControls(state.listError) + ")\n";
  }
  if (state.lidSwitchHandledBy->empty()) out += " LidSwitchHandledBy\tsystemd-logind\n";
  for (const auto& holder : *state.lidSwitchHandledBy) {
    out += " LidSwitchHandledBy\t" + describe(holder) + "\n";
  }
  for (const auto& holder : *state.sleepBlockedBy) out += " SleepBlockedBy\t" + describe(holder) + "\n";
  return out;
}

std::vector<Inhibitor> sleepBlockers(const std::vector<Inhibitor>& all, std::uint32_t ownPid) {
  std::vector<Inhibitor> blockers;
  for (const auto& inhibitor : all) {
    if (inhibitor.pid != ownPid && blocks(inhibitor, "sleep")) blockers.push_back(inhibitor);
  }
  return blockers;
}

LogindLidSleep::LogindLidSleep(Logind& logind, Log& log)
    : LogindLidSleep(logind, log, static_cast<std::uint32_t>(::getpid())) {}

LogindLidSleep::LogindLidSleep(Logind& logind, Log& log, std::uint32_t ownPid)
    : logind_(logind), log_(log), pid_(ownPid) {}

// For example, reason "build", uid 1000, pid 42 and an infinite end time give "build (uid 1000,
// pid 42)"; with neither holder nor end time the reason stands alone, without brackets.
std::string LogindLidSleep::lockReason(const HoldDescription& hold) {
  std::string why = hold.reason.empty() ? std::string("a hold") : hold.reason;
  std::string details;
  if (hold.holder) {
    details = "uid " + std::to_string(hold.holder->uid) + ", pid " + std::to_string(hold.holder->pid);
  }
  const std::string until = localTime(hold.until);
  if (!until.empty()) details += (details.empty() ? "until " : ", until ") + until;
  return details.empty() ? why : why + " (" + details + ")";
}

// Only stored here. A lock already held keeps its old text, since disable() returns early while
// lock_ is valid.
void LogindLidSleep::describeHold(const HoldDescription& hold) { why_ = lockReason(hold); }

std::string LogindLidSleep::disable() {
  if (lock_.valid()) return {};
  std::string error;
  lock_ = logind_.inhibit({.what = kLockWhat, .who = kLockWho, .why = why_, .mode = "block"}, error);
  if (lock_.valid()) return {};
  std::string unused;
  // This second request only picks the message: if logind answers it, the lock itself was refused.
  // Its own reason goes to a separate string so that the one from inhibit() is what gets reported.
  if (!logind_.lidSwitchSettings(unused)) {
    return "pmset: systemd-logind is not running (" + error + "): nothing can hold lid sleep off\n";
  }
  return "pmset: couldn't take systemd-logind's lock: " + error + "\n";
}

bool suspendPolitely(Logind& logind, std::uint32_t ownPid, Log& log) {
  std::string error;
  const auto all = logind.inhibitors(error);
  if (!all) {
    log.error("Couldn't suspend: " + escapeControls(error));
    return false;
  }
  const auto blockers = sleepBlockers(*all, ownPid);
  // All blockers are logged before giving up, so the log names each program that has to let go.
  for (const auto& holder : blockers) log.info("Not sleeping: " + describe(holder) + " blocks sleep");
  if (!blockers.empty()) return false;
  if (logind.suspend(kRootCheckInhibitors, error)) return true;
  log.error("Couldn't suspend: " + escapeControls(error));
  return false;
}

std::string LogindLidSleep::run(const Arguments& arguments) {
  if (arguments == Arguments{"-g"}) return lidSleepListing(readLidSleep(logind_, pid_, lock_.valid()));
  if (arguments == Arguments{"-a", "disablesleep", "1"}) return disable();
  if (arguments == Arguments{"-a", "disablesleep", "0"}) {
    // Closing the descriptor is the release; logind gets no separate call.
    lock_.reset();
    return {};
  }
  if (arguments == Arguments{"sleepnow"}) {
    // The result is dropped on purpose of the interface: a refused suspend shows up in the log,
    // while the caller gets an empty answer.
    suspendPolitely(logind_, pid_, log_);
    return {};
  }
  return "pmset: unsupported arguments\n";
}

}  // namespace orvale::powertool
