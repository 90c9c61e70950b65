#include "NotificationCenter.h"

#include <algorithm>
#include <utility>

namespace orvale::mediaremote {

void NotificationCenter::addObserver(std::string name, MainQueue& queue, Task block) {
  MutexLock lock(mutex_);
  observers_.push_back({std::move(name), &queue, std::move(block)});
}

void NotificationCenter::post(std::string_view name) noexcept {
  std::vector<MainQueue*> wake;
  try {
    MutexLock lock(mutex_);
    for (Observer& observer : observers_) {
      if (observer.name != name) continue;
      observer.marked = true;
      MainQueue* queue = observer.queue;
      if (std::find(waiting_.begin(), waiting_.end(), queue) != waiting_.end()) continue;
      waiting_.push_back(queue);
      wake.push_back(queue);
    }
  } catch (...) {
    return;  // out of memory: this notification is lost
  }
  for (MainQueue* queue : wake) {
    try {
      queue->async([this, queue] { deliver(queue); });
    } catch (...) {
      // out of memory: this delivery is lost; the next post queues one again
      MutexLock lock(mutex_);
      std::erase(waiting_, queue);
    }
  }
}

void NotificationCenter::deliver(MainQueue* queue) noexcept {
  std::vector<Task> blocks;
  try {
    MutexLock lock(mutex_);
    std::erase(waiting_, queue);
    for (Observer& observer : observers_) {
      if (observer.queue != queue || !observer.marked) continue;
      observer.marked = false;
      blocks.push_back(observer.block);
    }
  } catch (...) {
    return;  // out of memory: this delivery is lost
  }
  for (Task& block : blocks) {
    try {
      block();
    } catch (...) {
      // a block that fails is its own loss; the others still run
    }
  }
}

}  // namespace orvale::mediaremote
