#include "NotificationCenter.h"

#include <utility>

namespace orvale::mediaremote {

void NotificationCenter::addObserver(std::string name, MainQueue& queue, Task block) {
  MutexLock lock(mutex_);
  observers_.push_back({std::move(name), &queue, std::move(block)});
}

void NotificationCenter::post(std::string_view name) noexcept {
  std::vector<std::pair<MainQueue*, Task>> deliveries;
  try {
    MutexLock lock(mutex_);
    for (const Observer& observer : observers_) {
      if (observer.name == name) deliveries.emplace_back(observer.queue, observer.block);
    }
  } catch (...) {
    return;  // out of memory: this notification is lost
  }
  for (auto& [queue, block] : deliveries) {
    try {
      queue->async(std::move(block));
    } catch (...) {
      // out of memory: this delivery is lost, the next may still go
    }
  }
}

}  // namespace orvale::mediaremote
