// The main queue of both deliverables over an Asio io_context that the main
// thread runs: async() posts, after() and every() are steady_timer waits
// (monotonic clock). It serves the daemon's port and the bridge's.
//
// No exception leaves it: a task that throws is dropped and the failure
// handler is called with its text, on the main thread; so is a handler of
// the context's own (a signal or socket wait) that throws. The queue then
// goes on, unless the failure handler ends it.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "MediaRemoteHelper/Ports.h"
#include "PowerHelper/Ports.h"

namespace orvale {

class AsioMainQueue final : public MainQueue, public mediaremote::MainQueue {
 public:
  // Called with the text of what was thrown. Must not throw.
  using FailureHandler = std::function<void(std::string_view what)>;

  // `context` must outlive the queue and every item and timer made from it.
  explicit AsioMainQueue(asio::io_context& context, FailureHandler onFailure = {})
      : context_(context),
        onFailure_(std::make_shared<const FailureHandler>(std::move(onFailure))) {}

  // Thread-safe.
  void async(Task task) override;
  // REQUIRES: called on the thread that runs the context. The returned item
  // and timer must also be cancelled or invalidated on that thread.
  std::shared_ptr<WorkItem> after(double seconds, Task task) override;
  std::unique_ptr<RepeatingTimer> every(double seconds, Task task) override;
  // The bridge's delayed task: never cancelled. REQUIRES as above.
  void after(std::chrono::nanoseconds delay, Task task) override;
  // Runs the context on the calling thread, kept running while it has no
  // work, until stop().
  void run() noexcept override;
  // Makes run() return. Thread-safe.
  void stop() noexcept { context_.stop(); }

 private:
  asio::io_context& context_;
  // Shared with the wrapped tasks, which may outlive the queue.
  std::shared_ptr<const FailureHandler> onFailure_;
};

}  // namespace orvale
