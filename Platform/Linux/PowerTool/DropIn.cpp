#include "DropIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "Posix/Paths.h"
#include "Posix/UniqueFd.h"

namespace orvale::powertool {

const char* const kDropInText =
    "# Written by the Orvale power helper while it keeps the machine awake with\n"
    "# the lid closed; removed when the hold ends.\n"
    "[Login]\n"
    "HandleLidSwitch=ignore\n"
    "HandleLidSwitchExternalPower=ignore\n"
    "HandleLidSwitchDocked=ignore\n";

namespace {

std::string failure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::generic_category().message(errno);
}

// Opens <root><kDropInDirectory> one component at a time with O_NOFOLLOW,
// creating missing components when `create` is set. An invalid descriptor
// with errno set when it fails; `path` names the directory either way.
UniqueFd openDropInDirectory(const std::string& root, bool create, std::string& path) {
  path = root + kDropInDirectory;
  std::vector<std::string> components;
  posix::splitComponents(kDropInDirectory, components);
  return posix::openDirectoryNoFollow(root.empty() ? "/" : root, components, create);
}

}  // namespace

bool writeDropIn(const std::string& rootPath, std::string& error) {
  const std::string root = posix::withoutTrailingSlashes(rootPath);
  std::string path;
  UniqueFd directory = openDropInDirectory(root, true, path);
  if (directory.get() < 0) {
    error = failure("couldn't open the directory", path);
    return false;
  }
  const std::string finalPath = path + "/" + kDropInName;
  const std::string temporary = std::string(".") + kDropInName + "." + std::to_string(::getpid());
  ::unlinkat(directory.get(), temporary.c_str(), 0);  // left by a crashed run with our pid
  UniqueFd file(::openat(directory.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    error = failure("couldn't create", path + "/" + temporary);
    return false;
  }
  const std::string_view text = kDropInText;
  std::size_t written = 0;
  bool ok = ::fchmod(file.get(), 0644) == 0;
  while (ok && written < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(file.get()) == 0;
  ok = file.close() && ok;
  ok = ok && ::renameat(directory.get(), temporary.c_str(), directory.get(), kDropInName) == 0;
  if (!ok) {
    error = failure("couldn't write", finalPath);
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

bool removeDropIn(const std::string& rootPath, std::string& error) {
  const std::string root = posix::withoutTrailingSlashes(rootPath);
  std::string path;
  UniqueFd directory = openDropInDirectory(root, false, path);
  if (directory.get() < 0) {
    if (errno == ENOENT) return true;
    error = failure("couldn't open the directory", path);
    return false;
  }
  if (::unlinkat(directory.get(), kDropInName, 0) != 0 && errno != ENOENT) {
    error = failure("couldn't remove", path + "/" + kDropInName);
    return false;
  }
  return true;
}

}  // namespace orvale::powertool
