/*
 * Takes two locks on one file, in a fixed order: a whole-file flock that settles which daemon
 * runs, then a record lock meant for the power tools. The path is split and its directory opened
 * first, and both opens of the file go through that directory descriptor. The first lock never
 * waits, while the second is polled until a deadline, so the calling thread can block there. Each
 * descriptor moves into its member only once its lock is held; on earlier returns the local owner
 * closes it.
 */
#include "Marker/FileInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Common/ErrnoText.h"
#include "Posix/Paths.h"

namespace orvale {

// "/run/x/marker" gives "/run/x/PowerHelper.lock"; a path without a slash gives a bare name, which
// tryAcquire() refuses as not absolute.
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
    why = errnoText(path_, errno);
    return Result::unavailable;
  }
  // Anything but a regular file at the name (a link, a directory, a pipe)
  // is not ours to lock or replace: another daemon may be using it.
  UniqueFd file(::openat(dir.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) {
    // Saved at once, because building the text may change errno before the comparisons below.
    const int code = errno;
    why = errnoText(path_, code);
    if (code == ELOOP || code == EISDIR || code == ENXIO) {
      why += "; another daemon may be running";
      return Result::heldByAnother;
    }
    return Result::unavailable;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = path_ + " is not a regular file; another daemon may be running";
    return Result::heldByAnother;
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Result::heldByAnother;
    why = errnoText(path_, errno);
    return Result::unavailable;
  }
  fd_ = std::move(file);
  return takeToolLock(dir.get(), name, why);
}

InstanceLock::Result FileInstanceLock::takeToolLock(int dir, const std::string& name,
                                                    std::string& why) {
  // A second open file of the same file: its record lock is apart from the
  // daemon's flock and goes with every descriptor of it handed to a tool.
  UniqueFd tools(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat mine {};
  struct stat theirs {};
  // The name could have been replaced between the two opens; equal inode and device numbers prove
  // that both descriptors reach the same file.
  if (!tools.valid() || ::fstat(fd_.get(), &mine) != 0 || ::fstat(tools.get(), &theirs) != 0 ||
      mine.st_ino != theirs.st_ino || mine.st_dev != theirs.st_dev) {
    why = path_ + ": couldn't open it again for the power tools";
    return Result::unavailable;
  }
  // Zero-initialised because F_OFD_SETLK requires l_pid to be 0. Byte 0 can be locked even though
  // the file is empty.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  const auto deadline = std::chrono::steady_clock::now() + toolWait;
  while (::fcntl(tools.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      why = errnoText(path_, errno);
      return Result::unavailable;
    }
    // Checked only after a failed attempt, so even a zero toolWait tries once.
    if (std::chrono::steady_clock::now() > deadline) {
      why = path_ + ": a power tool that an earlier daemon started still runs";
      return Result::unavailable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tools_ = std::move(tools);
  return Result::acquired;
}

}  // namespace orvale
