// The Helper's hold state, safety monitor and operations, driven through its
// public operations and fake ports.
#include <functional>

#include "HelperFixture.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {
namespace {

using HelperTest = HelperFixture;

TEST_F(HelperTest, StartsIdleAndTouchesNothing) {
  EXPECT_TRUE(journal.events.empty());
  EXPECT_EQ(queue.queuedTasks(), 0u);
  EXPECT_TRUE(queue.afterCalls().empty());
  EXPECT_EQ(queue.timersCreated(), 0);
  PowerHelperStatus idle{1, false, false, false, std::nullopt};
  idle.clients = 0;
  EXPECT_EQ(peek(), idle);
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
  EXPECT_FALSE(holding());
}

TEST_F(HelperTest, OwnHoldWritesMarkerBeforeTurningLidSleepOff) {
  connect();
  EXPECT_EQ(hold("Compiling", 20, 3600), std::nullopt);
  EXPECT_EQ(journal.events, ownHoldEvents("Compiling"));
  EXPECT_TRUE(holding());
  EXPECT_FALSE(userDisabled());
  EXPECT_TRUE((queue.liveTimers() == 1));
  EXPECT_EQ(queue.liveTimers(), 1);
  EXPECT_TRUE(marker.present);
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_EQ(readings.batteryCalls, 1) << "one check runs at once";
  EXPECT_TRUE(heartbeat());
}

TEST_F(HelperTest, OffWithMarkerPresentIsAnOwnHold) {
  connect();
  tool.sleepDisabled = true;
  marker.present = true;
  EXPECT_EQ(hold("Render"), std::nullopt);
  EXPECT_EQ(journal.events, ownHoldEvents("Render"));
  EXPECT_FALSE(userDisabled());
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
    EXPECT_EQ(rig.lastRelease(), c.reason);
    EXPECT_FALSE(rig.holding());
    EXPECT_FALSE((rig.queue.liveTimers() == 1));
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
    EXPECT_TRUE(rig.holding()) << "released early";
    EXPECT_TRUE(rig.journal.events.empty());
    rig.queue.advance(0.1);
    EXPECT_FALSE(rig.holding());
    EXPECT_EQ(rig.lastRelease(), c.reason);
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
  EXPECT_TRUE(holding()) << "179.9 s without heartbeat";
  queue.advance(30);  // check at 210: 209.9 s
  EXPECT_FALSE(holding());
  EXPECT_EQ(lastRelease(), HelperRelease::noHeartbeat);
}

TEST_F(HelperTest, TimeLimitCountsFromTheHoldStartNotTheHeartbeat) {
  connect();
  hold("x", 20, 100);
  queue.advance(50);
  hold("again", 20, 100);  // refreshes the heartbeat, not the start
  queue.advance(40);
  EXPECT_TRUE(heartbeat());
  queue.advance(29.9);
  EXPECT_TRUE(holding());
  queue.advance(0.1);  // check at 120 s: held 120 s of 100
  EXPECT_FALSE(holding());
  EXPECT_EQ(lastRelease(), HelperRelease::timeLimit);
}

TEST_F(HelperTest, EachHoldCountsItsTimeFromItsOwnStart) {
  // Holds that begin long after the Helper was made, and after an earlier
  // hold, are measured from the moment each began.
  connect();
  for (double startsAt : {1000.0, 1500.0}) {
    SCOPED_TRACE(startsAt);
    queue.advance(startsAt - queue.now());
    ASSERT_EQ(hold("x", 20, 60), std::nullopt);
    queue.advance(59.9);
    EXPECT_TRUE(holding());
    queue.advance(0.1);  // the check 60 s after the start
    EXPECT_FALSE(holding());
    EXPECT_EQ(lastRelease(), HelperRelease::timeLimit);
  }
}

TEST_F(HelperTest, HeartbeatWithoutAHoldOnlyReplies) {
  EXPECT_FALSE(heartbeat());
  EXPECT_TRUE(journal.events.empty());
}

TEST_F(HelperTest, ThermalAndPowerSourceEventsCheckAtOnce) {
  helper->start();
  connect();
  hold();
  readings.thermalCritical = true;
  int calls = readings.batteryCalls;
  observers.fireThermal();
  EXPECT_EQ(readings.batteryCalls, calls + 1);
  EXPECT_EQ(lastRelease(), HelperRelease::heat);

  readings.thermalCritical = false;
  hold();
  readings.batteryReading = {true, 10};
  observers.firePowerSource();
  EXPECT_EQ(lastRelease(), HelperRelease::battery);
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
  EXPECT_EQ(observers.powerSourceHandlers.size(), 1u);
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

  EXPECT_EQ(hold("second", 1000, 1e9), std::nullopt);
  EXPECT_TRUE(journal.events.empty()) << "no pmset, no marker, no log";
  EXPECT_EQ(queue.timersCreated(), 1);
  EXPECT_EQ(queue.liveTimers(), 1);
  // The refreshed floor, clamped to 90, takes effect at the next check.
  readings.batteryReading = {true, 85};
  queue.advance(15);
  EXPECT_EQ(lastRelease(), HelperRelease::battery);
}

TEST_F(HelperTest, HoldWhileHoldingKeepsTheStartAndRefreshesTheHeartbeat) {
  // The time limit still counts from the first hold's start.
  {
    Rig rig;
    rig.connect();
    rig.hold("first", 20, 3600);
    rig.queue.advance(45);
    rig.hold("second", 20, 120);
    rig.queue.advance(74.9);
    EXPECT_TRUE(rig.holding());
    rig.queue.advance(0.1);  // the check at 120 s
    EXPECT_EQ(rig.lastRelease(), HelperRelease::timeLimit);
  }
  // The heartbeat age counts from the second hold.
  {
    Rig rig;
    rig.connect();
    rig.hold("first", 20, 3600);
    rig.queue.advance(170);
    rig.hold("second", 20, 3600);
    rig.queue.advance(179.9);  // checks up to 330 s; the last heartbeat was at 170
    EXPECT_TRUE(rig.holding());
    rig.queue.advance(30.1);  // the check at 360 s: 190 s without a heartbeat
    EXPECT_EQ(rig.lastRelease(), HelperRelease::noHeartbeat);
  }
}

TEST_F(HelperTest, UsersOwnSettingIsNeverTouched) {
  connect();
  tool.sleepDisabled = true;  // set by the user, no marker
  EXPECT_EQ(hold("Movie"), std::nullopt);
  EXPECT_EQ(journal.events, (Events{"pmset -g", "info: Holding: lid sleep off (Movie)"}));
  EXPECT_TRUE(userDisabled());
  EXPECT_TRUE(holding());
  EXPECT_FALSE(marker.present);
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":true,"holding":true,)"
                          R"("userDisabled":true,"reason":"Movie","since":1700000000.0,)"
                          R"("until":1700003600.0,"batteryFloor":20,"clients":1})");

