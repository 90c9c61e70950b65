// The Log port as tests see it: every line recorded as "info: <message>" or
// "error: <message>", in order, from any thread. Several fakes may share one
// Journal, which keeps the order of everything the machine would see.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PowerHelper/Ports.h"

namespace orvale::fakes {

// One ordered list of events across fakes, e.g. "pmset -g", "marker create",
// "info: Idle, exiting", "exit 0". Main thread only.
struct Journal {
  std::vector<std::string> events;
  void add(std::string event) { events.push_back(std::move(event)); }
  void clear() { events.clear(); }
};

inline void note(Journal* journal, std::string event) {
  if (journal) journal->add(std::move(event));
}

class RecordingLog final : public Log {
 public:
  // A journal, if given, is only written from the main thread.
  explicit RecordingLog(Journal* journal = nullptr) : journal_(journal) {}
  void info(const std::string& message) override { add("info: " + message); }
  void error(const std::string& message) override { add("error: " + message); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string last() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? std::string() : lines_.back();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    note(journal_, line);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Journal* journal_;
};

}  // namespace orvale::fakes
