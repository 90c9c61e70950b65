/*
 * Checks the rules that decide when a hold on sleep must end, and the names given to the reasons.
 * HelperRules::release() maps one set of inputs to at most one reason, so the table starts from
 * harmless inputs and changes a few at a time to find each threshold and the order of precedence.
 * The remaining tests cover HelperRelease as text and as JSON, where only the exact names are
 * accepted.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "PowerHelperKit/HelperRules.h"

namespace orvale {
namespace {

using Inputs = HelperRules::Inputs;
// NaN compares false with everything, so a plain minimum or maximum may let it through; the table
// checks that it still ends in a finite limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every limit far away: connected, heartbeat 10 s ago, on mains, cool,
// held 100 s of a one-hour limit, floor 20.
Inputs calm() {
  // None of these values comes near a limit, so a release in a case comes from what that case
  // changed.
  return Inputs{.clientConnected = true,
                .secondsSinceHeartbeat = 10,
                .onBattery = false,
                .batteryLevel = 50,
                .thermalCritical = false,
                .secondsHeld = 100,
                .maxSeconds = 3600,
                .batteryFloor = 20};
}

// Turns an optional reason into text, so a failed comparison prints names such as "heat" against
// "none".
std::string describe(std::optional<HelperRelease> r) {
  return r ? std::string(r->rawValue()) : "none";
}

// Several limits broken at once show the precedence: client gone, then heartbeat, heat, battery
// and time limit. The others come in pairs on both sides of a threshold, such as 179.9 and 180
// seconds without a heartbeat, which shows that reaching the limit is enough.
TEST(HelperRulesTest, ReleaseTable) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer. Each edits the calm inputs in
    // place, so a case states only what differs.
    void (*change)(Inputs&);
    // Battery cases: release comes five points below the floor, but never lower than level 5.
    // Floor 20 gives 15, floor 11 gives 6, and floor 8 would give 3 but gives 5. Time cases:
    // maxSeconds is held between 60 and 43200, so 10 acts as 60 and 1e9 as 43200. Battery rules
    // need both battery power and a known level.
    std::optional<HelperRelease> expected;
  } cases[] = {
      {"calm", [](Inputs&) {}, std::nullopt},
      {"no client", [](Inputs& i) { i.clientConnected = false; }, HelperRelease::clientGone},
      {"no client beats every other limit",
       [](Inputs& i) {
         // Positional values in the field order of calm(): no client, an old heartbeat, on battery
         // at level 0, hot, and held far beyond a 60-second limit with floor 90. Every limit is
         // broken, yet the missing client is reported.
         i = Inputs{false, 1e6, true, 0, true, 1e6, 60, 90};
       },
       HelperRelease::clientGone},
      {"heartbeat 180", [](Inputs& i) { i.secondsSinceHeartbeat = 180; }, HelperRelease::noHeartbeat},
      {"heartbeat 179.9", [](Inputs& i) { i.secondsSinceHeartbeat = 179.9; }, std::nullopt},
      {"late heartbeat beats heat",
       [](Inputs& i) { i.secondsSinceHeartbeat = 200, i.thermalCritical = true; },
       HelperRelease::noHeartbeat},
      {"heat", [](Inputs& i) { i.thermalCritical = true; }, HelperRelease::heat},
      {"heat beats battery",
       [](Inputs& i) { i.thermalCritical = true, i.onBattery = true, i.batteryLevel = 1; },
       HelperRelease::heat},
      {"battery beats time limit",
       [](Inputs& i) { i.onBattery = true, i.batteryLevel = 1, i.secondsHeld = 1e9; },
       HelperRelease::battery},
      {"floor 20 level 15", [](Inputs& i) { i.onBattery = true, i.batteryLevel = 15; }, HelperRelease::battery},
      {"floor 20 level 16", [](Inputs& i) { i.onBattery = true, i.batteryLevel = 16; }, std::nullopt},
      {"floor 8 level 5",
       [](Inputs& i) { i.batteryFloor = 8, i.onBattery = true, i.batteryLevel = 5; },
       HelperRelease::battery},
      {"floor 8 level 6",
       [](Inputs& i) { i.batteryFloor = 8, i.onBattery = true, i.batteryLevel = 6; },
       std::nullopt},
      {"floor 11 level 6",
       [](Inputs& i) { i.batteryFloor = 11, i.onBattery = true, i.batteryLevel = 6; },
       HelperRelease::battery},
      {"floor 11 level 7",
       [](Inputs& i) { i.batteryFloor = 11, i.onBattery = true, i.batteryLevel = 7; },
       std::nullopt},
      {"floor 10 level 5",
       [](Inputs& i) { i.batteryFloor = 10, i.onBattery = true, i.batteryLevel = 5; },
       HelperRelease::battery},
      {"floor 10 level 6",
       [](Inputs& i) { i.batteryFloor = 10, i.onBattery = true, i.batteryLevel = 6; },
       std::nullopt},
      {"floor 90 level 85",
       [](Inputs& i) { i.batteryFloor = 90, i.onBattery = true, i.batteryLevel = 85; },
       HelperRelease::battery},
      {"floor 90 level 86",
       [](Inputs& i) { i.batteryFloor = 90, i.onBattery = true, i.batteryLevel = 86; },
       std::nullopt},
      {"negative level on battery",
       [](Inputs& i) { i.onBattery = true, i.batteryLevel = -1; },
       HelperRelease::battery},
      {"smallest floor cannot overflow",
       [](Inputs& i) {
         // Subtracting five from the smallest 64-bit integer would overflow, which is undefined
         // for signed types. The floor has to be raised before the subtraction; the release level
         // is then 5, as for any low floor.
         i.batteryFloor = std::numeric_limits<std::int64_t>::min();
         i.onBattery = true, i.batteryLevel = 5;
       },
       HelperRelease::battery},
      {"on mains level 1", [](Inputs& i) { i.onBattery = false, i.batteryLevel = 1; }, std::nullopt},
      {"on battery no level", [](Inputs& i) { i.onBattery = true, i.batteryLevel.reset(); }, std::nullopt},
      {"max 10 held 59.9", [](Inputs& i) { i.maxSeconds = 10, i.secondsHeld = 59.9; }, std::nullopt},
      {"max 10 held 60", [](Inputs& i) { i.maxSeconds = 10, i.secondsHeld = 60; }, HelperRelease::timeLimit},
      {"max 0 held 60", [](Inputs& i) { i.maxSeconds = 0, i.secondsHeld = 60; }, HelperRelease::timeLimit},
      {"max -5 held 59", [](Inputs& i) { i.maxSeconds = -5, i.secondsHeld = 59; }, std::nullopt},
      {"max 600 held 599", [](Inputs& i) { i.maxSeconds = 600, i.secondsHeld = 599; }, std::nullopt},
      {"max 600 held 600", [](Inputs& i) { i.maxSeconds = 600, i.secondsHeld = 600; }, HelperRelease::timeLimit},
      {"max 1e9 held 43199", [](Inputs& i) { i.maxSeconds = 1e9, i.secondsHeld = 43199; }, std::nullopt},
      {"max 1e9 held 43200", [](Inputs& i) { i.maxSeconds = 1e9, i.secondsHeld = 43200; }, HelperRelease::timeLimit},
      {"max 43200 held 43200", [](Inputs& i) { i.maxSeconds = 43200, i.secondsHeld = 43200; }, HelperRelease::timeLimit},
      {"max inf held 43199", [](Inputs& i) { i.maxSeconds = kInf, i.secondsHeld = 43199; }, std::nullopt},
      {"max inf held 43200", [](Inputs& i) { i.maxSeconds = kInf, i.secondsHeld = 43200; }, HelperRelease::timeLimit},
      {"max -inf held 60", [](Inputs& i) { i.maxSeconds = -kInf, i.secondsHeld = 60; }, HelperRelease::timeLimit},
      // A limit that is not a number still ends the hold at 12 hours.
      {"max NaN held 43199", [](Inputs& i) { i.maxSeconds = kNaN, i.secondsHeld = 43199; }, std::nullopt},
      {"max NaN held 43200", [](Inputs& i) { i.maxSeconds = kNaN, i.secondsHeld = 43200; }, HelperRelease::timeLimit},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case keep one case's changes out of the next.
    Inputs in = calm();
    c.change(in);
    EXPECT_EQ(describe(HelperRules::release(in)), describe(c.expected)) << c.name;
  }
}

TEST(HelperReleaseTest, RawValuesRoundTrip) {
  const std::pair<HelperRelease, const char*> table[] = {
      {HelperRelease::clientGone, "clientGone"}, {HelperRelease::noHeartbeat, "noHeartbeat"},
      {HelperRelease::battery, "battery"},       {HelperRelease::heat, "heat"},
      {HelperRelease::timeLimit, "timeLimit"},
  };
  for (auto [release, raw] : table) {
    EXPECT_EQ(release.rawValue(), raw);
    ASSERT_EQ(HelperRelease::fromRawValue(raw), release) << raw;
    // The JSON form is the bare name in quotes, with no object around it.
    EXPECT_EQ(release.toJson(), std::string("\"") + raw + "\"");
    EXPECT_EQ(HelperRelease::fromJson(release.toJson()), release) << raw;
  }
}

TEST(HelperReleaseTest, ConstructionIsExact) {
  // Names match byte for byte: case is not folded and white space is not trimmed. "asked" is no
  // HelperRelease either, although PowerHelperStatus can carry it as lastRelease.
  for (const char* text : {"Heat", "heat ", " heat", "HEAT", "asked", "", "timelimit", "heat\n"}) {
    EXPECT_FALSE(HelperRelease::fromRawValue(text)) << '"' << text << '"';
  }
  EXPECT_EQ(HelperRelease::fromRawValue("heat"), HelperRelease::heat);
}

TEST(HelperReleaseTest, DecodingOtherTextIsDataCorrupted) {
  // Wrong names, wrong JSON types and text that is not JSON share one kind of error. An array
  // holding a valid name is refused too; it is not unwrapped.
  for (const char* json : {R"("asked")", R"("Heat")", "3", "null", R"(["heat"])", "not json"}) {
    std::string error;
    EXPECT_FALSE(HelperRelease::fromJson(json, &error)) << json;
    EXPECT_NE(error.find("data corrupted"), std::string::npos) << json << ": " << error;
  }
}

}  // namespace
}  // namespace orvale
