// The Helper's hold state, safety monitor and operations, driven through its
// public operations and fake ports.
#include <functional>

#include "HelperFixture.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {
namespace {

using HelperTest = HelperFixture;

TEST_F(HelperTest, StartsIdleWithInitialLimits) {
  EXPECT_FALSE(helper->holding());
  EXPECT_FALSE(helper->userDisabled());
  EXPECT_EQ(helper->batteryFloor(), 20);
  EXPECT_EQ(helper->maxSeconds(), 28800.0);
  EXPECT_EQ(helper->lastRelease(), std::nullopt);
  EXPECT_EQ(helper->connectionCount(), 0u);
  EXPECT_FALSE(helper->hasCheckTimer());
  EXPECT_FALSE(helper->hasIdleExitItem());
  EXPECT_FALSE(helper->hasPowerSource());
  EXPECT_EQ(helper->holdStart(), kStart);
  EXPECT_EQ(helper->lastHeartbeat(), kStart);
  EXPECT_TRUE(journal.events.empty());
}

TEST_F(HelperTest, OperationsOnlyQueueWorkUntilTheMainQueueRuns) {
  bool replied = false;
  helper->hold("Compiling", 20, 3600, [&](std::optional<std::string>) { replied = true; });
  helper->heartbeat([&](bool) { replied = true; });
  helper->status([&](std::vector<std::uint8_t>) { replied = true; });
  helper->release([&] { replied = true; });
  EXPECT_EQ(queue.queuedTasks(), 4u);
  EXPECT_FALSE(replied);
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_FALSE(helper->holding());
}

TEST_F(HelperTest, OwnHoldWritesMarkerBeforeTurningLidSleepOff) {
  connect();
  EXPECT_EQ(hold("Compiling", 20, 3600), std::nullopt);
  EXPECT_EQ(journal.events, ownHoldEvents("Compiling"));
  EXPECT_TRUE(helper->holding());
  EXPECT_FALSE(helper->userDisabled());
  EXPECT_TRUE(helper->hasCheckTimer());
  EXPECT_EQ(queue.liveTimers(), 1);
  EXPECT_TRUE(marker.present);
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_EQ(helper->holdStart(), kStart);
  EXPECT_EQ(readings.batteryCalls, 1) << "one check runs at once";
  EXPECT_TRUE(heartbeat());
}

TEST_F(HelperTest, OffWithMarkerPresentIsAnOwnHold) {
  connect();
  tool.sleepDisabled = true;
  marker.present = true;
  EXPECT_EQ(hold("Render"), std::nullopt);
  EXPECT_EQ(journal.events, ownHoldEvents("Render"));
  EXPECT_FALSE(helper->userDisabled());
  release();
  EXPECT_FALSE(tool.sleepDisabled);
  EXPECT_FALSE(marker.present);
}

// A rule that already applies when the hold begins ends it in the check at
// the end of hold(), which then says so.
TEST_F(HelperTest, RuleAlreadyReachedEndsTheHoldAtOnce) {
  struct Case {
    const char* name;
    bool connected;
    std::function<void(fakes::FakeReadings&)> setup;
    HelperRelease reason;
  };
  const Case cases[] = {
      {"no client", false, [](fakes::FakeReadings&) {}, HelperRelease::clientGone},
      {"critical heat", true, [](fakes::FakeReadings& r) { r.thermalCritical = true; },
       HelperRelease::heat},
      {"battery at threshold", true,
       [](fakes::FakeReadings& r) { r.batteryReading = {true, 15}; }, HelperRelease::battery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.connected) rig.connect();
    c.setup(rig.readings);

    EXPECT_EQ(rig.hold("Compiling", 20, 3600),
              std::optional<std::string>("a safety limit was already reached"));
    EXPECT_EQ(rig.journal.events, concat(ownHoldEvents("Compiling"),
                                         ownReleaseEvents(std::string(c.reason.rawValue()))));
    EXPECT_EQ(rig.helper->lastRelease(), c.reason);
    EXPECT_FALSE(rig.helper->holding());
    EXPECT_FALSE(rig.helper->hasCheckTimer());
    EXPECT_EQ(rig.queue.liveTimers(), 0);
    EXPECT_FALSE(rig.marker.present);
    EXPECT_FALSE(rig.tool.sleepDisabled);
    // The idle exit is armed only when no client is left.
    EXPECT_EQ(rig.queue.pendingDeadlines(),
              c.connected ? std::vector<double>{} : std::vector<double>{60.0});
  }
}


TEST_F(HelperTest, RuleReachedLaterEndsTheHoldAtTheNextTick) {
  struct Case {
    const char* name;
    double maxSeconds;
    std::function<void(fakes::FakeReadings&)> change;  // applied right after hold
    double releasedAt;                                 // seconds after the hold
    HelperRelease reason;
  };
  const Case cases[] = {
      {"heat", 3600, [](fakes::FakeReadings& r) { r.thermalCritical = true; }, 30,
       HelperRelease::heat},
      {"battery", 3600, [](fakes::FakeReadings& r) { r.batteryReading = {true, 15}; }, 30,
       HelperRelease::battery},
      {"battery one above threshold holds", 3600,
       [](fakes::FakeReadings& r) { r.batteryReading = {true, 16}; }, 180,
       HelperRelease::noHeartbeat},
      {"mains power at a low level holds", 3600,
       [](fakes::FakeReadings& r) { r.batteryReading = {false, 1}; }, 180,
       HelperRelease::noHeartbeat},
      {"heartbeat stops", 3600, [](fakes::FakeReadings&) {}, 180, HelperRelease::noHeartbeat},
      {"time limit", 90, [](fakes::FakeReadings&) {}, 90, HelperRelease::timeLimit},
      {"time limit raised to 60", 10, [](fakes::FakeReadings&) {}, 60,
       HelperRelease::timeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    ASSERT_EQ(rig.hold("Compiling", 20, c.maxSeconds), std::nullopt);
    c.change(rig.readings);
    rig.journal.clear();

    // No heartbeat comes, so a hold that no other rule ends stops at 180 s.
    rig.queue.advance(c.releasedAt - 0.1);
    EXPECT_TRUE(rig.helper->holding()) << "released early";
    EXPECT_TRUE(rig.journal.events.empty());
    rig.queue.advance(0.1);
    EXPECT_FALSE(rig.helper->holding());
    EXPECT_EQ(rig.helper->lastRelease(), c.reason);
    EXPECT_EQ(rig.journal.events, ownReleaseEvents(std::string(c.reason.rawValue())));
    EXPECT_EQ(rig.clock.now() - kStart, c.releasedAt);
    // A released hold checks no more.
    int calls = rig.readings.batteryCalls;
    rig.queue.advance(300);
    EXPECT_EQ(rig.readings.batteryCalls, calls);
  }
}


TEST_F(HelperTest, HeartbeatAgeOfExactly180EndsTheHoldBut179Point9DoesNot) {
  connect();
  hold();
  queue.advance(0.1);
  EXPECT_TRUE(heartbeat());  // 179.9 s before the check at 180
  queue.advance(179.9);
  EXPECT_TRUE(helper->holding()) << "179.9 s without heartbeat";
  queue.advance(30);  // check at 210: 209.9 s
  EXPECT_FALSE(helper->holding());
  EXPECT_EQ(helper->lastRelease(), HelperRelease::noHeartbeat);
}

TEST_F(HelperTest, TimeLimitCountsFromTheHoldStartNotTheHeartbeat) {
  connect();
  hold("x", 20, 100);
  queue.advance(50);
  hold("again", 20, 100);  // refreshes the heartbeat, not the start
  queue.advance(40);
  EXPECT_TRUE(heartbeat());
  queue.advance(29.9);
  EXPECT_TRUE(helper->holding());
  queue.advance(0.1);  // check at 120 s: held 120 s of 100
  EXPECT_FALSE(helper->holding());
  EXPECT_EQ(helper->lastRelease(), HelperRelease::timeLimit);
}

TEST_F(HelperTest, EachHoldCountsItsTimeFromItsOwnStart) {
  // Holds that begin long after the Helper was made, and after an earlier
  // hold, are measured from the moment each began.
  connect();
  for (double startsAt : {1000.0, 1500.0}) {
    SCOPED_TRACE(startsAt);
    queue.advance(startsAt - queue.now());
    ASSERT_EQ(hold("x", 20, 60), std::nullopt);
    EXPECT_EQ(helper->holdStart(), kStart + startsAt);
    queue.advance(59.9);
    EXPECT_TRUE(helper->holding());
    queue.advance(0.1);  // the check 60 s after the start
    EXPECT_FALSE(helper->holding());
    EXPECT_EQ(helper->lastRelease(), HelperRelease::timeLimit);
  }
}

TEST_F(HelperTest, HeartbeatRefreshesEvenWithoutAHold) {
  clock.jump(42);
  EXPECT_FALSE(heartbeat());
  EXPECT_EQ(helper->lastHeartbeat(), kStart + 42);
  EXPECT_TRUE(tool.calls.empty());
}

TEST_F(HelperTest, ThermalAndPowerSourceEventsCheckAtOnce) {
  helper->start();
  connect();
  hold();
  readings.thermalCritical = true;
  int calls = readings.batteryCalls;
  observers.fireThermal();
  EXPECT_EQ(readings.batteryCalls, calls + 1);
  EXPECT_EQ(helper->lastRelease(), HelperRelease::heat);

  readings.thermalCritical = false;
  hold();
  readings.batteryReading = {true, 10};
  observers.firePowerSource();
  EXPECT_EQ(helper->lastRelease(), HelperRelease::battery);
  EXPECT_TRUE(helper->hasPowerSource());
}

TEST_F(HelperTest, ChecksWhileIdleMeasureNothing) {
  helper->start();
  observers.fireThermal();
  observers.firePowerSource();
  helper->check();
  EXPECT_EQ(readings.batteryCalls, 0);
  EXPECT_TRUE(tool.calls.empty());
}

TEST_F(HelperTest, StartRecordsAMissingPowerSource) {
  observers.powerSourceAvailable = false;
  helper->start();
  EXPECT_FALSE(helper->hasPowerSource());
  EXPECT_EQ(observers.thermalHandlers.size(), 1u);
  EXPECT_EQ(queue.afterCalls(), (std::vector<std::pair<double, double>>{{0.0, 60.0}}));
}

TEST_F(HelperTest, ObserversHoldTheHelperWeakly) {
  helper->start();
  std::weak_ptr<Helper> weak = helper;
  helper.reset();
  EXPECT_FALSE(weak.expired()) << "the armed idle exit holds it";
  queue.advance(60);
  EXPECT_EQ(process.exits, std::vector<int>{0});
  EXPECT_TRUE(weak.expired());
  observers.fireThermal();
  observers.firePowerSource();
  EXPECT_EQ(readings.batteryCalls, 0);
}

TEST_F(HelperTest, HoldWhileHoldingRefreshesLimitsOnly) {
  connect();
  hold("first", 20, 3600);
  queue.advance(45);
  journal.clear();
  const double start = helper->holdStart();

  EXPECT_EQ(hold("second", 1000, 1e9), std::nullopt);
  EXPECT_TRUE(journal.events.empty()) << "no pmset, no marker, no log";
  EXPECT_EQ(helper->holdStart(), start);
  EXPECT_EQ(helper->lastHeartbeat(), kStart + 45);
  EXPECT_EQ(helper->batteryFloor(), 90);
  EXPECT_EQ(helper->maxSeconds(), 1e9);
  EXPECT_EQ(queue.timersCreated(), 1);
  EXPECT_EQ(queue.liveTimers(), 1);
  // The refreshed floor takes effect at the next check.
  readings.batteryReading = {true, 85};
  queue.advance(15);
  EXPECT_EQ(helper->lastRelease(), HelperRelease::battery);
}

TEST_F(HelperTest, UsersOwnSettingIsNeverTouched) {
  connect();
  tool.sleepDisabled = true;  // set by the user, no marker
  EXPECT_EQ(hold("Movie"), std::nullopt);
  EXPECT_EQ(journal.events, (Events{"pmset -g", "info: Holding: lid sleep off (Movie)"}));
  EXPECT_TRUE(helper->userDisabled());
  EXPECT_TRUE(helper->holding());
  EXPECT_FALSE(marker.present);
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":true})");

  journal.clear();
  readings.lidClosed = true;
  release();
  EXPECT_EQ(journal.events, (Events{"info: Released: lid sleep back on (asked)",
                                    "info: Lid is closed: sleeping now", "pmset sleepnow"}));
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_TRUE(helper->userDisabled()) << "kept until the next hold";
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":true})");

