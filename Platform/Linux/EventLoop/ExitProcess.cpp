#include <cstdio>
#include <unistd.h>

#include "EventLoop/ExitProcess.h"

namespace orvale {

void ExitProcess::exit(int status) {
  try {
    if (beforeExit_) beforeExit_(status);
  } catch (...) {
    // out of memory for the lines: the end comes all the same
  }
  (void)std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace orvale
