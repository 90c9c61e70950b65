// The process's default notification center: the stand-in for
// NSNotificationCenter's default center. Observers are added by name and run
// on the queue they were added with; posting is safe from any thread.
// Posts that arrive before their queue has run the last delivery join it:
// a batch of notifications wakes a queue once, and each observer's block
// runs once for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MediaRemoteHelper/Ports.h"
#include "Common/ThreadAnnotations.h"

namespace orvale::mediaremote {

class NotificationCenter final : public NotificationPoster {
 public:
  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // From now on every post of `name`, whatever its sender, has `block` run
  // on `queue` (see post). Observers are never removed. `queue` must outlive the center.
  // May be called from any thread.
  void addObserver(std::string name, MainQueue& queue, Task block) ORVALE_EXCLUDES(mutex_);

  // Marks every observer of `name` and, unless a delivery to its queue is
  // already waiting, queues one; the delivery runs the marked blocks in the
  // order the observers were added, later, on that queue. A delivery that
  // cannot be queued (out of memory) is dropped. Never throws.
  // May be called from any thread.
  void post(std::string_view name) noexcept override ORVALE_EXCLUDES(mutex_);

 private:
  struct Observer {
    std::string name;
    MainQueue* queue;
    Task block;
    bool marked = false;  // posted since its queue's last delivery
  };

  // Runs on `queue`: the blocks marked for it.
  void deliver(MainQueue* queue) noexcept ORVALE_EXCLUDES(mutex_);

  Mutex mutex_;
  std::vector<Observer> observers_ ORVALE_GUARDED_BY(mutex_);
  std::vector<MainQueue*> waiting_ ORVALE_GUARDED_BY(mutex_);  // a delivery is queued
};

}  // namespace orvale::mediaremote