  // The user turns lid sleep back on; the next hold is the daemon's own.
  tool.sleepDisabled = false;
  readings.lidClosed = false;
  journal.clear();
  hold("Build");
  EXPECT_FALSE(helper->userDisabled());
  EXPECT_EQ(journal.events, ownHoldEvents("Build"));
}

TEST_F(HelperTest, UsersHoldEndedByARuleKeepsTheSetting) {
  connect();
  tool.sleepDisabled = true;
  readings.batteryReading = {true, 4};
  EXPECT_EQ(hold("Movie"), std::optional<std::string>("a safety limit was already reached"));
  EXPECT_EQ(journal.events, (Events{"pmset -g", "info: Holding: lid sleep off (Movie)",
                                    "info: Released: lid sleep back on (battery)"}));
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_EQ(helper->lastRelease(), HelperRelease::battery);
}

TEST_F(HelperTest, VerificationFailureUndoesOnlyTheMarker) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakePowerTool&)> setup;
  };
  const Case cases[] = {
      {"setting does not take", [](fakes::FakePowerTool& t) { t.disableTakesEffect = false; }},
      {"tool cannot run", [](fakes::FakePowerTool& t) { t.launchFails = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    // An earlier user's hold ended by a rule leaves userDisabled and lastRelease.
    rig.tool.sleepDisabled = true;
    rig.readings.thermalCritical = true;
    rig.hold("Movie");
    ASSERT_TRUE(rig.helper->userDisabled());
    ASSERT_EQ(rig.helper->lastRelease(), HelperRelease::heat);
    rig.tool.sleepDisabled = false;
    rig.readings.thermalCritical = false;
    c.setup(rig.tool);
    rig.queue.advance(7);
    rig.journal.clear();

    EXPECT_EQ(rig.hold("Compiling", 91, 120),
              std::optional<std::string>("macOS didn't allow it"));
    EXPECT_EQ(rig.journal.events, (Events{"pmset -g", "marker create",
                                          "pmset -a disablesleep 1", "pmset -g",
                                          "marker remove",
                                          "error: pmset didn't turn lid sleep off"}));
    EXPECT_FALSE(rig.helper->holding());
    EXPECT_FALSE(rig.helper->userDisabled());
    EXPECT_FALSE(rig.helper->hasCheckTimer());
    EXPECT_EQ(rig.queue.liveTimers(), 0);
    EXPECT_FALSE(rig.marker.present);
    EXPECT_EQ(rig.helper->batteryFloor(), 90);
    EXPECT_EQ(rig.helper->maxSeconds(), 120);
    EXPECT_EQ(rig.helper->lastHeartbeat(), kStart + 7);
    EXPECT_EQ(rig.helper->lastRelease(), HelperRelease::heat);
  }
}


TEST_F(HelperTest, ReleaseTwiceChangesNothingTheSecondTime) {
  connect();
  hold();
  journal.clear();
  release();
  EXPECT_EQ(journal.events, ownReleaseEvents("asked"));
  EXPECT_EQ(helper->lastRelease(), std::nullopt);
  EXPECT_FALSE(helper->hasCheckTimer());
  release();
  EXPECT_EQ(journal.events, ownReleaseEvents("asked"));
}

TEST_F(HelperTest, ClientReleaseAfterARuleKeepsTheRulesReason) {
  connect();
  hold();
  readings.thermalCritical = true;
  queue.advance(30);
  journal.clear();
  release();
  EXPECT_TRUE(journal.events.empty());
  EXPECT_EQ(helper->lastRelease(), HelperRelease::heat);
}

TEST_F(HelperTest, ReleaseWithTheLidClosedSleepsAfterLidSleepIsBackOn) {
  connect();
  hold();
  readings.lidClosed = true;
  journal.clear();
  release();
  EXPECT_EQ(journal.events,
            concat(ownReleaseEvents("asked"),
                   Events{"info: Lid is closed: sleeping now", "pmset sleepnow"}));
}

TEST_F(HelperTest, ReleaseWithoutAHoldOnlyReplies) {
  readings.lidClosed = true;
  release();
  EXPECT_TRUE(journal.events.empty());
  EXPECT_FALSE(helper->hasIdleExitItem());
}

TEST_F(HelperTest, StatusReportsEachState) {
  connect();
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false})");
  EXPECT_EQ(tool.calls, (Calls{{"-g"}}));

  hold();
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false})");

  readings.batteryReading = {true, 5};
  queue.advance(30);
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"lastRelease":"battery"})");

  // A failed hold leaves the last reason; a started one clears it.
  tool.disableTakesEffect = false;
  hold();
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"lastRelease":"battery"})");
  tool.disableTakesEffect = true;
  readings.batteryReading = {false, 100};
  hold();
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false})");
  release();
  EXPECT_EQ(statusJson(),
            R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false})");

  // sleepDisabled is the system's state, whatever the hold says.
  tool.sleepDisabled = true;
  auto decoded = PowerHelperStatus::decode(statusJson());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (PowerHelperStatus{1, true, false, false, std::nullopt}));
}

