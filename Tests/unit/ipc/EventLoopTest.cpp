/*
 * Exercises the asio-based queue, timers and descriptor watch, along with the wall clock and the
 * log that writes prioritised lines to a descriptor. Queued work and callbacks run only while a
 * test runs the io_context, so a test can first set up tasks and deadlines and then observe their
 * order. A context that was stopped or ran out of work must be restarted before it runs again.
 */
#include "EventLoop/AsioDescriptorWatch.h"
#include "EventLoop/AsioMainQueue.h"
#include "EventLoop/SystemClock.h"
#include "Logging/StderrLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <cstdint>
#include <limits>
#include <utility>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Posix/UniqueFd.h"

namespace orvale {
namespace {

using ::testing::ElementsAre;

TEST(AsioMainQueueTest, RunsTasksInOrderAndDelaysByDeadline) {
  asio::io_context context;
  AsioMainQueue queue(context);
  std::vector<std::string> ran;
  // Made before the 10 ms task yet expected after it: the deadline decides, not the order of the
  // calls.
  auto late = queue.after(0.03, [&] { ran.push_back("after 30 ms"); });
  auto early = queue.after(0.01, [&] {
    ran.push_back("after 10 ms");
    // Stops the loop with the 30 ms task still pending, so the second run can show that it was
    // kept.
    context.stop();
  });
  queue.async([&] { ran.push_back("async 1"); });
  std::thread other([&] { queue.async([&] { ran.push_back("async 2"); }); });
  // Joining before the loop runs fixes the order: "async 2" is certainly queued after "async 1".
  other.join();
  context.run();
  EXPECT_THAT(ran, ElementsAre("async 1", "async 2", "after 10 ms"));
  context.restart();
  context.run();
  EXPECT_THAT(ran, ElementsAre("async 1", "async 2", "after 10 ms", "after 30 ms"));
}

TEST(AsioMainQueueTest, CancelledItemsNeverRun) {
  asio::io_context context;
  AsioMainQueue queue(context);
  int ran = 0;
  auto item = queue.after(0.01, [&] { ++ran; });
  EXPECT_FALSE(item->isCancelled());
  item->cancel();
  // A second cancel must be harmless.
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
  queue.after(0.02, [] {});  // keeps the loop running past the first deadline
  context.run();
  EXPECT_EQ(ran, 0);

  // An item whose task has started is not cancelled any more.
  context.restart();
  std::shared_ptr<WorkItem> self;
  // The task cancels its own item through `self`, which is assigned before the loop runs and so is
  // set by the time the task starts.
  self = queue.after(0, [&] {
    self->cancel();
    ++ran;
  });
  context.run();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(self->isCancelled());
}

TEST(AsioMainQueueTest, RepeatingTimerFiresUntilInvalidated) {
  asio::io_context context;
  AsioMainQueue queue(context);
  int fired = 0;
  std::unique_ptr<RepeatingTimer> timer;
  // Timers never fire early: the k-th firing comes k periods after the
  // timer was made, the first one included.
  constexpr auto kPeriod = std::chrono::milliseconds(5);
  const auto made = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> firedAfter;
  timer = queue.every(0.005, [&] {
    firedAfter.push_back(std::chrono::steady_clock::now() - made);
    // The timer invalidates itself from within its own firing; without this it would stay pending
    // and run() below would never return.
    if (++fired == 3) timer->invalidate();
  });
  context.run();  // returns once nothing is pending
  EXPECT_EQ(fired, 3);
  ASSERT_EQ(firedAfter.size(), 3u);
  // For k = 2 the third firing must come at least 15 ms after the timer was made. There is no
  // upper limit, as a busy machine may fire late.
  for (int k = 0; k < 3; ++k) EXPECT_GE(firedAfter[k], (k + 1) * kPeriod) << "firing " << k + 1;

  context.restart();
  int other = 0;
  auto dropped = queue.every(0.005, [&] { ++other; });
  dropped.reset();  // destroying invalidates
  context.run();
  EXPECT_EQ(other, 0);
}

// Whatever a task throws, through either port, is dropped and reported; the
// tasks after it still run.
TEST(AsioMainQueueTest, ATaskThatThrowsIsReportedAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    std::function<void(AsioMainQueue&, Task)> submit;
  };
  // Holds the repeating timers, since destroying one invalidates it before it could fire.
  std::vector<std::unique_ptr<RepeatingTimer>> timers;
  const Case cases[] = {
      {"async", [](AsioMainQueue& q, Task t) { q.async(std::move(t)); }},
      {"after, seconds", [](AsioMainQueue& q, Task t) { (void)q.after(0.001, std::move(t)); }},
      {"after, the bridge's", [](AsioMainQueue& q, Task t) {
         // The cast to the base class selects its overload that takes milliseconds instead of
         // seconds.
         static_cast<mediaremote::MainQueue&>(q).after(std::chrono::milliseconds(1), std::move(t));
       }},
      {"every", [&](AsioMainQueue& q, Task t) { timers.push_back(q.every(0.001, std::move(t))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    std::vector<std::string> failures;
    AsioMainQueue queue(context, [&](std::string_view what) { failures.emplace_back(what); });
    bool thrown = false;
    c.submit(queue, [&] {
      if (thrown) return;  // a repeating timer's later firings
      thrown = true;
      throw std::runtime_error("task failed");
    });
    // The returned item is discarded on purpose; the task still runs.
    bool later = false;
    (void)queue.after(0.01, [&] {
      later = true;
      queue.stop();
    });
    queue.run();
    // The vector outlives this round's queue and context, so its timers have to go before those
    // do.
    timers.clear();
    EXPECT_TRUE(later);
    EXPECT_THAT(failures, ElementsAre("task failed"));
  }
}

TEST(AsioMainQueueTest, AHandlerOfTheContextThatThrowsIsReportedToo) {
  asio::io_context context;
  std::vector<std::string> failures;
  AsioMainQueue queue(context, [&](std::string_view what) { failures.emplace_back(what); });
  // Posted straight to the context, past the queue's own task calls, so the exception comes out of
  // the context's run. queue.run() has to report it and carry on, or the stop queued next would
  // not be reached. An int has no what(), hence the fixed text expected below.
  asio::post(context, [] { throw 7; });
  queue.async([&] { queue.stop(); });
  queue.run();
  EXPECT_THAT(failures, ElementsAre("an exception that is not a std::exception"));

  // Without a handler the failure is dropped quietly.
  asio::io_context quiet;
  AsioMainQueue dropping(quiet);
  dropping.async([] { throw std::runtime_error("dropped"); });
  dropping.async([&] { dropping.stop(); });
  // Returning from run() is the check here: the exception neither escapes nor keeps the second
  // task from stopping the loop.
  dropping.run();
}

// The descriptor watch: each arm gives one call, on readiness or at the
// deadline, whichever is first; a later arm replaces it; a null callback
// disarms; another descriptor replaces the one watched.
class DescriptorWatchTest : public ::testing::Test {
 protected:
  // The largest value serves as a deadline that does not come within a test, leaving readiness
  // alone to trigger.
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  void SetUp() override {
    for (auto* pipe : {&a_, &b_}) {
      int fds[2];
      // Non-blocking, so that drain() ends with an error on an empty pipe instead of waiting for
      // more.
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
      pipe->first = UniqueFd(fds[0]);
      pipe->second = UniqueFd(fds[1]);
    }
  }

  // The watch takes a plain function and a context pointer, so the fixture passes itself as
  // `self`.
  static void fired(void* self) { ++static_cast<DescriptorWatchTest*>(self)->calls_; }

  // Runs the loop for `ms`; the calls made meanwhile.
  int runFor(int ms) {
    const int before = calls_;
    // An earlier run may have ended for lack of work, which leaves the context stopped; run_for()
    // would then return at once.
    context_.restart();
    context_.run_for(std::chrono::milliseconds(ms));
    return calls_ - before;
  }

  static std::uint64_t inMs(int ms) {
    // Deadlines are absolute: microseconds on the steady clock, not a delay from now.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          (std::chrono::steady_clock::now() +
                                           std::chrono::milliseconds(ms))
                                              .time_since_epoch())
                                          .count());
  }

