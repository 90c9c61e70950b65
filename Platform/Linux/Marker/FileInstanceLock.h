// The InstanceLock port as an exclusive flock(2) on a lock file in the
// marker's directory, reached through the same no-follow walk as the marker.
// The lock lives as long as this object (the process: the kernel drops it
// when the process ends, however it ends).
#pragma once

#include <string>

#include "Posix/UniqueFd.h"
#include "PowerHelper/Ports.h"

namespace orvale {

class FileInstanceLock final : public InstanceLock {
 public:
  // `path` is absolute; lockPathBeside() gives the one beside the marker.
  explicit FileInstanceLock(std::string path) : path_(std::move(path)) {}

  // Creates missing directories (mode 0755) and the file (mode 0600, never
  // through a link), then LOCK_EX | LOCK_NB. heldByAnother when another
  // process holds it; unavailable, with `why`, when the file cannot be
  // opened or locked. A second call after success is acquired again.
  Result tryAcquire(std::string& why) override;

 private:
  std::string path_;
  UniqueFd fd_;
};

// "PowerHelper.lock" in the directory of `markerPath`.
std::string lockPathBeside(const std::string& markerPath);

}  // namespace orvale
