// Fakes of the bridge core's ports and of MediaRemote, for the core's unit
// tests. Each fake records what was asked of it into one shared event list,
// so a test asserts the whole sequence in one expectation; the fake queue's
// time moves only when the test calls advance().
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MediaRemoteHelper/MediaRemote.h"
#include "MediaRemoteHelper/Ports.h"
#include "Common/ThreadAnnotations.h"

namespace orvale::mediaremote::testing {

using namespace std::chrono_literals;

class Events {
 public:
  void add(std::string event) ORVALE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    list_.push_back(std::move(event));
  }
  std::vector<std::string> take() ORVALE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::exchange(list_, {});
  }

 private:
  Mutex mutex_;
  std::vector<std::string> list_ ORVALE_GUARDED_BY(mutex_);
};

// A serial queue with virtual time. async() is safe from any thread; tasks
// run only inside drain() and advance(), on the test's thread. With
// failAsync or failAfter set, those calls throw as when out of memory.
class FakeQueue final : public MainQueue {
 public:
  void async(Task task) override ORVALE_EXCLUDES(mutex_) {
    if (failAsync) throw std::bad_alloc();
    MutexLock lock(mutex_);
    ready_.push_back(std::move(task));
  }
  void after(std::chrono::nanoseconds delay, Task task) override {
    if (failAfter) throw std::bad_alloc();
    timers_.push_back({now_ + delay, nextTimer_++, std::move(task)});
  }
  void run() noexcept override { ran = true; }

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

  // Runs the first ready task only; false when there is none.
  bool runOne() {
    Task task;
    {
      MutexLock lock(mutex_);
      if (ready_.empty()) return false;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    task();
    return true;
  }

  // Moves time forward by `by`, firing the timers that fall due in due order
  // and draining after each.
  void advance(std::chrono::nanoseconds by) {
    const auto end = now_ + by;
    drain();
    for (;;) {
      auto due =
          std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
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
  std::size_t readyTasks() ORVALE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return ready_.size();
  }
  std::vector<std::chrono::nanoseconds> timerDelays() const {
    std::vector<std::chrono::nanoseconds> delays;
    for (const Timer& timer : timers_) delays.push_back(timer.due - now_);
    return delays;
  }

  std::atomic<bool> failAsync{false};
  bool failAfter = false;
  bool ran = false;

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    int order;
    Task task;
  };
  Mutex mutex_;
  std::deque<Task> ready_ ORVALE_GUARDED_BY(mutex_);
  std::chrono::nanoseconds now_{0};
  int nextTimer_ = 0;
  std::vector<Timer> timers_;  // test thread only
};

class RecordingOutput final : public Output {
 public:
  explicit RecordingOutput(Events& events) : events_(events) {}
  void writeLine(std::string_view line) noexcept override {
    lines.emplace_back(line);
    std::string shown(line);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    events_.add("write " + shown);
    if (onWrite) onWrite();
  }
  void exitProcess(int status) noexcept override { events_.add("exit " + std::to_string(status)); }

  std::vector<std::string> lines;
  std::function<void()> onWrite;  // runs after each line is recorded

 private:
  Events& events_;
};

// Standard input the test feeds: start() keeps the handlers, which the test
// then calls as the reader thread would.
class FakeInput final : public CommandInput {
 public:
  explicit FakeInput(Events& events) : events_(events) {}
  void start(std::function<void(std::string_view)> lineHandler,
             std::function<void()> endedHandler) override {
    if (failStart) throw std::runtime_error("no thread");
    events_.add("readCommands");
    line = std::move(lineHandler);
    ended = std::move(endedHandler);
  }

  std::function<void(std::string_view)> line;
  std::function<void()> ended;
  bool failStart = false;

 private:
  Events& events_;
};

// A MediaRemote of scripted answers. Each query is answered later through
// the queue, as the framework must.
struct FakeMediaRemote {
  FakeMediaRemote(Events& e, MainQueue& q) : events(e), queue(q) {}

  Events& events;
  MainQueue& queue;
  InfoDictionary info;  // empty: no information
  bool playing = false;
  bool nullClient = false;
  std::optional<std::string> bundleID = "com.example.own";
  std::optional<std::string> parentBundleID;
  // While true, info queries wait until releaseInfo().
  bool holdInfo = false;
  // Runs inside each info query, before it is answered.
  std::function<void()> onGetInfo;
  // The storage lent with the last info query (its artwork's capacity).
  std::size_t lentArtworkCapacity = 0;

