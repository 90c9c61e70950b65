#include "EventLoop.h"

#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace orvale::mediaremote {

namespace {

void runContained(const Task& task) noexcept {
  try {
    task();
  } catch (...) {
    // the bridge's tasks contain their own failures; nothing stops the loop
  }
}

}  // namespace

struct AsioMainQueue::Loop {
  asio::io_context context;
};

AsioMainQueue::AsioMainQueue() : loop_(std::make_unique<Loop>()) {}

AsioMainQueue::~AsioMainQueue() = default;

void AsioMainQueue::async(Task task) {
  asio::post(loop_->context, [task = std::move(task)] { runContained(task); });
}

void AsioMainQueue::after(std::chrono::nanoseconds delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(loop_->context, delay);
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
    if (!error) runContained(task);
  });
}

void AsioMainQueue::run() noexcept {
  auto work = asio::make_work_guard(loop_->context);
  for (;;) {
    try {
      loop_->context.run();  // returns only when stopped
      return;
    } catch (...) {
      // a handler of Asio's own threw; run() may simply be called again
    }
  }
}

void AsioMainQueue::stop() noexcept { loop_->context.stop(); }

}  // namespace orvale::mediaremote