  static void put(const UniqueFd& writer) { ASSERT_EQ(::write(writer.get(), "x", 1), 1); }
  static void drain(const UniqueFd& reader) {
    char buffer[16];
    while (::read(reader.get(), buffer, sizeof buffer) > 0) {
    }
  }

  // Declared before watch_, which is built on it and must be destroyed first.
  asio::io_context context_;
  AsioDescriptorWatch watch_{context_};
  std::pair<UniqueFd, UniqueFd> a_, b_;  // read end, write end
  int calls_ = 0;
};

TEST_F(DescriptorWatchTest, ReadinessOncePerArm) {
  watch_.arm(a_.first.get(), POLLIN, kNever, &fired, this);
  EXPECT_EQ(runFor(20), 0) << "nothing to read";
  put(a_.second);
  EXPECT_EQ(runFor(20), 1);
  put(a_.second);
  EXPECT_EQ(runFor(20), 0) << "not armed again";
  // Two unread bytes are in the pipe by now; emptying it ties the next call to the byte written
  // after arming.
  drain(a_.first);
  watch_.arm(a_.first.get(), POLLIN, kNever, &fired, this);
  put(a_.second);
  EXPECT_EQ(runFor(20), 1) << "armed again after reading up";
}

TEST_F(DescriptorWatchTest, DeadlinesAndReplacement) {
  // With descriptor -1 and no events there is nothing to watch, so only the timer can give the
  // call.
  watch_.arm(-1, 0, inMs(10), &fired, this);
  EXPECT_EQ(runFor(50), 1) << "the deadline alone";
  watch_.arm(a_.first.get(), POLLIN, inMs(10), &fired, this);
  watch_.arm(a_.first.get(), POLLIN, inMs(200), &fired, this);
  EXPECT_EQ(runFor(60), 0) << "the later deadline replaced the earlier";
  // One call, not two: the replaced 10 ms deadline leaves nothing behind, and the 200 ms one falls
  // within this run.
  EXPECT_EQ(runFor(300), 1);
  watch_.arm(a_.first.get(), POLLIN, inMs(10), &fired, this);
  watch_.arm(a_.first.get(), POLLIN, kNever, nullptr, nullptr);
  put(a_.second);
  EXPECT_EQ(runFor(50), 0) << "disarmed: neither readiness nor the deadline";
}

TEST_F(DescriptorWatchTest, AnotherDescriptorReplacesTheFirst) {
  watch_.arm(a_.first.get(), POLLIN, kNever, &fired, this);
  watch_.arm(b_.first.get(), POLLIN, kNever, &fired, this);
  put(a_.second);
  EXPECT_EQ(runFor(20), 0) << "the first is no longer watched";
  put(b_.second);
  EXPECT_EQ(runFor(20), 1);
  // Both pipes still hold a byte; they are emptied so that the last step starts from no readiness.
  drain(a_.first);
  drain(b_.first);
  // Back to the first, whose descriptor is registered anew.
  watch_.arm(a_.first.get(), POLLIN, kNever, &fired, this);
  put(a_.second);
  EXPECT_EQ(runFor(20), 1);
}

TEST(SystemWallClockTest, IsSecondsSinceTheEpoch) {
  double now = SystemWallClock().now();
  // A clock that counts from boot would fall far below this bound.
  EXPECT_GT(now, 1.7e9);
  EXPECT_NE(now, static_cast<double>(static_cast<long long>(now)));  // carries a fraction
}

TEST(StderrLogTest, OneLinePerMessageWithItsPriority) {
  EXPECT_EQ(StderrLog::formatLine('6', "OrvalePowerHelper 1 ready"), "<6>OrvalePowerHelper 1 ready\n");
  struct {
    const char* name;
    std::string message;
    std::string line;
  } breaks[] = {
      {"LF and CR", "a\nb\r", "<3>a b \n"},
      {"VT and FF", "a\vb\fc", "<3>a b c\n"},
      {"NEL", "a\xC2\x85z", "<3>a z\n"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "<3>a b c\n"},
      {"other text unchanged", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \x1B[1m\t", "<3>\xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \x1B[1m\t\n"},
      {"a cut sequence stays", "a\xE2\x80", "<3>a\xE2\x80\n"},
  };
  // Each break becomes one space even when it takes several bytes, as NEL does with two. An
  // incomplete sequence is no break and passes through unchanged.
  for (auto& c : breaks) EXPECT_EQ(StderrLog::formatLine('3', c.message), c.line) << c.name;
  // The journal also ends an entry at a NUL byte; a client's reason with one
  // must not start a second entry with a priority of its own.
  EXPECT_EQ(StderrLog::formatLine('6', std::string("Holding: lid sleep off (x\0<3>forged)", 36)),
            "<6>Holding: lid sleep off (x <3>forged)\n");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  {
    // The write end closes with this block, so if nothing was logged the read below sees end of
    // file instead of blocking.
    UniqueFd writer(fds[1]);
    StderrLog log(writer.get());
    log.info("Idle, exiting");
    log.error("pmset couldn't run: No such file or directory");
  }
  char buffer[256];
  ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
  // A failed read gives -1, which must not be turned into a huge size.
  EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0),
            "<6>Idle, exiting\n<3>pmset couldn't run: No such file or directory\n");
}

}  // namespace
}  // namespace orvale
