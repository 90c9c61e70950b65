// The bridge's main queue on Linux: a standalone Asio io_context run on the
// thread that called orvale_mr_run. It stands for the main dispatch queue,
// the main operation queue and the run loop: framework callbacks,
// notification observers, the delayed refresh (a steady_timer) and command
// handlers all run there, one at a time. async() is asio::post, safe from
// any thread.
#pragma once

#include <memory>

#include "Ports.h"

namespace orvale::mediaremote {

class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();
  ~AsioMainQueue() override;
  AsioMainQueue(const AsioMainQueue&) = delete;
  AsioMainQueue& operator=(const AsioMainQueue&) = delete;

  void async(Task task) override;
  void after(std::chrono::nanoseconds delay, Task task) override;
  // Runs until stop(); a task that throws is dropped and the loop goes on.
  void run() noexcept override;
  // Makes run() return. May be called from any thread.
  void stop() noexcept;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace orvale::mediaremote
