#include <cstdio>
#include <unistd.h>

#include "EventLoop/ExitProcess.h"

namespace orvale {

void ExitProcess::exit(int status) {
  (void)std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace orvale
