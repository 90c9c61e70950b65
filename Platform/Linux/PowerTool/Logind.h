// What the power helper asks of a running systemd-logind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DBus/Bus.h"
#include "LogindConfig.h"
#include "Posix/UniqueFd.h"

namespace orvale::powertool {

// One entry of logind's ListInhibitors, and what Inhibit asks for.
struct Inhibitor {
  std::string what;  // colon-separated kinds, e.g. "sleep:handle-lid-switch"
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Inhibitor&, const Inhibitor&) = default;
};

// Whether `inhibitor` is a block-mode lock whose kinds include `kind`.
bool blocks(const Inhibitor& inhibitor, std::string_view kind);

// logind's SuspendWithFlags flag: root too is refused by other users'
// block locks (logind never counts the caller's own uid's locks).
inline constexpr std::uint64_t kRootCheckInhibitors = 1;

// Every call blocks the calling thread for at most the implementation's
// time-out. None of them throws.
class Logind {
 public:
  virtual ~Logind() = default;
  // The lid-switch settings logind is using; none, with a reason in `error`,
  // when no logind answers.
  virtual std::optional<LidSwitchSettings> lidSwitchSettings(std::string& error) = 0;
  // logind's inhibitor locks; none, with a reason in `error`, when the list
  // could not be read.
  virtual std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) = 0;
  // Takes a lock of `lock.what`, `lock.who`, `lock.why` and `lock.mode` (its
  // uid and pid are the caller's). logind honours it while the returned
  // descriptor, or a copy of it, stays open, and drops it when the last one
  // closes, a crash included. Invalid, with a reason in `error`, on failure.
  virtual UniqueFd inhibit(const Inhibitor& lock, std::string& error) = 0;
  // Asks logind to suspend now, not interactively, with `flags`. False with
  // logind's or the bus's reason when it refused or failed.
  virtual bool suspend(std::uint64_t flags, std::string& error) = 0;
};

// Logind over D-Bus (sd-bus) at the bus `address` (a D-Bus address such as
// "unix:path=/run/dbus/system_bus_socket"); an empty address means no bus,
// so no logind answers. Each call is bounded by `timeout`. The bus is opened
// at the first call and again at the first call after it closed.
// REQUIRES: one thread at a time.
class SdBusLogind final : public Logind {
 public:
  SdBusLogind(std::string address, std::chrono::microseconds timeout);
  SdBusLogind(const SdBusLogind&) = delete;
  SdBusLogind& operator=(const SdBusLogind&) = delete;

  std::optional<LidSwitchSettings> lidSwitchSettings(std::string& error) override;
  std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) override;
  UniqueFd inhibit(const Inhibitor& lock, std::string& error) override;
  bool suspend(std::uint64_t flags, std::string& error) override;

 private:
  // The bus, connected when needed; null with `error` set when it cannot be.
  sd_bus* bus(std::string& error);

  std::string address_;
  std::chrono::microseconds timeout_;
  dbus::Bus bus_;
};

}  // namespace orvale::powertool
