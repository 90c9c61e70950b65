// The main queue over an Asio io_context that the main thread runs: async()
// posts, after() and every() are steady_timer waits (monotonic clock).
#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "PowerHelper/Ports.h"

namespace orvale {

class AsioMainQueue final : public MainQueue {
 public:
  // `context` must outlive the queue and every item and timer made from it.
  explicit AsioMainQueue(asio::io_context& context) : context_(context) {}

  // Thread-safe.
  void async(Task task) override;
  // REQUIRES: called on the thread that runs the context. The returned item
  // and timer must also be cancelled or invalidated on that thread.
  std::shared_ptr<WorkItem> after(double seconds, Task task) override;
  std::unique_ptr<RepeatingTimer> every(double seconds, Task task) override;
  // Runs the context on the calling thread, kept running while it has no
  // work, until it is stopped.
  void run() override;

 private:
  asio::io_context& context_;
};

}  // namespace orvale
