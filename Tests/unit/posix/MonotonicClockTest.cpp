// The monotonic clock's conversions at their edges: a deadline past the
// clock's range, a wait shorter than poll()'s unit, a deadline passed.
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "Posix/MonotonicClock.h"

namespace orvale {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Checks the conversions between monotonic time points, unsigned microseconds and poll() timeouts,
// above all where a value does not fit its target type. Time points lose what is below a
// microsecond, and negative ones become 0, not a huge unsigned number.
TEST(MonotonicClockTest, MicrosecondsAndTimePointsConvertBothWays) {
  const MonotonicClock::time_point at = MonotonicClock::now();
  const std::uint64_t us = monotonicMicroseconds(at);
  EXPECT_EQ(monotonicTimePoint(us), std::chrono::floor<microseconds>(at));
  EXPECT_EQ(monotonicMicroseconds(monotonicTimePoint(us)), us);
  EXPECT_EQ(monotonicMicroseconds(MonotonicClock::time_point(microseconds(-5))), 0u);
}

TEST(MonotonicClockTest, ADeadlineBeyondTheClocksRangeIsItsLast) {
  // This count is too large for a signed 64-bit value. It must stop at the clock's last time
  // point, since wrapping round would put the deadline in the past.
  const MonotonicClock::time_point last =
      monotonicTimePoint(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_GT(last, MonotonicClock::now() + std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(last, monotonicTimePoint(std::numeric_limits<std::int64_t>::max()));
}

TEST(MonotonicClockTest, PollTimeoutsRoundUpAndStayInRange) {
  // Rounding up turns 250 ms and 1 ns into 251; rounding down would wake poll() before the
  // deadline. Past deadlines give 0, and long waits are capped at one day, 86400000 ms, which fits
  // an int.
  const struct {
    MonotonicClock::duration left;
    int timeout;
  } cases[] = {
      {nanoseconds(1), 1},
      {std::chrono::milliseconds(250), 250},
      {std::chrono::milliseconds(250) + nanoseconds(1), 251},
      {nanoseconds(0), 0},
      {-std::chrono::seconds(3), 0},
      {std::chrono::hours(24), 24 * 3600 * 1000},
      {std::chrono::hours(24 * 365), 24 * 3600 * 1000},
      {MonotonicClock::duration::max(), 24 * 3600 * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(pollTimeout(c.left), c.timeout);
  }
}

}  // namespace
}  // namespace orvale
