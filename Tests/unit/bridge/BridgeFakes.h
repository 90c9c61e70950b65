// Fakes of the bridge's ports and of a MediaRemote framework, for the core's
// unit tests. Each fake records what was asked of it into one shared event
// list, so a test asserts the whole sequence in one expectation; the fake
// queue's time moves only when the test calls advance().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "Binding.h"
#include "Ports.h"
#include "ThreadAnnotations.h"

namespace orvale::mediaremote::testing {

using namespace std::chrono_literals;

class Events {
 public:
  void add(std::string event) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    list_.push_back(std::move(event));
  }
  std::vector<std::string> take() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::exchange(list_, {});
  }

 private:
  Mutex mutex_;
  std::vector<std::string> list_ GUARDED_BY(mutex_);
};

// A serial queue with virtual time. async() is safe from any thread; tasks
// run only inside drain() and advance(), on the test's thread.
class FakeQueue final : public MainQueue {
 public:
  void async(Task task) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ready_.push_back(std::move(task));
  }
  void after(std::chrono::nanoseconds delay, Task task) override {
    timers_.push_back({now_ + delay, nextTimer_++, std::move(task)});
  }

  // Runs ready tasks, including those they submit, until none is left.
  void drain() {
    for (;;) {
      Task task;
      {
        MutexLock lock(mutex_);
        if (ready_.empty()) return;
        task = std::move(ready_.front());
        ready_.pop_front();
      }
      task();
    }
  }

  // Moves time forward by `by`, firing the timers that fall due in due order
  // and draining after each.
  void advance(std::chrono::nanoseconds by) {
    const auto end = now_ + by;
    drain();
    for (;;) {
      auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (due == timers_.end() || due->due > end) break;
      now_ = due->due;
      Task task = std::move(due->task);
      timers_.erase(due);
      task();
      drain();
    }
    now_ = end;
  }

  std::size_t pendingTimers() const { return timers_.size(); }
  std::vector<std::chrono::nanoseconds> timerDelays() const {
    std::vector<std::chrono::nanoseconds> delays;
    for (const Timer& timer : timers_) delays.push_back(timer.due - now_);
    return delays;
  }

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    int order;
    Task task;
  };
  Mutex mutex_;
  std::deque<Task> ready_ GUARDED_BY(mutex_);
  std::chrono::nanoseconds now_{0};
  int nextTimer_ = 0;
  std::vector<Timer> timers_;  // test thread only
};

class RecordingOutput final : public Output {
 public:
  explicit RecordingOutput(Events& events) : events_(events) {}
  void writeLine(std::string_view line) override {
    lines.emplace_back(line);
    std::string shown(line);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    events_.add("write " + shown);
    if (onWrite) onWrite();
  }
  void exitProcess(int status) override { events_.add("exit " + std::to_string(status)); }

  std::vector<std::string> lines;
  std::function<void()> onWrite;  // runs after each line is recorded

 private:
  Events& events_;
};

// A framework of scripted answers behind C functions; the functions reach it
// through `current`, set by the test fixture.
struct FakeMediaRemote {
  explicit FakeMediaRemote(Events& e) : events(e) {}

  Events& events;
  // The info served: none gives a null pointer.
  std::optional<std::vector<OrvaleMRInfoEntry>> info;
  unsigned char playing = 0;  // the byte handed to the callback
  bool nullClient = false;
  const char* bundleID = "com.example.own";
  const char* parentBundleID = nullptr;
  // While true, info queries wait until releaseInfo().
  bool holdInfo = false;
  // Runs inside each info query, before it is answered.
  std::function<void()> onGetInfo;
  const OrvaleMRDispatchQueue* registeredQueue = nullptr;

  struct HeldQuery {
    const OrvaleMRDispatchQueue* queue;
    OrvaleMRInfoCallback callback;
    void* context;
  };
  std::vector<HeldQuery> held;

  void releaseInfo();

  static inline FakeMediaRemote* current = nullptr;
};

namespace fake {

struct InfoAnswer {
  OrvaleMRInfoCallback callback;
  void* context;
  std::optional<std::vector<OrvaleMRInfoEntry>> entries;
};

inline void answerInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback,
                       void* context) {
  auto* answer = new InfoAnswer{callback, context, FakeMediaRemote::current->info};
  queue->submit(queue, [](void* c) {
    auto* a = static_cast<InfoAnswer*>(c);
    if (a->entries) {
      const OrvaleMRInfo info{a->entries->data(), a->entries->size()};
      a->callback(a->context, &info);
    } else {
      a->callback(a->context, nullptr);
    }
    delete a;
  }, answer);
}

