/*
 * A background thread, started by the first request, reads one artwork file at a time. A request
 * still waiting is replaced by a newer one, and a result not yet taken likewise. Each result
 * carries the ticket of its request, so the caller can match them.
 */
#include "ArtworkReader.h"

#include <utility>

namespace orvale::mpris {

ArtworkReader::~ArtworkReader() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    waiting_.reset();
  }
  wake_.notify_all();
  // A read in progress is completed first; a request still waiting has been dropped.
  if (thread_.joinable()) thread_.join();
}

void ArtworkReader::request(std::string path, std::size_t cap, std::optional<FileIdentity> known,
                            std::uint64_t ticket) {
  {
    MutexLock lock(mutex_);
    waiting_ = Request{std::move(path), cap, known, ticket};
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this]() noexcept { run(); });
    } catch (...) {
      MutexLock lock(mutex_);
      waiting_.reset();
      throw;
    }
  }
  wake_.notify_one();
}

std::optional<ArtworkReader::Result> ArtworkReader::take() {
  MutexLock lock(mutex_);
  return std::exchange(finished_, std::nullopt);
}

void ArtworkReader::run() noexcept {
  for (;;) {
    Request next;
    {
      MutexLock lock(mutex_);
      while (!waiting_ && !stopping_) wake_.wait(mutex_);
      if (stopping_) return;
      next = std::move(*waiting_);
      waiting_.reset();
    }
    // The lock is released here, so request() and take() need not wait for the file.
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
    done_(context_);
  }
}

}  // namespace orvale::mpris
