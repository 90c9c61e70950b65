#include "LineSplitter.h"

namespace orvale::mediaremote {

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part =
        bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    bytes.remove_prefix(part.size());
    const bool complete = end != std::string_view::npos;
    if (!skipping_ && pending_.size() + part.size() <= cap_) {
      if (complete && pending_.empty()) {
        line(part);  // no copy for a whole line within one read
        continue;
      }
      pending_.append(part);
      if (complete) {
        line(pending_);
        pending_.clear();
      }
      continue;
    }
    // Over the cap: drop what is held and the rest up to the line feed.
    pending_.clear();
    pending_.shrink_to_fit();
    skipping_ = !complete;
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& line) {
  if (!skipping_ && !pending_.empty()) line(pending_);
  pending_.clear();
  skipping_ = false;
}

}  // namespace orvale::mediaremote
