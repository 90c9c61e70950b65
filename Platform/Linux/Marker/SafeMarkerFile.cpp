#include "Marker/SafeMarkerFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "Posix/Paths.h"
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
  if (path.empty() || path[0] != '/' || path.back() == '/') return false;
  std::vector<std::string> parts;
  if (!posix::splitComponents(path, parts) || parts.empty()) return false;
  out.name = std::move(parts.back());
  parts.pop_back();
  out.directories = std::move(parts);
  return true;
}

// Walks from "/" to the marker's directory without following links; with
// `create`, missing directories are made with mode 0755.
UniqueFd openMarkerDirectory(const SplitPath& split, bool create) {
  return posix::openDirectoryNoFollow("/", split.directories, create);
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
