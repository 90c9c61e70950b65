/*
 * Passes file reads to a worker thread through two one-place slots, both guarded by mutex_. A
 * request fills waiting_ and writes to the eventfd; run empties it, reads with the mutex released,
 * fills finished_ and calls done_. The owner then collects the outcome with take.
 */
#include "ArtworkReader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvale::mpris {

ArtworkReader::~ArtworkReader() {
  if (!thread_) return;
  {
    MutexLock lock(mutex_);
    // Set before the wake-up, because run looks at it only after its eventfd read returns.
    stopping_ = true;
    waiting_.reset();
  }
  wake();
  (void)::pthread_join(*thread_, nullptr);
}

void ArtworkReader::request(std::string path, std::size_t cap, std::optional<FileIdentity> known,
                            std::uint64_t ticket) {
  if (!thread_) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    wake_ = std::move(wake);
    pthread_t thread{};
    const int error = ::pthread_create(&thread, nullptr, &ArtworkReader::start, this);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    // Set only on success, so after a failure the next request tries again.
    thread_ = thread;
  }
  {
    MutexLock lock(mutex_);
    waiting_ = Request{std::move(path), cap, known, ticket};
  }
  wake();
}

std::optional<ArtworkReader::Result> ArtworkReader::take() {
  MutexLock lock(mutex_);
  return std::exchange(finished_, std::nullopt);
}

void ArtworkReader::wake() noexcept {
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so the reader is woken anyway.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void* ArtworkReader::start(void* self) noexcept {
  static_cast<ArtworkReader*>(self)->run();
  return nullptr;
}

void ArtworkReader::run() noexcept {
  for (;;) {
    std::uint64_t count = 0;
    if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EINTR) return;
    Request next;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      // A wake-up can find nothing: run may take a request stored just before its write, and that
      // write then wakes it again.
      if (!waiting_) continue;
      next = std::move(*waiting_);
      waiting_.reset();
    }
    Result result{next.ticket, {}};
    try {
      result.read = read_(next.path, next.cap, next.known);
    } catch (...) {
      result.read = {};  // out of memory: no artwork this time
    }
    {
      MutexLock lock(mutex_);
      finished_ = std::move(result);
    }
    // Called with the mutex released, so done_ may itself call take.
    done_(context_);
  }
}

}  // namespace orvale::mpris
