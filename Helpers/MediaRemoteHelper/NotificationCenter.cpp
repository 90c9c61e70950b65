#include "NotificationCenter.h"

#include <utility>

namespace orvale::mediaremote {

NotificationCenter::NotificationCenter() {
  handle_.impl = this;
  handle_.post = [](const OrvaleMRNotificationCenter* center, const char* name) {
    if (center == nullptr || name == nullptr) return;
    static_cast<NotificationCenter*>(center->impl)->post(name);
  };
}

void NotificationCenter::addObserver(std::string name, MainQueue& queue, Task block) {
  MutexLock lock(mutex_);
  observers_.push_back({std::move(name), &queue, std::move(block)});
}

void NotificationCenter::post(std::string_view name) {
  std::vector<std::pair<MainQueue*, Task>> deliveries;
  {
    MutexLock lock(mutex_);
    for (const Observer& observer : observers_) {
      if (observer.name == name) deliveries.emplace_back(observer.queue, observer.block);
    }
  }
  for (auto& [queue, block] : deliveries) queue->async(std::move(block));
}

}  // namespace orvale::mediaremote
