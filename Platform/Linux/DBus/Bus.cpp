/*
 * Opens sd-bus connections with a bounded handshake and closes them without an endless wait.
 * prepare() chooses the address and sets the bus flags, start() takes ownership of the raw bus and
 * starts it, and connect() then drives it through waitUntilReady(). Failures travel as negative
 * errno values up to failure(), which makes the sentence the caller gets beside an empty Bus.
 */
#include "DBus/Bus.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Common/ErrnoText.h"

namespace orvale::dbus {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because the result is unsigned: 3 ms past the deadline the count is -3000, which
// the cast alone would turn into an enormous wait.
std::uint64_t microsecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// Drives the handshake until the bus is ready, at most until `deadline`.
int waitUntilReady(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    // A positive result means progress was made and more may be pending, so process again;
    // sleeping is right only once there is nothing left to do.
    if (r > 0) continue;
    const std::uint64_t left = microsecondsLeft(deadline);
    if (left == 0) return -ETIMEDOUT;
    r = sd_bus_wait(bus, left);
    if (r < 0) return r;
  }
}

// A new, not yet started bus for `endpoint`.
int prepare(const Endpoint& endpoint, sd_bus** out) {
  // From here on `*out` holds a bus even when a later step fails, so the caller must release it on
  // error too.
  int r = sd_bus_new(out);
  if (r < 0) return r;
  switch (endpoint.kind) {
    case BusKind::System: {
      const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
      r = sd_bus_set_address(*out, address != nullptr && address[0] != '\0'
                                       ? address
                                       : "unix:path=/run/dbus/system_bus_socket");
      if (r >= 0) r = sd_bus_set_trusted(*out, 0);
      break;
    }
    case BusKind::User: {
      // As sd_bus_open_user() finds it, set up here so that the one start
      // below is the bounded one.
      const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
      if (address != nullptr && address[0] != '\0') {
        r = sd_bus_set_address(*out, address);
      } else {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
        if (runtime == nullptr || runtime[0] != '/') return -ENOMEDIUM;
        // With XDG_RUNTIME_DIR=/run/user/1000 this gives unix:path=/run/user/1000/bus.
        r = sd_bus_set_address(*out, (std::string("unix:path=") + runtime + "/bus").c_str());
      }
      if (r >= 0) r = sd_bus_set_trusted(*out, 1);
      break;
    }
    case BusKind::Address:
      if (endpoint.address.empty()) return -EINVAL;
      r = sd_bus_set_address(*out, endpoint.address.c_str());
      if (r >= 0) r = sd_bus_set_trusted(*out, 0);
      break;
  }
  // Makes sd-bus send Hello, so that ready also means the bus has answered it. Like the address,
  // this must be set before sd_bus_start().
  if (r >= 0) r = sd_bus_set_bus_client(*out, 1);
  return r;
}

}  // namespace

std::string Error::text(int code) const {
  if (error_.message != nullptr && error_.message[0] != '\0') return error_.message;
  if (error_.name != nullptr) return error_.name;
  return errnoText(code);
}

// Without the self check, close() would drop the very connection being moved.
Bus& Bus::operator=(Bus&& other) noexcept {
  if (this != &other) {
    close();
    bus_ = other.release();
  }
  return *this;
}

sd_bus* Bus::release() { return std::exchange(bus_, nullptr); }

// sd_bus_close_unref() returns null, which empties the owner and makes a second call do nothing.
void Bus::close() {
  // sd_bus_flush_close_unref() would wait without bound for a peer that
  // does not read, and for a handshake that never ends.
  if (bus_ != nullptr) bus_ = sd_bus_close_unref(bus_);
}

void Bus::closeAfterFlush(std::chrono::milliseconds bound) {
  if (bus_ == nullptr) return;
  const auto deadline = Clock::now() + bound;
  // Only a ready bus has anything of ours queued to write; POLLOUT in its
  // events means the write queue is not empty.
  while (sd_bus_is_ready(bus_) > 0 && (sd_bus_get_events(bus_) & POLLOUT) != 0) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const std::uint64_t left = microsecondsLeft(deadline);
    // Out of time or a failed wait: whatever is still queued is dropped by the close below.
    if (left == 0 || sd_bus_wait(bus_, left) < 0) break;
  }
  close();
}

std::string Endpoint::describe() const {
  switch (kind) {
    case BusKind::System:
      return "the system bus";
    case BusKind::User:
      return "the user's bus";
    case BusKind::Address:
      break;
  }
  return "the bus at " + address;
}

namespace {

std::string failure(const Endpoint& endpoint, int r) {
  std::string cause = errnoText(r);
  if (r == -ETIMEDOUT) cause = "no answer within the time-out";
  if (r == -ENOMEDIUM) cause = "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
  return "couldn't connect to " + endpoint.describe() + ": " + cause;
}

}  // namespace

Bus start(const Endpoint& endpoint, std::chrono::microseconds timeout, std::string& error) {
  sd_bus* raw = nullptr;
  int r = prepare(endpoint, &raw);
  // Adopted before `r` is looked at, so a bus that prepare() created and then failed to set up is
  // released on return.
  Bus bus(raw);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeout.count()));
  if (r >= 0) r = sd_bus_start(bus.get());
  if (r >= 0) return bus;
  error = failure(endpoint, r);
  return Bus();
}

Bus connect(const Endpoint& endpoint, std::chrono::microseconds timeout, std::string& error) {
  // Taken before start(), so the time spent there counts against the same timeout.
  const auto deadline = Clock::now() + timeout;
  Bus bus = start(endpoint, timeout, error);
  if (!bus) return bus;
  const int r = waitUntilReady(bus.get(), deadline);
  if (r >= 0) return bus;
  error = failure(endpoint, r);
  // `bus` is destroyed on this return, which closes the unfinished connection.
  return Bus();
}

}  // namespace orvale::dbus
