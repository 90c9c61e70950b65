// The daemon core's view of the operating system. Every decision of the
// core is portable; all contact with the machine goes through these ports,
// which the core receives at construction. Real adapters live in Platform/,
// fakes in Tests/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {

using Task = std::function<void()>;

// A delayed task that may be cancelled before it starts. Cancelling after the
// task has started, or twice, has no effect.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// A repeating timer; it never fires again once invalidated or destroyed.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void invalidate() = 0;
};

// The main queue: one serial queue on the main thread that runs every task
// touching daemon state, in the order submitted.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `task` later on the main thread. May be called from any thread.
  virtual void async(Task task) = 0;
  // Runs `task` on the main thread `seconds` from now on the monotonic clock,
  // unless the returned item is cancelled first.
  // REQUIRES: called on the main thread.
  virtual std::shared_ptr<WorkItem> after(double seconds, Task task) = 0;
  // Fires `task` every `seconds`, first `seconds` from now.
  // REQUIRES: called on the main thread.
  virtual std::unique_ptr<RepeatingTimer> every(double seconds, Task task) = 0;
  // Serves the queue on the calling thread, which becomes the main thread,
  // for the rest of the process. Returns only if the loop ever stops.
  virtual void run() = 0;
};

// Wall-clock time as seconds since the Unix epoch, with fraction.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual double now() = 0;
};

// A client process as the IPC layer identified it when it admitted the
// connection.
struct Caller {
  std::int64_t pid = 0;
  std::int64_t uid = 0;
  // When the process started, as the platform counts it (Linux: clock ticks
  // after boot). With the pid it names that process and no later one that
  // reuses the number; 0 when unknown.
  std::uint64_t startTime = 0;
  friend bool operator==(const Caller&, const Caller&) = default;
};

// What a hold that turns lid sleep off is for, given to the power tool just
// before "-a disablesleep 1".
struct HoldDescription {
  std::string reason;  // as logged: cut and escaped
  std::optional<Caller> holder;
  double until = 0;  // when the time limit ends it, seconds since the Unix epoch
};

// Runs the power-management tool once and returns its combined stdout and
// stderr as bytes, whatever its exit status; the empty string when it could
// not run (the adapter logs that). REQUIRES: main thread.
class PowerTool {
 public:
  virtual ~PowerTool() = default;
  virtual std::string run(const std::vector<std::string>& arguments) = 0;
  // For a tool that labels its change (a logind lock names what it is for);
  // one that cannot ignores it.
  virtual void describeHold(const HoldDescription& /*hold*/) {}
};

struct BatteryReading {
  bool onBattery = false;
  std::optional<std::int64_t> level;
  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// Fresh readings of the machine; nothing is cached and nothing fails to the
// caller: a reading that cannot be taken folds into the neutral answer.
class Readings {
 public:
  virtual ~Readings() = default;
  virtual BatteryReading battery() = 0;
  // False when the lid state cannot be read.
  virtual bool lidIsClosed() = 0;
  virtual bool thermalStateIsCritical() = 0;
};

// The marker file that says "lid sleep is off because this daemon turned it
// off". remove() reports nothing: a missing marker is not an error.
class MarkerFile {
 public:
  virtual ~MarkerFile() = default;
  virtual bool exists() = 0;
  // Creates the parent directory on demand and an empty file of mode 0644,
  // replacing what was there. False when the marker could not be written.
  virtual bool create() = 0;
  virtual void remove() = 0;
};

// One daemon at a time.
class InstanceLock {
 public:
  enum class Result { acquired, heldByAnother, unavailable };
  virtual ~InstanceLock() = default;
  // Takes the lock for the rest of the process without waiting. `why` says
  // what failed when the result is unavailable (the lock cannot be made).
  virtual Result tryAcquire(std::string& why) = 0;
};

// The requests to end the daemon (SIGTERM, SIGINT, SIGHUP on POSIX).
class TerminationRequests {
 public:
  virtual ~TerminationRequests() = default;
  // From now on each request runs `handler` on the main queue instead of
  // ending the process. REQUIRES: main thread, once.
  virtual void observe(Task handler) = 0;
};

// Change notifications of the machine. Each handler runs on the main queue
// and lasts as long as the process.
class ChangeObservers {
 public:
  virtual ~ChangeObservers() = default;
  // Power source or battery changes. False when the source could not be
  // created; nothing is logged then.
  virtual bool observePowerSource(Task onChange) = 0;
  // Thermal-state changes.
  virtual void observeThermalState(Task onChange) = 0;
};

// One line per message. Messages arrive formatted.
class Log {
 public:
  virtual ~Log() = default;
  virtual void info(const std::string& message) = 0;
  virtual void error(const std::string& message) = 0;
};

// Ends the process at once with `status`, no further clean-up.
class Process {
 public:
  virtual ~Process() = default;
  virtual void exit(int status) = 0;
};

// Who this daemon is.
class Identity {
 public:
  virtual ~Identity() = default;
  // True when the process runs as root (its real user ID is 0).
  virtual bool isRoot() = 0;
  // The team identifier of the daemon's own code signature; none when the
  // signature cannot be read or names no team.
  virtual std::optional<std::string> teamIdentifier() = 0;
};

// Who may change lid sleep. Asked before each hold and release a client
// sends; status and heartbeat are open to every admitted client.
class Authorizer {
 public:
  enum class Action { hold, release };
  using Decision = std::function<void(bool allowed)>;
  virtual ~Authorizer() = default;
  // REQUIRES: called on the main thread. Calls `decide` exactly once, on the
  // main thread, possibly before returning (root; a refusal known at once).
  // Never blocks the caller: a decision that cannot be had in time is a
  // refusal. The adapter logs why it refused.
  virtual void authorize(const Caller& caller, Action action, Decision decide) = 0;
};

// A client connection as the IPC layer hands it to the listener's delegate.
// Identity is the object's address. Handlers run on a thread of the IPC
// layer, never on the main queue.
class Connection {
 public:
  virtual ~Connection() = default;
  // The client process, as admitted.
  virtual Caller caller() const = 0;
  // The object whose operations this connection serves.
  virtual void setExportedObject(std::shared_ptr<PowerHelperProtocol> object) = 0;
  virtual void setInvalidationHandler(Task handler) = 0;
  virtual Task invalidationHandler() const = 0;
  virtual void setInterruptionHandler(Task handler) = 0;
  // Starts serving messages. Before this no message is delivered.
  virtual void resume() = 0;
};

class Listener;

// The listener's delegate; called on the listener's thread for each new
// connection that passed admission.
class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(Listener& listener,
                                         std::shared_ptr<Connection> connection) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void setDelegate(std::weak_ptr<ListenerDelegate> delegate) = 0;
  // Code-signing requirement every client must satisfy before the delegate
  // sees its connection.
  virtual void setConnectionCodeSigningRequirement(const std::string& requirement) = 0;
  // Starts listening. False, with the reason logged, when the service cannot
  // be published (its socket cannot be opened).
  virtual bool resume() = 0;
};

// The set of ports the Helper is built with.
struct HelperPorts {
  MainQueue& queue;
  WallClock& clock;
  PowerTool& powerTool;
  Readings& readings;
  MarkerFile& marker;
  Log& log;
  Process& process;
  ChangeObservers& observers;
  Authorizer& authorizer;
};

}  // namespace orvale