  journal.clear();
  readings.lidClosed = true;
  release();
  // Nothing was turned back on, and the log says so.
  EXPECT_EQ(journal.events, (Events{"info: Released: lid sleep stays off by the user's own setting (asked)",
                                    "info: Lid is closed: sleeping now", "pmset sleepnow"}));
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_TRUE(userDisabled()) << "kept until the next hold";
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":true,"holding":false,)"
                          R"("userDisabled":true,"clients":1})");

  // The user turns lid sleep back on; the next hold is the daemon's own.
  tool.sleepDisabled = false;
  readings.lidClosed = false;
  journal.clear();
  hold("Build");
  EXPECT_FALSE(userDisabled());
  EXPECT_EQ(journal.events, ownHoldEvents("Build"));
}

TEST_F(HelperTest, UsersHoldEndedByARuleKeepsTheSetting) {
  connect();
  tool.sleepDisabled = true;
  readings.batteryReading = {true, 4};
  EXPECT_EQ(hold("Movie"), std::optional<std::string>("a safety limit was already reached"));
  EXPECT_EQ(journal.events, (Events{"pmset -g", "info: Holding: lid sleep off (Movie)",
                                    "info: Released: lid sleep stays off by the user's own setting (battery)"}));
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_EQ(lastRelease(), HelperRelease::battery);
}

