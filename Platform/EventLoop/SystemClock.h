// WallClock over the system clock, and the Process port over _exit(2).
#pragma once

#include "Ports.h"

namespace orvale {

class SystemWallClock final : public WallClock {
 public:
  // Seconds since the Unix epoch, with fraction. Thread-safe.
  double now() override;
};

class ExitProcess final : public Process {
 public:
  // Ends the process at once: no destructors, no atexit handlers. The log
  // writes unbuffered, so no line is lost.
  [[noreturn]] void exit(int status) override;
};

}  // namespace orvale
