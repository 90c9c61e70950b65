#include "EventLoop/AsioMainQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>

namespace orvale {

namespace {

void report(const AsioMainQueue::FailureHandler& onFailure, std::exception_ptr thrown) noexcept {
  if (!onFailure) return;
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    onFailure(e.what());
  } catch (...) {
    onFailure("an exception that is not a std::exception");
  }
}

// A task whose throw reaches the failure handler. Asio keeps it in the
// operation's own recycled memory, so posting it allocates nothing more.
struct ContainedTask {
  std::shared_ptr<const AsioMainQueue::FailureHandler> onFailure;
  Task task;

  void operator()() const {
    try {
      task();
    } catch (...) {
      report(*onFailure, std::current_exception());
    }
  }
};

std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// The timer and task live as long as a wait is pending on them, so an item
// the caller dropped still runs, as a dispatch work item does.
class TimerWorkItem final : public WorkItem, public std::enable_shared_from_this<TimerWorkItem> {
 public:
  TimerWorkItem(asio::io_context& context, ContainedTask task)
      : timer_(context), task_(std::move(task)) {}

  void start(std::chrono::steady_clock::duration delay) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->cancelled_) return;
      self->started_ = true;
      const ContainedTask task = std::move(self->task_);
      task();
    });
  }

  void cancel() override {
    if (started_ || cancelled_) return;
    cancelled_ = true;
    timer_.cancel();
    // The task may hold its owner, which may hold this item: drop it now.
    task_.task = nullptr;
  }
  bool isCancelled() const override { return cancelled_; }

 private:
  asio::steady_timer timer_;
  ContainedTask task_;
  bool cancelled_ = false;
  bool started_ = false;
};

struct RepeatingState {
  RepeatingState(asio::io_context& context, ContainedTask t, double seconds)
      : timer(context), task(std::move(t)), period(toDuration(seconds)) {}
  asio::steady_timer timer;
  ContainedTask task;
  std::chrono::steady_clock::duration period;
  bool invalid = false;
};

void armNext(const std::shared_ptr<RepeatingState>& state) {
  // Next deadline from the previous one, so the period does not drift.
  state->timer.expires_at(state->timer.expiry() + state->period);
  state->timer.async_wait([state](const std::error_code& error) {
    if (error || state->invalid) return;
    state->task();
    if (!state->invalid) armNext(state);
  });
}

class AsioRepeatingTimer final : public RepeatingTimer {
 public:
  explicit AsioRepeatingTimer(std::shared_ptr<RepeatingState> state) : state_(std::move(state)) {}
  ~AsioRepeatingTimer() override {
    try {
      invalidate();
    } catch (...) {
      // cancel() fails only if the loop's timer service does; the timer is
      // marked invalid before that, so it never runs the task again
    }
  }

  void invalidate() override {
    if (state_->invalid) return;
    state_->invalid = true;
    state_->timer.cancel();
  }

 private:
  std::shared_ptr<RepeatingState> state_;
};

}  // namespace

void AsioMainQueue::async(Task task) {
  asio::post(context_, ContainedTask{onFailure_, std::move(task)});
}

void AsioMainQueue::run() noexcept {
  auto work = asio::make_work_guard(context_);
  for (;;) {
    try {
      context_.run();  // returns only when stopped
      return;
    } catch (...) {
      // A handler of the context's own threw; the context may simply be run again.
      report(*onFailure_, std::current_exception());
    }
  }
}

std::shared_ptr<WorkItem> AsioMainQueue::after(double seconds, Task task) {
  auto item = std::make_shared<TimerWorkItem>(context_, ContainedTask{onFailure_, std::move(task)});
  item->start(toDuration(seconds));
  return item;
}

void AsioMainQueue::after(std::chrono::nanoseconds delay, Task task) {
  auto item = std::make_shared<TimerWorkItem>(context_, ContainedTask{onFailure_, std::move(task)});
  item->start(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
}

std::unique_ptr<RepeatingTimer> AsioMainQueue::every(double seconds, Task task) {
  auto state = std::make_shared<RepeatingState>(
      context_, ContainedTask{onFailure_, std::move(task)}, seconds);
  // A zero period would spin; a repeating timer fires at most every millisecond.
  if (state->period < std::chrono::milliseconds(1)) state->period = std::chrono::milliseconds(1);
  state->timer.expires_at(std::chrono::steady_clock::now());
  armNext(state);
  return std::make_unique<AsioRepeatingTimer>(std::move(state));
}

}  // namespace orvale
