#include "Logging/RepeatedLines.h"

#include <algorithm>
#include <utility>

namespace orvale {

namespace {

// The reports, in the order their kinds first appeared.
std::vector<std::string> inOrder(std::vector<std::pair<std::uint64_t, std::string>> due) {
  std::sort(due.begin(), due.end());
  std::vector<std::string> lines;
  lines.reserve(due.size());
  for (auto& [order, line] : due) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

bool RepeatedLines::pass(const std::string& line, Clock::time_point now) {
  auto found = followed_.find(line);
  if (found != followed_.end()) {
    Kind& kind = found->second;
    // Repeats left from an ended window are still counted: they belong to
    // the report that reports() has yet to give.
    if (now < kind.windowEnd || kind.repeats > 0) {
      ++kind.repeats;
      return false;
    }
    followed_.erase(found);  // a window without repeats ended the kind
  }
  if (followed_.size() >= kinds_) return true;
  followed_.emplace(line, Kind{now + window_, 0, nextOrder_++});
  return true;
}

std::vector<std::string> RepeatedLines::reports(Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, std::string>> due;
  for (auto it = followed_.begin(); it != followed_.end();) {
    Kind& kind = it->second;
    if (now < kind.windowEnd) {
      ++it;
      continue;
    }
    if (kind.repeats == 0) {
      it = followed_.erase(it);
      continue;
    }
    due.emplace_back(kind.order, report(it->first, kind.repeats, window_));
    kind.repeats = 0;
    kind.windowEnd += window_;
    // Taken late: repeats past the window's end went into this report, and
    // the window after it has passed too.
    if (kind.windowEnd <= now) {
      it = followed_.erase(it);
      continue;
    }
    ++it;
  }
  return inOrder(std::move(due));
}

std::vector<std::string> RepeatedLines::flush() {
  std::vector<std::pair<std::uint64_t, std::string>> due;
  for (auto& [line, kind] : followed_) {
    if (kind.repeats > 0) due.emplace_back(kind.order, report(line, kind.repeats, window_));
  }
  followed_.clear();
  return inOrder(std::move(due));
}

std::optional<RepeatedLines::Clock::time_point> RepeatedLines::nextReport() const {
  std::optional<Clock::time_point> next;
  for (const auto& [line, kind] : followed_) {
    if (!next || kind.windowEnd < *next) next = kind.windowEnd;
  }
  return next;
}

std::string RepeatedLines::report(const std::string& line, size_t repeats,
                                  Clock::duration window) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  return line + " (" + std::to_string(repeats) + (repeats == 1 ? " more time" : " more times") +
         " in the last " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + ")";
}

}  // namespace orvale