TEST_F(HelperTest, FloorsAreClampedAndTheClampedFloorDecides) {
  struct Case {
    std::int64_t asked;
    std::int64_t stored;
  };
  const Case cases[] = {{-3, 5}, {0, 5}, {5, 5}, {6, 6}, {90, 90}, {91, 90}, {1000, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // On battery at the clamped floor's threshold the hold ends at once; one
    // point above it goes on.
    for (std::int64_t above : {0, 1}) {
      Rig rig;
      rig.connect();
      const std::int64_t threshold = std::max<std::int64_t>(c.stored - 5, 5);
      rig.readings.batteryReading = {true, threshold + above};
      rig.hold("x", c.asked, 3600);
      EXPECT_EQ(rig.helper->batteryFloor(), c.stored);
      EXPECT_EQ(rig.helper->holding(), above == 1) << "level " << threshold + above;
    }
  }
}


TEST_F(HelperTest, MaxSecondsIsStoredUnchanged) {
  connect();
  for (double asked : {0.0, -5.0, 1e9, 59.5}) {
    hold("x", 20, asked);
    EXPECT_EQ(helper->maxSeconds(), asked);
    release();
  }
}

TEST_F(HelperTest, LongReasonIsLoggedCutTo60Characters) {
  connect();
  const std::string reason(100, 'r');
  hold(reason);
  EXPECT_EQ(log.last(), "info: Holding: lid sleep off (" + std::string(60, 'r') + ")");
}

TEST_F(HelperTest, RecoveryUndoesOnlyALeftOverHold) {
  struct Case {
    const char* name;
    bool markerExists;
    bool sleepDisabled;
    bool launchFails;
    Events events;
    bool sleepDisabledAfter;
  };
  const Events recovered = {"pmset -g", "pmset -a disablesleep 0",
                            "info: Recovered: lid sleep was left off by an earlier hold, "
                            "turned it back on",
                            "marker remove"};
  const Case cases[] = {
      {"marker and sleep off", true, true, false, recovered, false},
      {"marker, sleep on", true, false, false, {"pmset -g", "marker remove"}, false},
      {"user's own setting", false, true, false, {"pmset -g", "marker remove"}, true},
      {"nothing to do", false, false, false, {"pmset -g", "marker remove"}, false},
      {"tool cannot run", true, true, true, {"pmset -g", "marker remove"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.marker.present = c.markerExists;
    rig.tool.sleepDisabled = c.sleepDisabled;
    rig.tool.launchFails = c.launchFails;
    rig.helper->recover();
    EXPECT_EQ(rig.journal.events, c.events);
    EXPECT_EQ(rig.tool.sleepDisabled, c.sleepDisabledAfter);
    EXPECT_FALSE(rig.marker.present);
    EXPECT_FALSE(rig.helper->holding());
  }
}

}  // namespace
}  // namespace orvale
