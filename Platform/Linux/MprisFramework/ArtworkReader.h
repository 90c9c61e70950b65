// Reads cover files off the framework's thread: a file of up to kArtworkCap
// bytes can take a while to read, and the framework runs on the bridge's
// loop, which must not wait for a disk.
//
// One thread of its own, started at the first request; no poll loop: it
// sleeps in a read of an eventfd until asked, reads one file
// (readArtworkFileIfChanged), keeps the result and calls `done`. Bounded: one
// read at a time and one waiting (a newer request replaces a waiting one),
// each at most the cap. The thread and its wake-up are the C library's
// (pthread, eventfd): in a process of its own, the C++ library's thread code
// would be pages that no other process shares.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ArtworkFile.h"
#include "Common/ThreadAnnotations.h"
#include "Posix/UniqueFd.h"

namespace orvale::mpris {

class ArtworkReader {
 public:
  // Called on the reader's thread after each read; must not block.
  using Done = void (*)(void* context) noexcept;
  // How a file is read: readArtworkFileIfChanged, or a test's.
  using ReadFile = ArtworkRead (*)(const std::string& path, std::size_t cap,
                                   const std::optional<FileIdentity>& known);

  ArtworkReader(Done done, void* context, ReadFile read = &readArtworkFileIfChanged)
      : done_(done), context_(context), read_(read) {}
  // Waits for a read in progress, then stops the thread.
  ~ArtworkReader();
  ArtworkReader(const ArtworkReader&) = delete;
  ArtworkReader& operator=(const ArtworkReader&) = delete;

  struct Result {
    std::uint64_t ticket = 0;  // the request's
    ArtworkRead read;
  };

  // Asks for the file at `path` to be read unless it is `known`; `ticket`
  // comes back with the result. Throws when out of memory or when the
  // thread cannot be started (nothing was asked then).
  void request(std::string path, std::size_t cap, std::optional<FileIdentity> known,
               std::uint64_t ticket) ORVALE_EXCLUDES(mutex_);

  // The result of the last read finished since the last take, if any.
  std::optional<Result> take() ORVALE_EXCLUDES(mutex_);

 private:
  struct Request {
    std::string path;
    std::size_t cap = 0;
    std::optional<FileIdentity> known;
    std::uint64_t ticket = 0;
  };

  static void* start(void* self) noexcept;
  void run() noexcept ORVALE_EXCLUDES(mutex_);
  void wake() noexcept;

  const Done done_;
  void* const context_;
  const ReadFile read_;
  Mutex mutex_;
  std::optional<Request> waiting_ ORVALE_GUARDED_BY(mutex_);
  std::optional<Result> finished_ ORVALE_GUARDED_BY(mutex_);
  bool stopping_ ORVALE_GUARDED_BY(mutex_) = false;
  // Made by the first request; the loop's thread only.
  UniqueFd wake_;  // eventfd: a request is waiting, or the reader stops
  std::optional<pthread_t> thread_;
};

}  // namespace orvale::mpris