TEST_F(HelperTest, RefusedHoldUndoesItsChangeAndTheMarker) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakePowerTool&)> setup;
    Events undo;        // after the failed verification
    bool markerKept;    // the undo was not confirmed
    std::string error;  // the last line logged
  };
  const Case cases[] = {
      {"setting does not take", [](fakes::FakePowerTool& t) { t.disableTakesEffect = false; },
       {"pmset -a disablesleep 0", "pmset -g", "marker remove"}, false,
       "error: pmset didn't turn lid sleep off"},
      // Its first line, whole and escaped.
      {"the tool says why",
       [](fakes::FakePowerTool& t) {
         t.disableTakesEffect = false;
         t.disableOutput =
             "pmset: couldn't take systemd-logind's lock: Power\x1b""Devil (uid 1000, pid 812) "
             "says no to everyone today\npmset: second line\n";
       },
       {"pmset -a disablesleep 0", "pmset -g", "marker remove"}, false,
       "error: pmset didn't turn lid sleep off: pmset: couldn't take systemd-logind's lock: "
       "Power\\u{1B}Devil (uid 1000, pid 812) says no to everyone today"},
      // Nothing can be read back: the marker stays for the retries.
      {"tool cannot run", [](fakes::FakePowerTool& t) { t.launchFails = true; },
       {"pmset -a disablesleep 0", "pmset -g",
        "error: pmset didn't turn lid sleep back on; keeping the marker"},
       true, "error: pmset didn't turn lid sleep off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.connect();
    // An earlier user's hold ended by a rule leaves userDisabled and lastRelease.
    rig.tool.sleepDisabled = true;
    rig.readings.thermalCritical = true;
    rig.hold("Movie");
    ASSERT_TRUE(rig.userDisabled());
    ASSERT_EQ(rig.lastRelease(), HelperRelease::heat);
    rig.tool.sleepDisabled = false;
    rig.readings.thermalCritical = false;
    c.setup(rig.tool);
    rig.queue.advance(7);
    rig.journal.clear();

    EXPECT_EQ(rig.hold("Compiling", 91, 120),
              std::optional<std::string>("macOS didn't allow it"));
    // What may have half taken is undone before the marker goes.
    EXPECT_EQ(rig.journal.events,
              concat(concat({"pmset -g", "marker create", "pmset -a disablesleep 1", "pmset -g"},
                            c.undo),
                     {c.error}));
    EXPECT_EQ(rig.marker.present, c.markerKept);
    EXPECT_EQ(rig.queue.liveTimers(), c.markerKept ? 1 : 0) << "a retry, never a check timer";
    rig.tool.launchFails = false;
    const PowerHelperStatus status = rig.peek();
    EXPECT_FALSE(status.holding);
    EXPECT_FALSE(status.userDisabled);
    EXPECT_EQ(status.lastRelease, "heat");
  }
}


TEST_F(HelperTest, ReleaseTwiceChangesNothingTheSecondTime) {
  connect();
  hold();
  journal.clear();
  release();
  EXPECT_EQ(journal.events, ownReleaseEvents("asked"));
  EXPECT_EQ(lastRelease(), std::nullopt);
  EXPECT_FALSE((queue.liveTimers() == 1));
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
  EXPECT_EQ(lastRelease(), HelperRelease::heat);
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
  EXPECT_TRUE(queue.afterCalls().empty());
}

TEST_F(HelperTest, StatusReportsEachState) {
  connect();
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"clients":1})");
  EXPECT_EQ(tool.calls, (Calls{{"-g"}}));

  // While holding: what, since when, until when, the floor; the daemon's own
  // call names no holder. The time limit is the one the rules apply.
  hold("Compiling", 20, 30);
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":true,"holding":true,)"
                          R"("userDisabled":false,"reason":"Compiling","since":1700000000.0,)"
                          R"("until":1700000060.0,"batteryFloor":20,"clients":1})");
  release();
  hold();

  readings.batteryReading = {true, 5};
  queue.advance(30);
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"lastRelease":"battery","clients":1})");

  // A failed hold leaves the last reason; a started one clears it.
  tool.disableTakesEffect = false;
  hold();
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"lastRelease":"battery","clients":1})");
  tool.disableTakesEffect = true;
  readings.batteryReading = {false, 100};
  hold();
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":true,"holding":true,)"
                          R"("userDisabled":false,"reason":"Compiling","since":1700000030.0,)"
                          R"("until":1700003630.0,"batteryFloor":20,"clients":1})");
  release();
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":false,"holding":false,)"
                          R"("userDisabled":false,"clients":1})");

  // sleepDisabled is the system's state, whatever the hold says.
  tool.sleepDisabled = true;
  auto decoded = PowerHelperStatus::decode(statusJson());
  ASSERT_TRUE(decoded);
  PowerHelperStatus expected{1, true, false, false, std::nullopt};
  expected.clients = 1;
  EXPECT_EQ(*decoded, expected);
}

