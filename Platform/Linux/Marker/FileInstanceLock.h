// The InstanceLock port as an exclusive flock(2) on a lock file in the
// marker's directory, reached through the same no-follow walk as the marker.
// The lock lives as long as this object (the process: the kernel drops it
// when the process ends, however it ends).
#pragma once

#include <chrono>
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
  // process holds it, or, with `why`, when the name is anything but a
  // regular file (a link, a directory, a pipe); unavailable, with `why`,
  // when the file cannot be opened or locked. A second call after success
  // is acquired again.
  //
  // Once the daemon's lock is taken, a second lock on the same file is taken
  // for the power tools: every tool run gets it as a descriptor, so it stays
  // held while any tool that this daemon started still runs, even after the
  // daemon died. A later daemon waits for it (up to `toolWait`), so no tool
  // of an earlier daemon changes lid sleep after its recovery began. Still
  // held then: unavailable, with `why`; the daemon's lock is kept.
  Result tryAcquire(std::string& why) override;

  // The tools' lock, for every tool run; -1 until it is taken.
  int toolDescriptor() const { return tools_.get(); }

  std::chrono::milliseconds toolWait{30000};

 private:
  Result takeToolLock(int dir, const std::string& name, std::string& why);

  std::string path_;
  UniqueFd fd_;
  UniqueFd tools_;
};

// "PowerHelper.lock" in the directory of `markerPath`.
std::string lockPathBeside(const std::string& markerPath);

}  // namespace orvale
