// Repeated identical lines collapsed into one line and a count per window,
// so a failure that repeats on every call (a tool that cannot start, a
// process out of descriptors) cannot flood the journal and push the lines
// that matter out of it.
//
// The first line of a kind is written. Its repeats within the window that
// starts there are counted, and when the window ends one line reports them
// ("<line> (N more times in the last 10 s)") and the next window starts; a
// window without repeats ends the kind, so its next line is written again.
// A steady flood thus writes one line per window.
//
// Not thread-safe, and no clock of its own: callers pass the time, on the
// monotonic clock, and take the reports that are due (reports()) before
// passing a line and whenever nextReport() comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvale {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `kinds` kinds are followed at once; a line of another kind
  // beyond them is always written.
  explicit RepeatedLines(Clock::duration window, size_t kinds = 64)
      : window_(window), kinds_(kinds) {}

  // True when `line`, at `now`, is to be written; false when it is counted.
  bool pass(const std::string& line, Clock::time_point now);

  // The reports of the windows that ended by `now`, in the order of their
  // lines' first appearance.
  std::vector<std::string> reports(Clock::time_point now);

  // The reports of every window still open, whatever the time; the kinds are
  // forgotten.
  std::vector<std::string> flush();

  // When the earliest window ends; none while no kind is followed.
  std::optional<Clock::time_point> nextReport() const;

  // "<line> (N more times in the last <window>)".
  static std::string report(const std::string& line, size_t repeats, Clock::duration window);

 private:
  struct Kind {
    Clock::time_point windowEnd;
    size_t repeats = 0;
    std::uint64_t order = 0;
  };

  Clock::duration window_;
  size_t kinds_;
  std::uint64_t nextOrder_ = 0;
  std::map<std::string, Kind> followed_;
};

}  // namespace orvale