inline void registerForNotifications(const OrvaleMRDispatchQueue* queue) {
  FakeMediaRemote::current->events.add("register");
  FakeMediaRemote::current->registeredQueue = queue;
}

inline void getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback,
                    void* context) {
  FakeMediaRemote& fake = *FakeMediaRemote::current;
  fake.events.add("getInfo");
  if (fake.onGetInfo) fake.onGetInfo();
  if (fake.holdInfo) {
    fake.held.push_back({queue, callback, context});
    return;
  }
  answerInfo(queue, callback, context);
}

struct PlayingAnswer {
  OrvaleMRIsPlayingCallback callback;
  void* context;
  unsigned char playing;
};

inline void getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                         void* context) {
  FakeMediaRemote::current->events.add("getIsPlaying");
  auto* answer = new PlayingAnswer{callback, context, FakeMediaRemote::current->playing};
  queue->submit(queue, [](void* c) {
    auto* a = static_cast<PlayingAnswer*>(c);
    a->callback(a->context, a->playing);
    delete a;
  }, answer);
}

inline int theClient = 0;

struct ClientAnswer {
  OrvaleMRClientCallback callback;
  void* context;
  OrvaleMRNowPlayingClientRef client;
};

inline void getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                      void* context) {
  FakeMediaRemote::current->events.add("getClient");
  auto* client = FakeMediaRemote::current->nullClient
                     ? nullptr
                     : reinterpret_cast<OrvaleMRNowPlayingClientRef>(&theClient);
  auto* answer = new ClientAnswer{callback, context, client};
  queue->submit(queue, [](void* c) {
    auto* a = static_cast<ClientAnswer*>(c);
    a->callback(a->context, a->client);
    delete a;
  }, answer);
}

inline const char* bundleIdentifier(OrvaleMRNowPlayingClientRef client) {
  FakeMediaRemote::current->events.add(client == nullptr ? "bundleID(null)" : "bundleID");
  return FakeMediaRemote::current->bundleID;
}

inline const char* parentBundleIdentifier(OrvaleMRNowPlayingClientRef client) {
  FakeMediaRemote::current->events.add(client == nullptr ? "parentBundleID(null)"
                                                         : "parentBundleID");
  return FakeMediaRemote::current->parentBundleID;
}

inline unsigned char sendCommand(std::int32_t command, const void* options) {
  FakeMediaRemote::current->events.add("sendCommand " + std::to_string(command) +
                                       (options == nullptr ? " null" : " options"));
  return 1;
}

inline void setElapsedTime(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "setElapsedTime %.17g", seconds);
  FakeMediaRemote::current->events.add(text);
}

inline void* const kFunctions[8] = {
    reinterpret_cast<void*>(&registerForNotifications),
    reinterpret_cast<void*>(&getInfo),
    reinterpret_cast<void*>(&getIsPlaying),
    reinterpret_cast<void*>(&getClient),
    reinterpret_cast<void*>(&bundleIdentifier),
    reinterpret_cast<void*>(&parentBundleIdentifier),
    reinterpret_cast<void*>(&sendCommand),
    reinterpret_cast<void*>(&setElapsedTime),
};

}  // namespace fake

inline void FakeMediaRemote::releaseInfo() {
  auto queries = std::exchange(held, {});
  for (const HeldQuery& query : queries) fake::answerInfo(query.queue, query.callback, query.context);
}

// A loader over the fake framework; `missing` names the symbols it lacks.
class FakeLoader final : public DynamicLoader {
 public:
  explicit FakeLoader(Events& events) : events_(events) {}
  bool open(const char* path) override {
    events_.add(std::string("open ") + path);
    return opens;
  }
  void* symbol(const char* name) override {
    events_.add(std::string("lookup ") + name);
    if (missing.count(name) != 0) return nullptr;
    for (int i = 0; i < 8; ++i) {
      if (std::string_view(name) == kMediaRemoteSymbols[i]) return fake::kFunctions[i];
    }
    return nullptr;
  }

  bool opens = true;
  std::set<std::string> missing;

 private:
  Events& events_;
};

}  // namespace orvale::mediaremote::testing
