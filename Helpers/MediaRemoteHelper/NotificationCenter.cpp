#include "NotificationCenter.h"

#include <utility>

namespace orvale::mediaremote {

void NotificationCenter::addObserver(std::string name, MainQueue& queue, Task block) {
  MutexLock lock(mutex_);
  observers_.push_back({std::move(name), &queue, std::move(block)});
}

void NotificationCenter::post(std::string_view name) noexcept {
  // Observers are only ever added, so the matches are found under the lock
  // and queued after it, one by one; a failure drops only that delivery.
  std::size_t next = 0;
  for (;;) {
    MainQueue* queue = nullptr;
    Task block;
    try {
      MutexLock lock(mutex_);
      while (next < observers_.size() && observers_[next].name != name) ++next;
      if (next == observers_.size()) return;
      queue = observers_[next].queue;
      block = observers_[next].block;
      ++next;
    } catch (...) {
      ++next;
      continue;
    }
    try {
      queue->async(std::move(block));
    } catch (...) {
      // out of memory: this delivery is lost, the next may still go
    }
  }
}

}  // namespace orvale::mediaremote
