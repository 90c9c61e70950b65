/*
 * Answers questions about lid sleep and the right to release from logind, the file system and
 * polkit, without asking the daemon. Each public function opens its own bus connection when it
 * needs one and keeps nothing afterwards, so they can be called in any order. An answer that could
 * not be had comes back as none or unknown, apart from a definite no. After a lost hold, the
 * reading first waits for logind to drop the locks of ended helpers.
 */
#include "SystemReadings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "DBus/Bus.h"
#include "LidSleep.h"
#include "Logind.h"
#include "Signing/Admission.h"

namespace orvale::client {

namespace {

using powertool::Inhibitor;

// Each call to logind or polkit; `status` and a lost hold wait on them.
constexpr std::chrono::seconds kCallTimeout{3};

cli::OtherHolder holder(const Inhibitor& lock) {
  return {lock.who, lock.why, lock.uid, lock.pid};
}

// Whether process `pid` still runs (a zombie has ended).
bool running(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces and ')', so the last ')' is
  // the one that ends it. The state letter is two places on: in `42 (a) b) S 1` the last ')' is at
  // 8 and the state 'S' at 10.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Whether logind still lists a power helper lock whose holder has ended.
bool listsAnEndedHelper(powertool::Logind& logind) {
  std::string ignored;
  const auto all = logind.inhibitors(ignored);
  if (!all) return false;
  return std::any_of(all->begin(), all->end(), [](const Inhibitor& lock) {
    return powertool::isPowerHelperLock(lock) && !running(lock.pid);
  });
}

// No polkit on the bus counts as a refusal; other errors leave the right unknown. `name` may be
// null when a step failed without an error from the bus.
bool meansNoAuthority(const char* name) {
  return name != nullptr && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                             std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0);
}

// This process's start time, as polkit reads it; 0 when unknown.
std::uint64_t ownStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  return statStartTime(line).value_or(0);
}

}  // namespace

std::optional<cli::OtherHolders> readOtherHolders(const std::string& systemBus) {
  if (systemBus.empty()) return std::nullopt;
  powertool::SdBusLogind logind(systemBus, kCallTimeout);
  const auto state = powertool::readLidSleep(logind, std::nullopt, false);
  // One list without the other gives none, so a failed reading does not pass for an empty list.
  if (!state.lidSwitchHandledBy || !state.sleepBlockedBy) return std::nullopt;
  cli::OtherHolders others;
  for (const auto& lock : *state.lidSwitchHandledBy) others.lidSwitch.push_back(holder(lock));
  for (const auto& lock : *state.sleepBlockedBy) others.sleep.push_back(holder(lock));
  return others;
}

std::optional<cli::AfterLoss::LidSleep> readLidSleepAfterLoss(const std::string& systemBus,
                                                             std::string& error) {
  if (systemBus.empty()) {
    error = "no system bus";
    return std::nullopt;
  }
  powertool::SdBusLogind logind(systemBus, kCallTimeout);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Read too early, a dead helper's lock could make lid sleep look still off. After the limit the
  // reading goes on with whatever is listed.
  while (listsAnEndedHelper(logind) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto state = powertool::readLidSleep(logind, std::nullopt, false);
  if (!state.settings) {
    error = "systemd-logind: " + state.error;
    return std::nullopt;
  }
  if (!state.lidSwitchHandledBy) {
    error = "systemd-logind's locks: " + state.listError;
    return std::nullopt;
  }
  // A helper's lock is looked at first, so with both a lock and a setting the answer is
  // `stillOff`.
  if (state.heldByHelper) return cli::AfterLoss::LidSleep::stillOff;
  if (powertool::sleepDisabled(state)) return cli::AfterLoss::LidSleep::offBySetting;
  return cli::AfterLoss::LidSleep::backOn;
}

std::optional<bool> markerExists(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat status {};
  // lstat looks at the link itself, so a dangling symlink counts as there. Only ENOENT is a
  // definite no; EACCES, for one, gives none.
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return std::nullopt;
}

ReleaseRight mayRelease(const std::string& systemBus, std::string& error) {
  if (::geteuid() == 0) return ReleaseRight::allowed;
  if (systemBus.empty()) {
    error = "no system bus was given to this program";
    return ReleaseRight::unknown;
  }
  // Pids are reused; pid and start time together name one process, so polkit is not asked without
  // both.
  const std::uint64_t startTime = ownStartTime();
  if (startTime == 0) {
    error = "this process's start time is unknown";
    return ReleaseRight::unknown;
  }
  dbus::Bus bus = dbus::connect({dbus::BusKind::Address, systemBus}, kCallTimeout, error);
  // The daemon's rule: no system bus, no authority, only root.
  if (!bus) return ReleaseRight::refused;
  dbus::Message call;
  // Each later step runs only while r >= 0, so the first failure skips the rest and reaches the
  // one check after the call.
  int r = sd_bus_message_new_method_call(bus.get(), call.out(), "org.freedesktop.PolicyKit1",
                                         "/org/freedesktop/PolicyKit1/Authority",
                                         "org.freedesktop.PolicyKit1.Authority",
                                         "CheckAuthorization");
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", "unix-process");
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
  if (r >= 0) {
    // The append is variadic: each argument must have the width its type letter names, hence the
    // casts to 32 bits for `u` and `i`.
    r = sd_bus_message_append(call.get(), "{sv}", "pid", "u",
                              static_cast<std::uint32_t>(::getpid()));
  }
  if (r >= 0) r = sd_bus_message_append(call.get(), "{sv}", "start-time", "t", startTime);
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "{sv}", "uid", "i",
                              static_cast<std::int32_t>(::geteuid()));
  }
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", cli::kHoldAction);
  if (r >= 0) r = sd_bus_message_append(call.get(), "a{ss}", 0);
  // Flags of 0 leave out user interaction, so polkit answers without prompting anyone.
  if (r >= 0) r = sd_bus_message_append(call.get(), "us", 0u, "");
  dbus::Error busError;
  dbus::Message reply;
  const auto timeout =
      static_cast<std::uint64_t>(std::chrono::microseconds(kCallTimeout).count());
  if (r >= 0) r = sd_bus_call(bus.get(), call.get(), timeout, busError.get(), reply.out());
  if (r < 0) {
    if (meansNoAuthority(busError.get()->name)) return ReleaseRight::refused;
    error = "polkit: " + busError.text(r);
    return ReleaseRight::unknown;
  }
  // sd-bus writes a `b` as an int; a bool here would be overrun.
  int authorized = 0;
  int challenge = 0;
  r = sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply.get(), "bb", &authorized, &challenge);
  if (r < 0) {
    error = "polkit's answer does not read";
    return ReleaseRight::unknown;
  }
  // A challenge asks for interaction, which the daemon never allows.
  return authorized != 0 ? ReleaseRight::allowed : ReleaseRight::refused;
}

}  // namespace orvale::client
