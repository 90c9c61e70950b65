#include "Logind.h"

#include <csignal>
#include <cstdlib>

namespace orvale::powertool {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kSystemdService = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

using dbus::Error;
using dbus::Message;

}  // namespace

std::vector<Inhibitor> lidSwitchBlockers(const std::vector<Inhibitor>& all) {
  std::vector<Inhibitor> blockers;
  for (const auto& inhibitor : all) {
    if (inhibitor.mode != "block") continue;
    std::string_view what = inhibitor.what;
    while (!what.empty()) {
      auto colon = what.find(':');
      std::string_view kind = what.substr(0, colon);
      if (kind == "handle-lid-switch") {
        blockers.push_back(inhibitor);
        break;
      }
      what = colon == std::string_view::npos ? std::string_view() : what.substr(colon + 1);
    }
  }
  return blockers;
}

SdBusLogind::SdBusLogind(std::string address, double timeoutSeconds)
    : address_(std::move(address)),
      timeout_(static_cast<std::int64_t>(timeoutSeconds * 1e6)) {}

SdBusLogind::~SdBusLogind() = default;

sd_bus* SdBusLogind::bus(std::string& error) {
  if (bus_) return bus_.get();
  if (address_.empty()) {
    error = "no system bus";
    return nullptr;
  }
  bus_ = dbus::connect({dbus::BusKind::Address, address_}, timeout_, error);
  return bus_.get();
}

std::optional<LidSwitchSettings> SdBusLogind::lidSwitchSettings() {
  std::string error;
  sd_bus* connection = bus(error);
  if (connection == nullptr) return std::nullopt;
  const char* names[] = {"HandleLidSwitch", "HandleLidSwitchExternalPower", "HandleLidSwitchDocked"};
  std::string values[3];
  for (int i = 0; i < 3; ++i) {
    Error busError;
    char* value = nullptr;
    int r = sd_bus_get_property_string(connection, kLogindService, kLogindPath,
                                       kLogindManager, names[i], busError.get(), &value);
    if (r < 0) return std::nullopt;
    values[i] = value;
    ::free(value);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus allocates it
  }
  return LidSwitchSettings{values[0], values[1], values[2]};
}

std::optional<std::vector<Inhibitor>> SdBusLogind::inhibitors(std::string& error) {
  sd_bus* connection = bus(error);
  if (connection == nullptr) return std::nullopt;
  Error busError;
  Message reply;
  int r = sd_bus_call_method(connection, kLogindService, kLogindPath, kLogindManager,
                             "ListInhibitors", busError.get(), reply.out(), "");
  if (r < 0) {
    error = "couldn't list systemd-logind's inhibitors: " + busError.text(r);
    return std::nullopt;
  }
  std::vector<Inhibitor> list;
  r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)");
  while (r > 0) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    Inhibitor entry;
    r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &entry.uid,
                            &entry.pid);
    if (r <= 0) break;
    entry.what = what;
    entry.who = who;
    entry.why = why;
    entry.mode = mode;
    list.push_back(std::move(entry));
  }
  if (r < 0) {
    error = "systemd-logind's inhibitor list is malformed: " + busError.text(r);
    return std::nullopt;
  }
  return list;
}

// One method call whose reply carries nothing we read. False with the
// peer's or the bus's reason in `error`.
template <typename... Arguments>
bool SdBusLogind::call(const char* service, const char* path, const char* interface,
                       const char* member, std::string& error, const char* types,
                       Arguments... arguments) {
  sd_bus* connection = bus(error);
  if (connection == nullptr) return false;
  Error busError;
  Message reply;
  const int r = sd_bus_call_method(connection, service, path, interface, member, busError.get(),
                                   reply.out(), types, arguments...);
  if (r >= 0) return true;
  error = busError.text(r);
  return false;
}

bool SdBusLogind::reloadConfiguration(std::string& error) {
  return call(kSystemdService, kSystemdPath, kSystemdManager, "KillUnit", error, "ssi",
              "systemd-logind.service", "main", SIGHUP);
}

bool SdBusLogind::suspend(std::string& error) {
  return call(kLogindService, kLogindPath, kLogindManager, "Suspend", error, "b", 0);
}

}  // namespace orvale::powertool
