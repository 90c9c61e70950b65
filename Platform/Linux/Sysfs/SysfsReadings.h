// The Readings port over sysfs and procfs (see SysfsTree.h for the mapping).
#pragma once

#include <string>

#include "PowerHelper/Ports.h"

namespace orvale {

class SysfsReadings final : public Readings {
 public:
  // `root` is the directory under which /sys and /proc are read ("/" on a
  // real machine). Each call takes a fresh reading; nothing is cached.
  // Thread-compatible: no state beyond the root.
  explicit SysfsReadings(std::string root) : root_(std::move(root)) {}

  BatteryReading battery() override;
  bool lidIsClosed() override;
  bool thermalStateIsCritical() override;

 private:
  std::string root_;
};

}  // namespace orvale
