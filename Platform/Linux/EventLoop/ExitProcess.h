// The Process port over _exit(2).
#pragma once

#include "PowerHelper/Ports.h"

namespace orvale {

class ExitProcess final : public Process {
 public:
  // Ends the process at once: no destructors, no atexit handlers. The log
  // writes unbuffered, so no line is lost.
  [[noreturn]] void exit(int status) override;
};

}  // namespace orvale
