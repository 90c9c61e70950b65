// Reading artwork named by a file:// URL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

namespace orvale::mpris {

// What fstat says of a file, enough to tell that it changed.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSeconds = 0;
  long mtimeNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ArtworkRead {
  enum class Result { none, unchanged, bytes } result = Result::none;
  std::string bytes;      // for Result::bytes
  FileIdentity identity;  // for unchanged and bytes
};

// True when the file at `path` is still `known` (same device, inode, size
// and modification time) and within `cap`, by one lstat: no open, no read.
bool artworkFileUnchanged(const std::string& path, std::size_t cap, const FileIdentity& known);

// As readArtworkFile, but when the file is `known` (artworkFileUnchanged, or
// the same once opened) nothing is read and the result is `unchanged`.
ArtworkRead readArtworkFileIfChanged(const std::string& path, std::size_t cap,
                                     const std::optional<FileIdentity>& known);

// The bytes of the regular file at `path`, if it is one and holds 1 to `cap`
// bytes. The last component is never followed as a symbolic link, and the
// open never blocks (a FIFO or device is refused after fstat, unread).
std::optional<std::string> readArtworkFile(const std::string& path, std::size_t cap);

}  // namespace orvale::mpris
