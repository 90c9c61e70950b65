// The process's default notification center: the stand-in for
// NSNotificationCenter's default center. Observers are added by name and run
// on the queue they were added with; posting is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "Ports.h"
#include "ThreadAnnotations.h"

namespace orvale::mediaremote {

class NotificationCenter {
 public:
  NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // From now on every post of `name`, whatever its sender, submits `block` to
  // `queue`. Observers are never removed. `queue` must outlive the center.
  // May be called from any thread.
  void addObserver(std::string name, MainQueue& queue, Task block) EXCLUDES(mutex_);

  // Submits the block of every observer of `name` to its queue, in the order
  // the observers were added; the blocks run later. May be called from any
  // thread.
  void post(std::string_view name) EXCLUDES(mutex_);

  // The C handle whose post() is post(); valid as long as the center.
  const OrvaleMRNotificationCenter* handle() const { return &handle_; }

 private:
  struct Observer {
    std::string name;
    MainQueue* queue;
    Task block;
  };

  Mutex mutex_;
  std::vector<Observer> observers_ GUARDED_BY(mutex_);
  OrvaleMRNotificationCenter handle_;
};

}  // namespace orvale::mediaremote
