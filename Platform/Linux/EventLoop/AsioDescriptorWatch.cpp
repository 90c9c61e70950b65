/*
 * Turns Asio's descriptor and timer waits into one single-shot callback. arm() stores the callback
 * and queues just the waits that are not already pending; a wait that completes goes through
 * fire(), so whichever comes second finds no callback left. The handlers share ownership of the
 * state, and two counters tell them when they have been superseded.
 */
#include "EventLoop/AsioDescriptorWatch.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "Posix/MonotonicClock.h"

namespace orvale {

struct AsioDescriptorWatch::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& loop) : descriptor(loop), timer(loop) {}

  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  std::uint64_t descriptors = 0;  // tells a wait for an earlier descriptor from the rest
  bool readWaiting = false;       // a wait is queued in Asio for this descriptor
  bool writeWaiting = false;
  std::uint64_t deadlineUs = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t timerArms = 0;  // tells a cancelled timer wait from the current one
  Fired fired = nullptr;
  void* context = nullptr;

  // Runs the armed callback once; it may arm again.
  void fire() {
    // Cleared before the call, since the callback may arm again and clearing afterwards would wipe
    // out the new callback.
    const Fired callback = std::exchange(fired, nullptr);
    if (callback != nullptr) callback(context);
  }

  void waitFor(asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? readWaiting : writeWaiting) = true;
    descriptor.async_wait(type, [self = shared_from_this(), read,
                                 which = descriptors](std::error_code error) {
      // Leaves before touching the flags, which by now describe the waits of a newer descriptor.
      if (which != self->descriptors) return;  // a wait for an earlier descriptor
      (read ? self->readWaiting : self->writeWaiting) = false;
      if (error || !(read ? self->wantRead : self->wantWrite)) return;
      self->fire();
    });
  }

  void forgetDescriptor() {
    if (fd < 0) return;
    fd = -1;
    // Waits on the first descriptor carry 0; once this makes the counter 1, their late completions
    // are ignored.
    ++descriptors;
    readWaiting = false;
    writeWaiting = false;
    (void)descriptor.release();  // the owner's descriptor: never closed here
  }
};

AsioDescriptorWatch::AsioDescriptorWatch(asio::io_context& context)
    : state_(std::make_shared<State>(context)) {}

AsioDescriptorWatch::~AsioDescriptorWatch() {
  // Handlers still queued keep the state alive after the watch is gone; with no callback they call
  // nothing.
  state_->fired = nullptr;
  state_->forgetDescriptor();
  std::error_code ignored;
  state_->timer.cancel(ignored);
}

void AsioDescriptorWatch::arm(int fd, short events, std::uint64_t deadlineUs, Fired fired,
                              void* context) {
  State& s = *state_;
  s.fired = fired;
  s.context = context;
  if (fired == nullptr) {
    // Disarming takes the ordinary path below: -1 drops the descriptor and the maximum deadline
    // cancels the timer.
    fd = -1;
    deadlineUs = std::numeric_limits<std::uint64_t>::max();
  }
  try {
    if (fd != s.fd) {
      s.forgetDescriptor();
      if (fd >= 0) {
        s.descriptor.assign(fd);
        s.fd = fd;
      }
    }
    s.wantRead = s.fd >= 0 && (events & POLLIN) != 0;
    s.wantWrite = s.fd >= 0 && (events & POLLOUT) != 0;
    // A pending wait is reused, as its handler reads `wantRead` only on completion.
    if (s.wantRead && !s.readWaiting) s.waitFor(asio::posix::stream_descriptor::wait_read);
    if (s.wantWrite && !s.writeWaiting) s.waitFor(asio::posix::stream_descriptor::wait_write);
    if (deadlineUs != s.deadlineUs) {
      s.deadlineUs = deadlineUs;
      const std::uint64_t arms = ++s.timerArms;
      if (deadlineUs == std::numeric_limits<std::uint64_t>::max()) {
        s.timer.cancel();
      } else {
        s.timer.expires_at(monotonicTimePoint(deadlineUs));
        s.timer.async_wait([self = s.shared_from_this(), arms](std::error_code error) {
          if (error || arms != self->timerArms) return;
          // Otherwise arming the same deadline again would look unchanged and start no wait.
          self->deadlineUs = std::numeric_limits<std::uint64_t>::max();  // spent
          self->fire();
        });
      }
    }
  } catch (...) {
    s.fired = nullptr;
    s.forgetDescriptor();
    throw;
  }
}

}  // namespace orvale
