// What the power tool asks of a running systemd-logind.
#pragma once

#include <optional>
#include <string>

#include "LogindConfig.h"

namespace orvale::powertool {

class Logind {
 public:
  virtual ~Logind() = default;
  // The lid-switch settings logind is using; none when no logind answers.
  virtual std::optional<LidSwitchSettings> lidSwitchSettings() = 0;
  // Makes logind re-read its configuration files. False with a reason in
  // `error` when the request failed.
  virtual bool reloadConfiguration(std::string& error) = 0;
  // Asks logind to suspend the machine now (not interactive: no
  // authentication prompt). False with a reason when it refused or failed.
  virtual bool suspend(std::string& error) = 0;
};

// Logind over the D-Bus command-line client busctl at `busctlPath`, on the
// system bus, each call bounded by a 5-second time-out. The configuration is
// reloaded by SIGHUP to logind's main process, sent by systemd (KillUnit):
// systemd-logind re-reads logind.conf and its drop-ins on SIGHUP, while its
// unit has no reload command in systemd 252.
class BusctlLogind final : public Logind {
 public:
  explicit BusctlLogind(std::string busctlPath) : busctl_(std::move(busctlPath)) {}
  std::optional<LidSwitchSettings> lidSwitchSettings() override;
  bool reloadConfiguration(std::string& error) override;
  bool suspend(std::string& error) override;

 private:
  std::string busctl_;
};

// The values of `busctl get-property` for the three lid-switch properties in
// order, each line `s "value"`. None for any other output.
std::optional<LidSwitchSettings> parseLidSwitchProperties(std::string_view output);

}  // namespace orvale::powertool
