// WallClock over the system clock.
#pragma once

#include "PowerHelper/Ports.h"

namespace orvale {

class SystemWallClock final : public WallClock {
 public:
  // Seconds since the Unix epoch, with fraction. Thread-safe.
  double now() override;
};

}  // namespace orvale
