// The bridge core's view of the operating system. The core (Bridge,
// NotificationCenter, binding) receives these at construction; the Linux
// adapters live in OrvaleMediaRemoteHelper.cpp, fakes in Tests/unit/bridge.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace orvale::mediaremote {

using Task = std::function<void()>;

// The main queue: one serial queue on the thread that called orvale_mr_run.
// It stands for the main dispatch queue, the main operation queue and the run
// loop at once; tasks run one at a time in submission order.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` later on the main thread, never before returning.
  // May be called from any thread.
  virtual void async(Task task) = 0;

  // Runs `task` on the main thread once `delay` has passed on the monotonic
  // clock (never earlier).
  // REQUIRES: called on the main thread.
  virtual void after(std::chrono::nanoseconds delay, Task task) = 0;
};

// Standard output and the end of the process, which share one lock so that
// the process never ends in the middle of a line.
class Output {
 public:
  virtual ~Output() = default;
  // Writes `line` whole and flushed, or (on a write error) as much as the
  // system took. Lines written from several threads never interleave.
  // May be called from any thread.
  virtual void writeLine(std::string_view line) = 0;
  // Ends the process at once with `status`: after any line being written has
  // been written whole, and without starting another. Runs no exit handlers
  // and no static destructors. In a fake it records the status and returns.
  // May be called from any thread.
  virtual void exitProcess(int status) = 0;
};

// The dynamic loader.
class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // Opens the library at `path` with lazy binding; false when it fails. The
  // library stays open for the life of the process.
  virtual bool open(const char* path) = 0;
  // The address of `symbol` in the opened library, or null.
  // REQUIRES: open() succeeded.
  virtual void* symbol(const char* symbol) = 0;
};

}  // namespace orvale::mediaremote
