// What `keep` does once its hold is granted: heartbeats on time, the command
// run under the hold, the signals keep receives, and how keep ends. The
// system is behind two ports (KeepSystem: the command, the signals, the
// clock; KeepHold: the hold's connection), so every rule runs on virtual
// time in the tests.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvale::cli {

using KeepClock = std::chrono::steady_clock;

// How a command ended, and how keep ends: with an exit status, or killed by
// a signal (keep then dies by the same signal, as a shell expects of a
// program that runs another: a shell loop around it stops on Ctrl-C).
struct Ending {
  enum Kind { exited, killed };
  Kind kind = exited;
  int value = 0;  // the exit status, or the signal's number
  friend bool operator==(const Ending&, const Ending&) = default;
};

// One thing keep waited for.
struct KeepEvent {
  enum Kind { timedOut, signal, commandEnded, connectionClosed };
  Kind kind = timedOut;
  // signal: its number, and whether a process sent it (kill, sigqueue)
  // rather than the kernel (a terminal's Ctrl-C, which reaches the
  // command's process group by itself).
  int number = 0;
  bool sentByProcess = false;
  // commandEnded: how; `error` is set when its status could not be read.
  Ending ending;
  std::string error;

  static KeepEvent timeout() { return {}; }
  static KeepEvent signalled(int number, bool sentByProcess) {
    KeepEvent event;
    event.kind = signal;
    event.number = number;
    event.sentByProcess = sentByProcess;
    return event;
  }
  static KeepEvent ended(Ending ending, std::string error = {}) {
    KeepEvent event;
    event.kind = commandEnded;
    event.ending = ending;
    event.error = std::move(error);
    return event;
  }
  static KeepEvent closed() {
    KeepEvent event;
    event.kind = connectionClosed;
    return event;
  }
};

// The system side: the command, the signals, the clock. Called on one
// thread.
class KeepSystem {
 public:
  virtual ~KeepSystem() = default;
  // The monotonic clock.
  virtual KeepClock::time_point now() = 0;
  // Starts the command: 0, or the errno of why it could not start.
  virtual int startCommand() = 0;
  // Blocks until the next event: the command ended, a signal came, the
  // connection was closed (watched only when `watchConnection`), or
  // `until` passed (never, when none). The command is looked at first, so
  // an ended command is reported even while signals keep coming.
  virtual KeepEvent wait(std::optional<KeepClock::time_point> until, bool watchConnection) = 0;
  // Sends `signal` to the command. REQUIRES: it was started.
  virtual void signalCommand(int signal) = 0;
};

// The hold's connection to the daemon.
class KeepHold {
 public:
  enum class Beat { holding, ended, lost };
  virtual ~KeepHold() = default;
  // One heartbeat: the hold goes on, the daemon ended it, or the
  // connection failed.
  virtual Beat heartbeat() = 0;
  // Why the daemon ended the hold, for people.
  virtual std::string endedBecause() = 0;
  // What is true once the connection was lost: whether the daemon was
  // stopped or stopped unexpectedly, and whether lid sleep is back on, as
  // read from the system.
  virtual std::string afterLoss() = 0;
  // Leaves the hold by disconnecting: a hold that others share goes on.
  virtual void leave() = 0;
};

struct KeepSettings {
  std::chrono::milliseconds heartbeatInterval{5000};
  // The command and its arguments; empty: hold until a signal.
  std::vector<std::string> command;
};

// Runs `keep` after its hold was granted, and returns how keep ends.
// Without a command: holds until a signal (exit 0), the daemon ends the
// hold (4) or the connection is lost (1). With one: runs it, passes on the
// signals a process sent to keep, says on `err` when the hold ends first
// (the command goes on), leaves the hold when the command ends, and ends as
// the command did (127 when it was not found, 126 when it could not run).
// A heartbeat goes out every `heartbeatInterval` while the hold lasts,
// however often signals arrive. `out` gets the plain form's two lines.
Ending superviseKeep(const KeepSettings& settings, KeepSystem& system, KeepHold& hold,
                     std::ostream& out, std::ostream& err);

}  // namespace orvale::cli
