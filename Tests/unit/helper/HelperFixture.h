// A Helper wired to fakes, with one journal of everything the machine sees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DaemonFakes.h"
#include "Helper.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {

using Events = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// A Helper over a fresh set of fakes. The wall clock moves along with the
// queue's virtual time unless a test jumps it.
struct Rig {
  static constexpr double kStart = 1'700'000'000.0;

  Rig() {
    queue.attachClock(&clock);
    helper = Helper::create(
        HelperPorts{queue, clock, tool, readings, marker, log, process, observers, authorizer});
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Accepts a new connection of `who` and lets the main queue record it.
  std::shared_ptr<fakes::FakeConnection> connect(Caller who = {4242, 1000, 77}) {
    auto c = std::make_shared<fakes::FakeConnection>(who);
    EXPECT_TRUE(helper->shouldAcceptNewConnection(listener, c));
    queue.runUntilIdle();
    return c;
  }

  std::optional<std::string> hold(const std::string& reason = "Compiling",
                                  std::int64_t floor = 20, double maxSeconds = 3600) {
    int replies = 0;
    std::optional<std::string> answer;
    helper->hold(reason, floor, maxSeconds, [&](std::optional<std::string> a) {
      ++replies;
      answer = std::move(a);
    });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
    return answer;
  }

  void release() {
    int replies = 0;
    helper->release([&] { ++replies; });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
  }

  bool heartbeat() {
    int replies = 0;
    bool answer = false;
    helper->heartbeat([&](bool h) {
      ++replies;
      answer = h;
    });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
    return answer;
  }

  std::string statusJson() {
    int replies = 0;
    std::vector<std::uint8_t> data;
    helper->status([&](std::vector<std::uint8_t> d) {
      ++replies;
      data = std::move(d);
    });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
    return std::string(data.begin(), data.end());
  }

  // What the fakes show of the Helper's state, without asking it.
  // The check timer runs exactly while a hold is active (a pending retry of
  // lid sleep that did not come back on is a timer too: tests of that read
  // the status instead).
  bool holding() const { return queue.liveTimers() == 1; }
  // Only the idle exit uses delayed items.
  bool idleExitArmed() const { return !queue.pendingDeadlines().empty(); }
  // The status record as a client reads it; the "pmset -g" it costs is left
  // out of the journal and the tool's calls.
  PowerHelperStatus peek() {
    const std::size_t events = journal.events.size();
    const std::size_t calls = tool.calls.size();
    auto decoded = PowerHelperStatus::decode(statusJson());
    EXPECT_TRUE(decoded);
    journal.events.erase(journal.events.begin() + static_cast<std::ptrdiff_t>(events),
                         journal.events.end());
    tool.calls.resize(calls);
    return decoded.value_or(PowerHelperStatus{});
  }
  std::optional<HelperRelease> lastRelease() {
    auto raw = peek().lastRelease;
    if (!raw) return std::nullopt;
    return HelperRelease::fromRawValue(*raw);
  }
  bool userDisabled() { return peek().userDisabled; }

  fakes::Journal journal;
  fakes::FakeWallClock clock{kStart};
  fakes::FakeMainQueue queue;
  fakes::FakePowerTool tool{&journal};
  fakes::FakeReadings readings;
  fakes::FakeMarkerFile marker{&journal};
  fakes::RecordingLog log{&journal};
  fakes::FakeProcess process{&journal};
  fakes::FakeChangeObservers observers;
  fakes::FakeAuthorizer authorizer{&journal};
  fakes::FakeListener listener;
  std::shared_ptr<Helper> helper;
};

class HelperFixture : public ::testing::Test, protected Rig {};

// What a hold that turns lid sleep off itself shows, given its reason.
inline Events ownHoldEvents(const std::string& reason) {
  return {"pmset -g", "marker create", "pmset -a disablesleep 1", "pmset -g",
          "info: Holding: lid sleep off (" + reason + ")"};
}

// What ending an own hold shows, given the reason word: the change is undone,
// read back, and only then the marker goes.
inline Events ownReleaseEvents(const std::string& word) {
  return {"pmset -a disablesleep 0", "pmset -g", "marker remove",
          "info: Released: lid sleep back on (" + word + ")"};
}

inline Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace orvale
