// The process's default notification center: the stand-in for
// NSNotificationCenter's default center. Observers are added by name and run
// on the queue they were added with; posting is safe from any thread.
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

  // From now on every post of `name`, whatever its sender, submits `block` to
  // `queue`. Observers are never removed. `queue` must outlive the center.
  // May be called from any thread.
  void addObserver(std::string name, MainQueue& queue, Task block) ORVALE_EXCLUDES(mutex_);

  // Submits the block of every observer of `name` to its queue, in the order
  // the observers were added; the blocks run later. A block that cannot be
  // queued (out of memory) is dropped. Never throws.
  // May be called from any thread.
  void post(std::string_view name) noexcept override ORVALE_EXCLUDES(mutex_);

 private:
  struct Observer {
    std::string name;
    MainQueue* queue;
    Task block;
  };

  Mutex mutex_;
  std::vector<Observer> observers_ ORVALE_GUARDED_BY(mutex_);
};

}  // namespace orvale::mediaremote
