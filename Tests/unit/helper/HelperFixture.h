// A Helper wired to fakes, with one journal of everything the machine sees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DaemonFakes.h"
#include "Helper.h"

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
        HelperPorts{queue, clock, tool, readings, marker, log, process, observers});
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Accepts a new connection and lets the main queue record it.
  std::shared_ptr<fakes::FakeConnection> connect() {
    auto c = std::make_shared<fakes::FakeConnection>();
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

  fakes::Journal journal;
  fakes::FakeWallClock clock{kStart};
  fakes::FakeMainQueue queue;
  fakes::FakePowerTool tool{&journal};
  fakes::FakeReadings readings;
  fakes::FakeMarkerFile marker{&journal};
  fakes::RecordingLog log{&journal};
  fakes::FakeProcess process{&journal};
  fakes::FakeChangeObservers observers;
  fakes::FakeListener listener;
  std::shared_ptr<Helper> helper;
};

class HelperFixture : public ::testing::Test, protected Rig {};

// What a hold that turns lid sleep off itself shows, given its reason.
inline Events ownHoldEvents(const std::string& reason) {
  return {"pmset -g", "marker create", "pmset -a disablesleep 1", "pmset -g",
          "info: Holding: lid sleep off (" + reason + ")"};
}

// What ending an own hold shows, given the reason word.
inline Events ownReleaseEvents(const std::string& word) {
  return {"pmset -a disablesleep 0", "marker remove",
          "info: Released: lid sleep back on (" + word + ")"};
}

inline Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace orvale
