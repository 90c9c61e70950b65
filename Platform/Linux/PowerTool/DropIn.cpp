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

const char* const kMadeDirectoryLine = "# Its directory was made for it and goes with it.\n";

namespace {

std::string failure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::generic_category().message(errno);
}

// The name of the drop-in's directory inside its parent.
constexpr const char* kDirectoryName = "logind.conf.d";

// Opens the parent of the drop-in's directory, <root>/run/systemd, one
// component at a time with O_NOFOLLOW, creating missing components when
// `create` is set. An invalid descriptor with errno set when it fails;
// `path` names the drop-in's directory either way.
UniqueFd openParentDirectory(const std::string& root, bool create, std::string& path) {
  path = root + kDropInDirectory;
  const std::string_view directory = kDropInDirectory;
  std::vector<std::string> components;
  posix::splitComponents(directory.substr(0, directory.rfind('/')), components);
  return posix::openDirectoryNoFollow(root.empty() ? "/" : root, components, create);
}

// Opens the drop-in's directory below `parent` without following a link;
// with `create` it is made first (mode 0755 whatever the umask) and `made`
// tells whether this call made it.
UniqueFd openDirectory(int parent, bool create, bool& made) {
  made = false;
  if (create) {
    if (::mkdirat(parent, kDirectoryName, 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return UniqueFd();
    }
  }
  UniqueFd directory(
      ::openat(parent, kDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.valid() && made && ::fchmod(directory.get(), 0755) != 0) return UniqueFd();
  return directory;
}

// Whether the drop-in now in `directory` says that the tool made the
// directory for it. A link, a missing or unreadable file says no.
bool dropInMadeItsDirectory(int directory) {
  UniqueFd file(::openat(directory, kDropInName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.find(kMadeDirectoryLine) != std::string::npos;
}

}  // namespace

bool writeDropIn(const std::string& rootPath, std::string& error) {
  const std::string root = posix::withoutTrailingSlashes(rootPath);
  std::string path;
  UniqueFd parent = openParentDirectory(root, true, path);
  bool made = false;
  UniqueFd directory = parent.valid() ? openDirectory(parent.get(), true, made) : UniqueFd();
  if (!directory.valid()) {
    error = failure("couldn't open the directory", path);
    return false;
  }
  // A directory made by an earlier run for the drop-in still goes with it.
  made = made || dropInMadeItsDirectory(directory.get());
  const std::string finalPath = path + "/" + kDropInName;
  const std::string temporary = std::string(".") + kDropInName + "." + std::to_string(::getpid());
  ::unlinkat(directory.get(), temporary.c_str(), 0);  // left by a crashed run with our pid
  UniqueFd file(::openat(directory.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    error = failure("couldn't create", path + "/" + temporary);
    return false;
  }
  const std::string text = std::string(kDropInText) + (made ? kMadeDirectoryLine : "");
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
  bool made = false;
  UniqueFd parent = openParentDirectory(root, false, path);
  UniqueFd directory = parent.valid() ? openDirectory(parent.get(), false, made) : UniqueFd();
  if (!directory.valid()) {
    if (errno == ENOENT) return true;
    error = failure("couldn't open the directory", path);
    return false;
  }
  const bool madeForIt = dropInMadeItsDirectory(directory.get());
  if (::unlinkat(directory.get(), kDropInName, 0) != 0 && errno != ENOENT) {
    error = failure("couldn't remove", path + "/" + kDropInName);
    return false;
  }
  // Only while empty: a file someone else put there keeps it (ENOTEMPTY).
  if (madeForIt) ::unlinkat(parent.get(), kDirectoryName, AT_REMOVEDIR);
  return true;
}

}  // namespace orvale::powertool
