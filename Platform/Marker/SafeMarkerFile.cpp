#include "SafeMarkerFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>
#include "Posix/UniqueFd.h"

namespace orvale {

namespace {

struct SplitPath {
  std::vector<std::string> directories;
  std::string name;
};

// An absolute path into its directory components and final name; false for
// a relative path, an empty name or a "." / ".." component.
bool splitPath(const std::string& path, SplitPath& out) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty() || path.back() == '/') return false;
  out.name = std::move(parts.back());
  parts.pop_back();
  out.directories = std::move(parts);
  return true;
}

UniqueFd openDirectoryAt(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks from "/" to the marker's directory, one component at a time, never
// through a symbolic link. With `create`, missing directories are made with
// mode 0755.
UniqueFd openMarkerDirectory(const SplitPath& split, bool create) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return dir;
  for (const auto& component : split.directories) {
    bool made = false;
    if (create) {
      if (::mkdirat(dir.get(), component.c_str(), 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return UniqueFd();
      }
    }
    UniqueFd next = openDirectoryAt(dir.get(), component.c_str());
    if (!next.valid()) return next;
    // The mode of a directory made here does not depend on the umask.
    if (made && ::fchmod(next.get(), 0755) != 0) return UniqueFd();
    dir = std::move(next);
  }
  return dir;
}

// Only root or this process may own the directory, and only the owner may
// write to it: nobody else can then swap the marker's name.
bool isTrustedDirectory(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

SafeMarkerFile::SafeMarkerFile(std::string path) : path_(std::move(path)) {}

bool SafeMarkerFile::exists() {
  SplitPath split;
  if (!splitPath(path_, split)) return false;
  UniqueFd dir = openMarkerDirectory(split, /*create=*/false);
  if (!dir.valid() || !isTrustedDirectory(dir.get())) return false;
  struct stat st;
  if (::fstatat(dir.get(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool SafeMarkerFile::tryCreate() {
  SplitPath split;
  if (!splitPath(path_, split)) return false;
  UniqueFd dir = openMarkerDirectory(split, /*create=*/true);
  if (!dir.valid() || !isTrustedDirectory(dir.get())) return false;

  // Whatever is at the name (a file, a symbolic or hard link) goes; the new
  // file is created exclusively, so no existing inode is ever opened.
  if (::unlinkat(dir.get(), split.name.c_str(), 0) != 0 && errno != ENOENT) return false;
  UniqueFd file(::openat(dir.get(), split.name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return false;
  if (::fchmod(file.get(), 0644) != 0) return false;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void SafeMarkerFile::remove() {
  SplitPath split;
  if (!splitPath(path_, split)) return;
  UniqueFd dir = openMarkerDirectory(split, /*create=*/false);
  if (!dir.valid()) return;
  ::unlinkat(dir.get(), split.name.c_str(), 0);
}

}  // namespace orvale
