// The monotonic clock in the units the system calls take: CLOCK_MONOTONIC
// microseconds (sd-bus's timeouts, the descriptor watch's deadlines) and
// poll()'s milliseconds. The steady clock reads CLOCK_MONOTONIC, so its time
// points and those microseconds convert both ways.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvale {

using MonotonicClock = std::chrono::steady_clock;

// `at`, by default now, in monotonic microseconds.
inline std::uint64_t monotonicMicroseconds(MonotonicClock::time_point at = MonotonicClock::now()) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  return us.count() > 0 ? static_cast<std::uint64_t>(us.count()) : 0;
}

// The time point `us` monotonic microseconds after the clock's start; one
// beyond the clock's range is its last.
inline MonotonicClock::time_point monotonicTimePoint(std::uint64_t us) {
  constexpr auto kLast = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(MonotonicClock::duration::max())
          .count());
  return MonotonicClock::time_point(std::chrono::microseconds(std::min(us, kLast)));
}

// A poll() timeout for `left`: whole milliseconds rounded up, so a wait never
// ends before its deadline; 0 once it has passed; at most a day, so a
// distant deadline fits an int.
inline int pollTimeout(MonotonicClock::duration left) {
  constexpr std::int64_t kLongest = 24L * 3600 * 1000;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kLongest));
}

}  // namespace orvale
