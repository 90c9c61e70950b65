/*
 * Talks to systemd-logind over sd-bus: reads its lid settings and inhibitor list, takes locks and
 * requests suspends. Each public call first gets the connection from bus(), which reuses the open
 * one or connects again, then makes synchronous calls on logind's manager object. Failures come
 * back as an empty result or false plus a reason in `error`. Replies own the strings and
 * descriptors read from them, so whatever must outlive a call is copied or duplicated before it
 * returns.
 */
#include "Logind.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

namespace orvale::powertool {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

using dbus::Error;
using dbus::Message;

}  // namespace

// Compares whole colon-separated pieces, so "handle-lid" does not match "handle-lid-switch". For
// "sleep:handle-lid-switch" and kind "handle-lid-switch", the first pass compares "sleep", the
// second the remainder; with no colon left, substr takes everything and the loop then ends.
bool blocks(const Inhibitor& inhibitor, std::string_view kind) {
  if (inhibitor.mode != "block") return false;
  std::string_view what = inhibitor.what;
  while (!what.empty()) {
    const auto colon = what.find(':');
    if (what.substr(0, colon) == kind) return true;
    what = colon == std::string_view::npos ? std::string_view() : what.substr(colon + 1);
  }
  return false;
}

SdBusLogind::SdBusLogind(std::string address, std::chrono::microseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

sd_bus* SdBusLogind::bus(std::string& error) {
  // A bus that closed (the bus daemon restarted) is opened again.
  if (bus_ && sd_bus_is_open(bus_.get()) > 0) return bus_.get();
  // The dead connection is dropped before the address check and the reconnect, so a failed attempt
  // leaves no stale bus behind.
  bus_.close();
  if (address_.empty()) {
    error = "no system bus";
    return nullptr;
  }
  bus_ = dbus::connect({dbus::BusKind::Address, address_}, timeout_, error);
  return bus_.get();
}

std::optional<LidSwitchSettings> SdBusLogind::lidSwitchSettings(std::string& error) {
  sd_bus* connection = bus(error);
  if (connection == nullptr) return std::nullopt;
  const char* names[] = {"HandleLidSwitch", "HandleLidSwitchExternalPower", "HandleLidSwitchDocked"};
  std::string values[3];
  // The properties are read one by one and are all or nothing: one failed read discards the values
  // already fetched. The order of `names` must match the member order used in the return below.
  for (int i = 0; i < 3; ++i) {
    Error busError;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(connection, kLogindService, kLogindPath,
                                             kLogindManager, names[i], busError.get(), &value);
    if (r < 0) {
      error = busError.text(r);
      return std::nullopt;
    }
    // Copied before the free, as sd-bus hands over an allocated string that the caller must
    // release.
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
  // Reading returns a positive number for an entry, 0 at the end of the array and a negative error
  // for bad data. The last two both leave the loop, and the check after it tells them apart, so a
  // half-read list is never returned as complete.
  while (r > 0) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    Inhibitor entry;
    r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &entry.uid,
                            &entry.pid);
    if (r <= 0) break;
    // These pointers lead into the reply's memory, which goes away with `reply`; the assignments
    // make the entry's own copies.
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

UniqueFd SdBusLogind::inhibit(const Inhibitor& lock, std::string& error) {
  sd_bus* connection = bus(error);
  if (connection == nullptr) return UniqueFd();
  Error busError;
  Message reply;
  int r = sd_bus_call_method(connection, kLogindService, kLogindPath, kLogindManager, "Inhibit",
                             busError.get(), reply.out(), "ssss", lock.what.c_str(),
                             lock.who.c_str(), lock.why.c_str(), lock.mode.c_str());
  if (r < 0) {
    error = busError.text(r);
    return UniqueFd();
  }
  // "h" yields a descriptor that is only borrowed from the reply and is closed with it. Returning
  // it directly would drop the lock as soon as this function ends.
  int fd = -1;
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) {
    error = "systemd-logind's answer to Inhibit is malformed: " + busError.text(r);
    return UniqueFd();
  }
  // The message owns its descriptor; the lock needs one of its own, kept
  // from every child.
  UniqueFd owned(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!owned.valid()) error = "couldn't keep systemd-logind's lock: " + busError.text(-errno);
  return owned;
}

bool SdBusLogind::suspend(std::uint64_t flags, std::string& error) {
  sd_bus* connection = bus(error);
  if (connection == nullptr) return false;
  Error busError;
  Message reply;
  const int r = sd_bus_call_method(connection, kLogindService, kLogindPath, kLogindManager,
                                   "SuspendWithFlags", busError.get(), reply.out(), "t", flags);
  // Success means that logind accepted the request, not that the machine has already slept and
  // resumed.
  if (r >= 0) return true;
  error = busError.text(r);
  return false;
}

}  // namespace orvale::powertool
