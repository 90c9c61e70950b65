// What the power tool asks of a running systemd-logind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DBus/Bus.h"
#include "LogindConfig.h"

namespace orvale::powertool {

// One entry of logind's ListInhibitors.
struct Inhibitor {
  std::string what;  // colon-separated kinds, e.g. "sleep:handle-lid-switch"
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Inhibitor&, const Inhibitor&) = default;
};

// Every call blocks the calling thread for at most the implementation's
// time-out. None of them throws.
class Logind {
 public:
  virtual ~Logind() = default;
  // The lid-switch settings logind is using; none when no logind answers.
  virtual std::optional<LidSwitchSettings> lidSwitchSettings() = 0;
  // logind's inhibitor locks; none, with a reason in `error`, when the list
  // could not be read.
  virtual std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) = 0;
  // Makes logind re-read its configuration files. False with a reason in
  // `error` when the request failed.
  virtual bool reloadConfiguration(std::string& error) = 0;
  // Asks logind to suspend the machine now (not interactive: no
  // authentication prompt). False with a reason when it refused or failed.
  virtual bool suspend(std::string& error) = 0;
};

// The block-mode locks of kind handle-lid-switch: while one is held, logind
// leaves the lid to its holder and does not consult HandleLidSwitch*.
std::vector<Inhibitor> lidSwitchBlockers(const std::vector<Inhibitor>& all);

// Logind over D-Bus (sd-bus) at the bus `address` (a D-Bus address such as
// "unix:path=/run/dbus/system_bus_socket"); an empty address means no bus,
// so no logind answers. Each call is bounded by `timeoutSeconds`. The
// configuration is reloaded by SIGHUP to logind's main process, sent by
// systemd (KillUnit): systemd-logind re-reads logind.conf and its drop-ins on
// SIGHUP, while its unit has no reload command in systemd 252. The bus is
// opened at the first call and kept for the object's life.
class SdBusLogind final : public Logind {
 public:
  SdBusLogind(std::string address, double timeoutSeconds);
  ~SdBusLogind() override;
  SdBusLogind(const SdBusLogind&) = delete;
  SdBusLogind& operator=(const SdBusLogind&) = delete;

  std::optional<LidSwitchSettings> lidSwitchSettings() override;
  std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) override;
  bool reloadConfiguration(std::string& error) override;
  bool suspend(std::string& error) override;

 private:
  // The bus, connected at the first call; null with `error` set when it
  // cannot be.
  sd_bus* bus(std::string& error);
  template <typename... Arguments>
  bool call(const char* service, const char* path, const char* interface, const char* member,
            std::string& error, const char* types, Arguments... arguments);

  std::string address_;
  std::chrono::microseconds timeout_;
  dbus::Bus bus_;
};

}  // namespace orvale::powertool
