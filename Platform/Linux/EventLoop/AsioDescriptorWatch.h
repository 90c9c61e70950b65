// One descriptor and one deadline watched on an Asio io_context, for a
// library that does its own I/O on the loop's thread (the MediaRemote
// framework attached to the bridge's queue).
//
// arm() asks for `fired(context)` to run once on the loop's thread: when the
// descriptor is ready for one of `events` (POLLIN, POLLOUT) or when the
// monotonic clock reaches `deadlineUs` (CLOCK_MONOTONIC microseconds; none:
// UINT64_MAX), whichever is first. Each arm replaces the one before; a null
// `fired` disarms. Readiness is an edge: the owner reads until the
// descriptor would block before it arms again, and arms with -1 before it
// closes the descriptor. The descriptor stays registered while it is the
// same one, so re-arming costs no system call.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

namespace orvale {

class AsioDescriptorWatch {
 public:
  using Fired = void (*)(void* context);

  // `context` must outlive the watch. The watch lives as long as the loop
  // runs; its waits hold only shared state.
  explicit AsioDescriptorWatch(asio::io_context& context);
  ~AsioDescriptorWatch();
  AsioDescriptorWatch(const AsioDescriptorWatch&) = delete;
  AsioDescriptorWatch& operator=(const AsioDescriptorWatch&) = delete;

  // REQUIRES: the loop's thread. Throws only when Asio cannot register the
  // descriptor or arm the timer; the watch is then disarmed.
  void arm(int fd, short events, std::uint64_t deadlineUs, Fired fired, void* context);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvale
