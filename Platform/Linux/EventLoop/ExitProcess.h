// The Process port over _exit(2).
#pragma once

#include <functional>
#include <utility>

#include "PowerHelper/Ports.h"

namespace orvale {

class ExitProcess final : public Process {
 public:
  // `beforeExit` runs first, on the exiting thread, with the status: what
  // must be done before the end (the log's counts of repeated lines).
  explicit ExitProcess(std::function<void(int status)> beforeExit = {})
      : beforeExit_(std::move(beforeExit)) {}

  // Ends the process at once: no destructors, no atexit handlers. The log
  // writes unbuffered, so no line is lost.
  [[noreturn]] void exit(int status) override;

 private:
  std::function<void(int status)> beforeExit_;
};

}  // namespace orvale
