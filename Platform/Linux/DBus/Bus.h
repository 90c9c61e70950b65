// The one D-Bus layer: owners for sd-bus's bus, message, slot and error, and
// a connect whose handshake is bounded. Every D-Bus user of the project goes
// through it; sd-bus's own calls take the raw pointers from get().
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>

namespace orvale::dbus {

// Owns an sd_bus_error and frees it on every path.
class Error {
 public:
  Error() = default;
  ~Error() { sd_bus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  sd_bus_error* get() { return &error_; }
  bool isSet() const { return error_.name != nullptr; }
  // The peer's or the bus's message, else its name, else the errno text of
  // `code` (a negative errno, as sd-bus returns).
  std::string text(int code) const;

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without its C compound literal
};

// Owns one reference to an sd-bus object, dropped with `Unref`. out() hands
// sd-bus the place to store a new one (the old one is released first).
template <typename T, T* (*Unref)(T*)>
class Reference {
 public:
  Reference() = default;
  explicit Reference(T* adopted) : object_(adopted) {}
  ~Reference() { Unref(object_); }
  Reference(Reference&& other) noexcept : object_(other.release()) {}
  Reference& operator=(Reference&& other) noexcept {
    if (this != &other) {
      Unref(object_);
      object_ = other.release();
    }
    return *this;
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  T* get() const { return object_; }
  T** out() {
    object_ = Unref(object_);
    return &object_;
  }
  T* release() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_ = nullptr;
};

using Message = Reference<sd_bus_message, sd_bus_message_unref>;
// A match, a filter, an object or a pending call: its callback is
// unregistered when the Slot goes.
using Slot = Reference<sd_bus_slot, sd_bus_slot_unref>;

// Owns a connection. Destruction closes it without flushing: messages not
// yet written are dropped, and nothing waits on the peer. A caller that sent
// messages without waiting for replies calls closeAfterFlush() first.
// REQUIRES: every Slot of the bus goes before the bus does. A Bus is used by
// one thread at a time (sd-bus is not thread-safe).
class Bus {
 public:
  Bus() = default;
  explicit Bus(sd_bus* adopted) : bus_(adopted) {}
  ~Bus() { close(); }
  Bus(Bus&& other) noexcept : bus_(other.release()) {}
  Bus& operator=(Bus&& other) noexcept;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  sd_bus* get() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }
  sd_bus* release();

  // Closes without flushing. Idempotent.
  void close();
  // Writes out queued messages for at most `bound`, then closes. While it
  // waits, incoming messages are dispatched to the bus's callbacks as by
  // sd_bus_process().
  void closeAfterFlush(std::chrono::milliseconds bound);

 private:
  sd_bus* bus_ = nullptr;
};

// Which bus to connect to.
enum class BusKind {
  System,   // DBUS_SYSTEM_BUS_ADDRESS, else the system bus's socket
  User,     // DBUS_SESSION_BUS_ADDRESS, else the user's bus in XDG_RUNTIME_DIR
  Address,  // the D-Bus address given, as a bus client (Hello sent)
};

struct Endpoint {
  BusKind kind = BusKind::System;
  std::string address;  // BusKind::Address only
  // A short description for error texts ("the system bus at <address>").
  std::string describe() const;
};

// Connects and waits for the bus to be ready: the authentication and the
// Hello reply. A bus that accepts the connection and never finishes the
// handshake costs at most `timeout` (sd-bus alone would wait 90 s). The
// timeout is also the bus's method-call timeout. On failure returns an empty
// Bus and sets `error` to a sentence naming the endpoint and the cause.
// Blocks the calling thread; never throws.
Bus connect(const Endpoint& endpoint, std::chrono::microseconds timeout, std::string& error);

// Starts connecting and returns at once: the handshake goes on as the caller
// processes the bus (sd_bus_process), and messages sent meanwhile wait for
// it. The caller bounds it: until sd_bus_is_ready() says so the bus is not
// ready. `timeout` is the bus's method-call timeout. On failure, as connect.
// Never blocks, never throws.
Bus start(const Endpoint& endpoint, std::chrono::microseconds timeout, std::string& error);

}  // namespace orvale::dbus
