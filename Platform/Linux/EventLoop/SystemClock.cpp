/*
 * Returns the system clock's time as fractional seconds: 1500 ms becomes 1.5.
 */
#include "EventLoop/SystemClock.h"

#include <chrono>

namespace orvale {

double SystemWallClock::now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvale
