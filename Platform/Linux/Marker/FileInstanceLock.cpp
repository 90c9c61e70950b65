#include "Marker/FileInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "Posix/Paths.h"

namespace orvale {

std::string lockPathBeside(const std::string& markerPath) {
  const auto slash = markerPath.rfind('/');
  if (slash == std::string::npos) return "PowerHelper.lock";
  return markerPath.substr(0, slash + 1) + "PowerHelper.lock";
}

InstanceLock::Result FileInstanceLock::tryAcquire(std::string& why) {
  if (fd_.valid()) return Result::acquired;
  std::vector<std::string> parts;
  if (path_.empty() || path_[0] != '/' || !posix::splitComponents(path_, parts) || parts.empty()) {
    why = "not an absolute path: " + path_;
    return Result::unavailable;
  }
  const std::string name = parts.back();
  parts.pop_back();
  UniqueFd dir = posix::openDirectoryNoFollow("/", parts, /*create=*/true);
  if (!dir.valid()) {
    why = path_ + ": " + std::generic_category().message(errno);
    return Result::unavailable;
  }
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    why = path_ + ": " + std::generic_category().message(errno);
    return Result::unavailable;
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Result::heldByAnother;
    why = path_ + ": " + std::generic_category().message(errno);
    return Result::unavailable;
  }
  fd_ = std::move(file);
  return Result::acquired;
}

}  // namespace orvale
