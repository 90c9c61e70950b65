// The bridge core's view of the operating system, apart from MediaRemote
// itself (MediaRemote.h). The core receives these at construction; the Linux
// adapters live in Platform/MediaRemote, fakes in Tests/unit/bridge.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace orvale::mediaremote {

using Task = std::function<void()>;

// The main queue: one serial queue on the thread that called orvale_mr_run.
// It stands for the main dispatch queue, the main operation queue and the run
// loop at once; tasks run one at a time in submission order. A task that
// throws is dropped; the queue goes on.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` later on the main thread, never before returning. Throws
  // only when it cannot queue the task (out of memory).
  // May be called from any thread.
  virtual void async(Task task) = 0;

  // Runs `task` on the main thread once `delay` has passed on the monotonic
  // clock (never earlier). Throws only when it cannot arm the timer.
  // REQUIRES: called on the main thread.
  virtual void after(std::chrono::nanoseconds delay, Task task) = 0;

  // Runs the queue on the calling thread until it is stopped; the run loop.
  // REQUIRES: called on the main thread, once.
  virtual void run() noexcept = 0;
};

// Standard output and the end of the process, which share one lock so that
// the process never ends in the middle of a line.
class Output {
 public:
  virtual ~Output() = default;
  // Writes `line` whole and flushed, or (on a write error) as much as the
  // system took. Lines written from several threads never interleave.
  // May be called from any thread.
  virtual void writeLine(std::string_view line) noexcept = 0;
  // Ends the process at once with `status`: after any line being written has
  // been written whole, and without starting another. Runs no exit handlers
  // and no static destructors. In a fake it records the status and returns.
  // May be called from any thread.
  virtual void exitProcess(int status) noexcept = 0;
};

// Where the framework's posts arrive: the core's notification center.
class NotificationPoster {
 public:
  virtual ~NotificationPoster() = default;
  // Runs every observer of `name` later, each on its own queue. Never throws.
  // May be called from any thread.
  virtual void post(std::string_view name) noexcept = 0;
};

// Standard input, read line by line on a thread of its own.
class CommandInput {
 public:
  virtual ~CommandInput() = default;
  // Starts the reader thread, detached, and returns at once. The thread calls
  // `line` with the bytes of each line read (its line feed included; a last
  // line may have none), in order, and then `ended` once at end of input or
  // on a read error; then it ends. Both run on the reader thread. Throws
  // when the thread cannot be started.
  // REQUIRES: called once.
  virtual void start(std::function<void(std::string_view bytes)> line,
                     std::function<void()> ended) = 0;
};

}  // namespace orvale::mediaremote
