/*
 * Loads a cover from disk, but skips the read when the file still matches the identity the caller
 * holds. The test runs first on the path, then on the opened descriptor, and only then are bytes
 * read. A file that cannot be opened or does not qualify gives Result::none, without a reason.
 */
#include "ArtworkFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Posix/UniqueFd.h"

namespace orvale::mpris {

namespace {

FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size,
          static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec};
}

}  // namespace

bool artworkFileUnchanged(const std::string& path, std::size_t cap, const FileIdentity& known) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
         static_cast<std::size_t>(status.st_size) <= cap && known == identityOf(status);
}

ArtworkRead readArtworkFileIfChanged(const std::string& path, std::size_t cap,
                                     const std::optional<FileIdentity>& known) {
  ArtworkRead read;
  if (known && artworkFileUnchanged(path, cap, *known)) {
    read.identity = *known;
    read.result = ArtworkRead::Result::unchanged;
    return read;
  }
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return read;
  struct stat status {};
  // Asked of the descriptor, since the path may name another file by now than it did at the lstat.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return read;
  if (status.st_size <= 0 || static_cast<std::size_t>(status.st_size) > cap) return read;
  // Taken before the read, so a write that moves the size or time meanwhile makes the next
  // comparison fail.
  read.identity = identityOf(status);
  if (known && *known == read.identity) {
    read.result = ArtworkRead::Result::unchanged;
    return read;
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  // One read may return less than asked: of 10000 bytes the first may give 4096, and the next then
  // asks for 5904 at offset 4096.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // A file that shrank meanwhile gives what it held; one that grew is cut at
  // the size fstat gave, which is within the cap.
  bytes.resize(filled);
  if (bytes.empty()) return read;
  read.result = ArtworkRead::Result::bytes;
  read.bytes = std::move(bytes);
  return read;
}

std::optional<std::string> readArtworkFile(const std::string& path, std::size_t cap) {
  ArtworkRead read = readArtworkFileIfChanged(path, cap, std::nullopt);
  // With no known identity `unchanged` cannot occur, so this is a failed read.
  if (read.result != ArtworkRead::Result::bytes) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace orvale::mpris
