#include "Logind.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace orvale::powertool {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kSystemdService = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

// Owns an sd_bus_error and frees it on every path.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }

  // logind's or the bus's own message, else the errno text of `code`.
  std::string text(int code) const {
    if (error_.message != nullptr && error_.message[0] != '\0') return error_.message;
    if (error_.name != nullptr) return error_.name;
    return std::strerror(-code);  // NOLINT(concurrency-mt-unsafe): one thread
  }

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without its C compound literal
};

// Owns a message reference.
class Message {
 public:
  Message() = default;
  ~Message() { sd_bus_message_unref(message_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  sd_bus_message** out() { return &message_; }
  sd_bus_message* get() { return message_; }

 private:
  sd_bus_message* message_ = nullptr;
};

}  // namespace

struct SdBusLogind::Bus {
  // Every call waits for its reply, so nothing is left to flush; a flush
  // would wait out a bus that never finished its handshake.
  ~Bus() { sd_bus_close_unref(bus); }
  sd_bus* bus = nullptr;
};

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
      timeoutMicroseconds_(static_cast<std::uint64_t>(timeoutSeconds * 1e6)) {}

SdBusLogind::~SdBusLogind() = default;

namespace {

// sd-bus waits up to 90 s for a bus that accepts the connection and never
// finishes the handshake; this bounds that wait by the call timeout.
int waitUntilReady(sd_bus* bus, std::uint64_t timeoutMicroseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutMicroseconds);
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -ETIMEDOUT;
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left));
    if (r < 0) return r;
  }
}

}  // namespace

SdBusLogind::Bus* SdBusLogind::bus(std::string& error) {
  if (bus_) return bus_.get();
  if (address_.empty()) {
    error = "no system bus";
    return nullptr;
  }
  auto bus = std::make_unique<Bus>();
  int r = sd_bus_new(&bus->bus);
  if (r >= 0) r = sd_bus_set_address(bus->bus, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus->bus, 1);
  if (r >= 0) r = sd_bus_set_trusted(bus->bus, 0);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus->bus, timeoutMicroseconds_);
  if (r >= 0) r = sd_bus_start(bus->bus);
  if (r >= 0) r = waitUntilReady(bus->bus, timeoutMicroseconds_);
  if (r < 0) {
    error = "couldn't connect to the system bus at " + address_ + ": " + std::strerror(-r);  // NOLINT(concurrency-mt-unsafe)
    return nullptr;
  }
  bus_ = std::move(bus);
  return bus_.get();
}

std::optional<LidSwitchSettings> SdBusLogind::lidSwitchSettings() {
  std::string error;
  Bus* connection = bus(error);
  if (connection == nullptr) return std::nullopt;
  const char* names[] = {"HandleLidSwitch", "HandleLidSwitchExternalPower", "HandleLidSwitchDocked"};
  std::string values[3];
  for (int i = 0; i < 3; ++i) {
    BusError busError;
    char* value = nullptr;
    int r = sd_bus_get_property_string(connection->bus, kLogindService, kLogindPath,
                                       kLogindManager, names[i], busError.get(), &value);
    if (r < 0) return std::nullopt;
    values[i] = value;
    ::free(value);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus allocates it
  }
  return LidSwitchSettings{values[0], values[1], values[2]};
}

std::optional<std::vector<Inhibitor>> SdBusLogind::inhibitors(std::string& error) {
  Bus* connection = bus(error);
  if (connection == nullptr) return std::nullopt;
  BusError busError;
  Message reply;
  int r = sd_bus_call_method(connection->bus, kLogindService, kLogindPath, kLogindManager,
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

bool SdBusLogind::reloadConfiguration(std::string& error) {
  Bus* connection = bus(error);
  if (connection == nullptr) return false;
  BusError busError;
  Message reply;
  int r = sd_bus_call_method(connection->bus, kSystemdService, kSystemdPath, kSystemdManager,
                             "KillUnit", busError.get(), reply.out(), "ssi",
                             "systemd-logind.service", "main", SIGHUP);
  if (r >= 0) return true;
  error = busError.text(r);
  return false;
}

bool SdBusLogind::suspend(std::string& error) {
  Bus* connection = bus(error);
  if (connection == nullptr) return false;
  BusError busError;
  Message reply;
  int r = sd_bus_call_method(connection->bus, kLogindService, kLogindPath, kLogindManager,
                             "Suspend", busError.get(), reply.out(), "b", 0);
  if (r >= 0) return true;
  error = busError.text(r);
  return false;
}

}  // namespace orvale::powertool