TEST_F(HelperTest, ToolOutputThatIsNotUtf8CountsAsEmpty) {
  const struct {
    const char* name;
    std::string listing;
    bool sleepDisabled;
  } cases[] = {
      {"invalid byte", "SleepDisabled 1\n\xff\n", false},
      {"overlong NUL", "SleepDisabled 1\n\xc0\x80", false},
      {"surrogate", "SleepDisabled 1\n\xed\xa0\x80", false},
      {"cut sequence", "SleepDisabled 1\ncaf\xc3", false},
      {"valid non-ASCII", "SleepDisabled 1\ncaf\xc3\xa9 \xe2\x82\xac\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tool.script.push_back(c.listing);
    EXPECT_EQ(rig.peek().sleepDisabled, c.sleepDisabled);
  }
  // After "-a disablesleep 1", a reading that is not UTF-8 confirms nothing.
  connect();
  tool.script = {fakes::FakePowerTool::listing(false), "", "SleepDisabled 1\n\xff"};
  EXPECT_EQ(hold(), std::optional<std::string>("macOS didn't allow it"));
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
      EXPECT_EQ(rig.holding(), above == 1) << "level " << threshold + above;
    }
  }
}


TEST_F(HelperTest, MaxSecondsReachesTheRulesUnchanged) {
  // The rules raise a limit below 60 s and cap it at 12 hours; the Helper
  // passes what was asked. Checks run every 30 s from the hold's start.
  const struct {
    double asked;
    double endsAt;
  } cases[] = {{0, 60}, {-5, 60}, {59.5, 60}, {90, 90}, {1e9, 43200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Rig rig;
    rig.connect();
    rig.hold("x", 20, c.asked);
    while (rig.queue.now() + 150 < c.endsAt) {
      rig.queue.advance(150);
      ASSERT_TRUE(rig.heartbeat());
    }
    rig.queue.advance(c.endsAt - rig.queue.now() - 0.1);
    EXPECT_TRUE(rig.holding());
    rig.queue.advance(0.1);
    EXPECT_EQ(rig.lastRelease(), HelperRelease::timeLimit);
  }
}

TEST_F(HelperTest, LongReasonIsLoggedCutTo60Characters) {
  connect();
  const std::string reason(100, 'r');
  hold(reason);
  EXPECT_EQ(log.last(), "info: Holding: lid sleep off (" + std::string(60, 'r') + ")");
}

TEST_F(HelperTest, RecoveryUndoesWhateverAMarkerRecords) {
  struct Case {
    const char* name;
    bool markerExists;
    bool sleepDisabled;
    Events events;
    bool sleepDisabledAfter;
  };
  const Events undone = {"pmset -g", "pmset -a disablesleep 0", "pmset -g", "marker remove"};
  const Case cases[] = {
      {"marker and sleep off", true, true,
       concat(undone, {"info: Recovered: lid sleep was left off by an earlier hold, "
                       "turned it back on"}),
       false},
      // A change of the power tool may still be on its way: undone all the same.
      {"marker, sleep reads on", true, false, undone, false},
      {"user's own setting", false, true, {"pmset -g", "marker remove"}, true},
      {"nothing to do", false, false, {"pmset -g", "marker remove"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.marker.present = c.markerExists;
    rig.tool.sleepDisabled = c.sleepDisabled;
    rig.helper->recover();
    EXPECT_EQ(rig.journal.events, c.events);
    EXPECT_EQ(rig.tool.sleepDisabled, c.sleepDisabledAfter);
    EXPECT_FALSE(rig.marker.present);
    EXPECT_EQ(rig.queue.liveTimers(), 0);
  }
}

// Lid sleep that does not read back on after "-a disablesleep 0": the marker
// stays, an error is logged, and retries go on (every 30 s, at a client's
// release, at the next start-up) until it does; meanwhile nobody idles out.
TEST_F(HelperTest, UndoThatDoesNotTakeKeepsTheMarkerAndRetries) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;  // ends the hold or runs recovery
    Events firstEvents;
    bool clientStays;
  };
  const Events failedUndo = {"pmset -a disablesleep 0", "pmset -g",
                             "error: pmset didn't turn lid sleep back on; keeping the marker"};
  const Case cases[] = {
      {"release",
       [](Rig& rig) {
         rig.connect();
         rig.hold();
         rig.journal.clear();
         rig.tool.enableTakesEffect = false;
         rig.release();
       },
       concat(failedUndo, {"error: Released: lid sleep still off (asked)"}), true},
      {"recovery",
       [](Rig& rig) {
         rig.marker.present = true;
         rig.tool.sleepDisabled = true;
         rig.tool.enableTakesEffect = false;
         rig.helper->recover();
       },
       concat({"pmset -g"}, failedUndo), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.helper->start();
    c.end(rig);
    EXPECT_EQ(rig.journal.events, c.firstEvents);
    EXPECT_TRUE(rig.marker.present);
    EXPECT_TRUE(rig.tool.sleepDisabled);
    EXPECT_FALSE(rig.peek().holding);

    // Still off at the next retry: the marker stays and the daemon stays.
    rig.journal.clear();
    rig.queue.advance(30);
    EXPECT_EQ(rig.journal.events, failedUndo);
    rig.queue.advance(600);
    EXPECT_TRUE(rig.process.exits.empty()) << "no idle exit while lid sleep is off";

    // A client's release tries again at once.
    rig.tool.enableTakesEffect = true;
    rig.journal.clear();
    rig.release();
    EXPECT_EQ(rig.journal.events, (Events{"pmset -a disablesleep 0", "pmset -g", "marker remove",
                                          "info: Lid sleep is back on"}));
    EXPECT_FALSE(rig.marker.present);
    EXPECT_EQ(rig.queue.liveTimers(), 0) << "retries stop";
    rig.queue.advance(60);
    EXPECT_EQ(rig.process.exits.size(), c.clientStays ? 0u : 1u) << "then the idle exit";
  }
}

// A tool that tells its own change apart: once the daemon's change is gone,
// lid sleep that stays off is a setting made outside the daemon (an
// administrator's, made during the hold or before a crash), which is never
// touched and confirms the undo: the marker goes, nothing retries, and the
// daemon idles out.
TEST_F(HelperTest, ASettingMadeOutsideTheDaemonConfirmsTheUndo) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
    Events events;
  };
  const Case cases[] = {
      {"release",
       [](Rig& rig) {
         rig.hold();
         rig.tool.disabledOutside = true;
         rig.journal.clear();
         rig.release();
       },
       {"pmset -a disablesleep 0", "pmset -g", "marker remove",
        "info: Released: lid sleep stays off by the user's own setting (asked)"}},
      {"recovery after a crash",
       [](Rig& rig) {
         rig.marker.present = true;
         rig.tool.disabledOutside = true;
         rig.helper->recover();
       },
       {"pmset -g", "pmset -a disablesleep 0", "pmset -g", "marker remove"}},
      {"recovery of the daemon's own change",
       [](Rig& rig) {
         rig.marker.present = true;
         rig.tool.sleepDisabled = true;
         rig.helper->recover();
       },
       {"pmset -g", "pmset -a disablesleep 0", "pmset -g", "marker remove",
        "info: Recovered: lid sleep was left off by an earlier hold, turned it back on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tool.tellsOwnApart = true;
    rig.helper->start();
    auto client = rig.connect();
    c.end(rig);
    EXPECT_EQ(rig.journal.events, c.events);
    EXPECT_FALSE(rig.marker.present);
    EXPECT_FALSE(rig.tool.sleepDisabled);
    EXPECT_EQ(rig.queue.liveTimers(), 0) << "no retry";
    client->invalidate();
    rig.queue.runUntilIdle();
    rig.queue.advance(60);
    EXPECT_EQ(rig.process.exits, std::vector<int>{0}) << "the idle exit";
  }
}

// The tool learns what the change is for (a logind lock names it), and only
// when the daemon makes one.
TEST_F(HelperTest, TheToolLearnsWhatAHoldIsFor) {
  connect();
  EXPECT_EQ(hold("a film\x1b[2J", 20, 7200), std::nullopt);
  ASSERT_EQ(tool.holds.size(), 1u);
  EXPECT_EQ(tool.holds[0].reason, "a film\\u{1B}[2J");
  EXPECT_EQ(tool.holds[0].holder, std::nullopt);
  EXPECT_EQ(tool.holds[0].until, Rig::kStart + 7200);
  release();

  tool.sleepDisabled = true;  // the user's own setting: no change, no label
  EXPECT_EQ(hold(), std::nullopt);
  EXPECT_EQ(tool.holds.size(), 1u);
}

TEST_F(HelperTest, RetryThatSucceedsOnItsOwnLetsTheDaemonIdleOut) {
  helper->start();
  connect()->invalidate();
  hold();  // no client left: ends at once
  marker.present = true;
  tool.sleepDisabled = true;
  tool.enableTakesEffect = false;
  helper->recover();
  tool.enableTakesEffect = true;
  journal.clear();
  queue.advance(30);
  EXPECT_EQ(journal.events, (Events{"pmset -a disablesleep 0", "pmset -g", "marker remove",
                                    "info: Lid sleep is back on"}));
  queue.advance(60);
  EXPECT_EQ(process.exits, std::vector<int>{0});
}

TEST_F(HelperTest, NoHoldWithoutItsMarker) {
  connect();
  marker.createFails = true;
  EXPECT_EQ(hold(), std::optional<std::string>("macOS didn't allow it"));
  EXPECT_EQ(journal.events,
            (Events{"pmset -g", "marker create",
                    "error: Couldn't write the marker; not turning lid sleep off"}));
  EXPECT_FALSE(tool.sleepDisabled);
  EXPECT_EQ(queue.liveTimers(), 0);
  // The user's own setting needs no marker and is held as before.
  tool.sleepDisabled = true;
  EXPECT_EQ(hold(), std::nullopt);
}

TEST_F(HelperTest, TerminationReleasesAnOwnHoldThenExits) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    Events events;
  };
  const Case cases[] = {
      {"own hold",
       [](Rig& rig) {
         rig.connect();
         rig.hold();
       },
       {"pmset -a disablesleep 0", "pmset -g", "marker remove",
        "info: Released: lid sleep back on (terminated)", "exit 0"}},
      {"the user's own setting", [](Rig& rig) {
         rig.connect();
         rig.tool.sleepDisabled = true;
         rig.hold();
       },
       {"info: Released: lid sleep stays off by the user's own setting (terminated)", "exit 0"}},
      {"no hold", [](Rig& rig) { rig.connect(); }, {"exit 0"}},
      // Lid sleep stays off: the failure status has the supervisor start a
      // daemon whose recovery retries, with the marker kept for it.
      {"the undo keeps failing", [](Rig& rig) {
         rig.connect();
         rig.hold();
         rig.tool.enableTakesEffect = false;
       },
       {"pmset -a disablesleep 0", "pmset -g",
        "error: pmset didn't turn lid sleep back on; keeping the marker",
        "error: Released: lid sleep still off (terminated)", "exit 1"}},
      {"an earlier undo failed", [](Rig& rig) {
         rig.connect();
         rig.hold();
         rig.tool.enableTakesEffect = false;
         rig.release();
       },
       {"exit 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    const bool userSetting = rig.tool.sleepDisabled && !rig.marker.present;
    const bool stuck = !rig.tool.enableTakesEffect;
    rig.journal.clear();
    rig.helper->terminate();
    EXPECT_EQ(rig.journal.events, c.events);
    EXPECT_EQ(rig.marker.present, stuck);
    EXPECT_EQ(rig.tool.sleepDisabled, userSetting || stuck);
  }
}

TEST_F(HelperTest, ConcurrentStatusCallsShareOneRunOfTheTool) {
  std::vector<std::string> answers;
  for (int i = 0; i < 5; ++i) {
    helper->status([&](std::vector<std::uint8_t> d) { answers.emplace_back(d.begin(), d.end()); });
  }
  queue.runUntilIdle();
  EXPECT_EQ(tool.calls, (Calls{{"-g"}}));
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& a : answers) EXPECT_EQ(a, answers.front());
  // A later call runs the tool again: answers are never stale.
  tool.sleepDisabled = true;
  EXPECT_EQ(statusJson(), R"({"version":1,"sleepDisabled":true,"holding":false,)"
                          R"("userDisabled":false,"clients":0})");
  EXPECT_EQ(tool.calls.size(), 2u);
}

TEST_F(HelperTest, ReasonIsLoggedWithControlCharactersEscaped) {
  connect();
  hold("a\x1b[31mred\tb\nc"
       "\xc2\x85" "d"
       "\xe2\x80\xa8" "e"
       "\xe2\x80\xa9" "f"
       "\x7f" "g\\h\xc3\xa9");
  EXPECT_EQ(log.last(),
            R"(info: Holding: lid sleep off (a\u{1B}[31mred\u{09}b\u{0A}c\u{85}d\u{2028}e)"
            R"(\u{2029}f\u{7F}g\\h)"
            "\xc3\xa9)");
}

}  // namespace
}  // namespace orvale