  std::vector<InfoHandler> held;

  void releaseInfo() {
    for (InfoHandler& handler : std::exchange(held, {})) answerInfo(std::move(handler));
  }

  void answerInfo(InfoHandler handler) {
    queue.async([this, handler = std::move(handler)] { handler(info); });
  }

  // The function of `entry` over this fake.
  void bind(MediaRemoteEntry entry, MediaRemoteTable& mr);
};

inline int theClient = 0;

inline void FakeMediaRemote::bind(MediaRemoteEntry entry, MediaRemoteTable& mr) {
  switch (entry) {
    case MediaRemoteEntry::registerForNowPlayingNotifications:
      mr.registerForNowPlayingNotifications = [this] { events.add("register"); };
      return;
    case MediaRemoteEntry::getNowPlayingInfo:
      mr.getNowPlayingInfo = [this](InfoDictionary storage, InfoHandler handler) {
        events.add("getInfo");
        lentArtworkCapacity = 0;
        const auto artwork = storage.find(kInfoArtworkData);
        if (artwork != storage.end()) {
          if (const auto* data = std::get_if<DataValue>(&artwork->second)) {
            lentArtworkCapacity = data->bytes.capacity();
          }
        }
        if (onGetInfo) onGetInfo();
        if (holdInfo) {
          held.push_back(std::move(handler));
          return;
        }
        answerInfo(std::move(handler));
      };
      return;
    case MediaRemoteEntry::getNowPlayingApplicationIsPlaying:
      mr.getNowPlayingApplicationIsPlaying = [this](PlayingHandler handler) {
        events.add("getIsPlaying");
        queue.async([handler = std::move(handler), playing = playing] { handler(playing); });
      };
      return;
    case MediaRemoteEntry::getNowPlayingClient:
      mr.getNowPlayingClient = [this](ClientHandler handler) {
        events.add("getClient");
        const auto* client =
            nullClient ? nullptr : reinterpret_cast<const NowPlayingClient*>(&theClient);
        queue.async([handler = std::move(handler), client] { handler(client); });
      };
      return;
    case MediaRemoteEntry::clientGetBundleIdentifier:
      mr.clientGetBundleIdentifier = [this](const NowPlayingClient& client) {
        events.add(&client == reinterpret_cast<const NowPlayingClient*>(&theClient)
                       ? "bundleID"
                       : "bundleID(other client)");
        return bundleID;
      };
      return;
    case MediaRemoteEntry::clientGetParentAppBundleIdentifier:
      mr.clientGetParentAppBundleIdentifier = [this](const NowPlayingClient& client) {
        events.add(&client == reinterpret_cast<const NowPlayingClient*>(&theClient)
                       ? "parentBundleID"
                       : "parentBundleID(other client)");
        return parentBundleID;
      };
      return;
    case MediaRemoteEntry::sendCommand:
      mr.sendCommand = [this](std::int32_t command) {
        events.add("sendCommand " + std::to_string(command));
      };
      return;
    case MediaRemoteEntry::setElapsedTime:
      mr.setElapsedTime = [this](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "setElapsedTime %.17g", seconds);
        events.add(text);
      };
      return;
  }
}

// A loader over the fake; `missing` names the symbols it lacks.
class FakeLoader final : public MediaRemoteLoader {
 public:
  FakeLoader(Events& events, FakeMediaRemote& fake) : events_(events), fake_(fake) {}
  bool open(const char* path) override {
    events_.add(std::string("open ") + path);
    return opens;
  }
  void lookUp(MediaRemoteEntry entry, MediaRemoteTable& mr) override {
    const char* symbol = kMediaRemoteSymbols[static_cast<int>(entry)];
    events_.add(std::string("lookup ") + symbol);
    if (missing.count(symbol) != 0) return;
    fake_.bind(entry, mr);
  }

  bool opens = true;
  std::set<std::string> missing;

 private:
  Events& events_;
  FakeMediaRemote& fake_;
};

}  // namespace orvale::mediaremote::testing
