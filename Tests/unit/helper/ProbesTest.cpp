// battery() and lidIsClosed() over power-source and registry data.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "PowerHelper/Probes.h"

namespace orvale {
namespace {

// Checks how power-source data becomes a battery reading and how a registry property becomes a lid
// state. Both tests are tables that feed each row's hand-built input to battery() or lidIsClosed()
// and compare the result, with no state carried between rows. internalBattery() builds one
// complete source, which some rows then use with a key removed or changed, and snapshot() joins a
// list of sources with the text naming the supply in use.
PowerSourceDescription internalBattery(std::int64_t current, std::int64_t max) {
  return {{kTypeKey, std::string(kInternalBatteryType)},
          {kCurrentCapacityKey, current},
          {kMaxCapacityKey, max}};
}

// The order of the sources matters, because rows expect the first usable one to win. An empty
// optional in the list is a source without a description. Rows whose providing type is missing or
// not text build PowerSourcesSnapshot directly, since this helper always stores a string.
PowerSourcesSnapshot snapshot(const char* providing,
                              std::vector<std::optional<PowerSourceDescription>> sources) {
  return {PropertyValue(std::string(providing)), std::move(sources)};
}

TEST(BatteryTest, SelectsTheFirstUsableInternalBattery) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The broken variants all start from 50/100, and no row expects the level 50, so wrongly
  // accepting noType, realCurrent, ups or lowerCaseType would show up as a mismatch.
  PowerSourceDescription noType = internalBattery(50, 100);
  noType.erase(kTypeKey);
  PowerSourceDescription noCurrent = internalBattery(50, 100);
  noCurrent.erase(kCurrentCapacityKey);
  PowerSourceDescription noMax = internalBattery(50, 100);
  noMax.erase(kMaxCapacityKey);
  PowerSourceDescription realCurrent = internalBattery(50, 100);
  // The number is still 50, but stored as a double; the row expects the source to be passed over,
  // not converted.
  realCurrent[kCurrentCapacityKey] = 50.0;
  PowerSourceDescription ups = internalBattery(50, 100);
  ups[kTypeKey] = std::string("UPS");
  PowerSourceDescription lowerCaseType = internalBattery(50, 100);
  lowerCaseType[kTypeKey] = std::string("internalbattery");

  struct Case {
    const char* name;
    std::optional<PowerSourcesSnapshot> input;
    // The two fields are judged separately: "Battery Power" with an empty source list still gives
    // onBattery true, with no level.
    BatteryReading expected;
  };
  // The level is current * 100 / max, cut toward zero: 2/3 gives 66. For kMax / 2 over kMax the
  // product exceeds 64 bits, yet the answer must be 49, because kMax is odd and its half is
  // rounded down. With kMax over 1 the level itself does not fit, so the next source supplies 30.
  const Case cases[] = {
      {"no snapshot", std::nullopt, {false, std::nullopt}},
      {"mains 80/100", snapshot("AC Power", {internalBattery(80, 100)}), {false, 80}},
      {"unplugged 37/100", snapshot("Battery Power", {internalBattery(37, 100)}), {true, 37}},
      {"1/3 truncates", snapshot("AC Power", {internalBattery(1, 3)}), {false, 33}},
      {"2/3 truncates", snapshot("AC Power", {internalBattery(2, 3)}), {false, 66}},
      {"105/100 not clamped", snapshot("AC Power", {internalBattery(105, 100)}), {false, 105}},
      {"desktop", snapshot("AC Power", {ups}), {false, std::nullopt}},
      {"no sources", snapshot("Battery Power", {}), {true, std::nullopt}},
      {"max 0 skipped", snapshot("AC Power", {internalBattery(50, 0), internalBattery(42, 100)}),
       {false, 42}},
      {"negative max skipped",
       snapshot("AC Power", {internalBattery(50, -100), internalBattery(43, 100)}), {false, 43}},
      {"missing current skipped", snapshot("AC Power", {noCurrent, internalBattery(44, 100)}),
       {false, 44}},
      {"missing max skipped", snapshot("AC Power", {noMax, internalBattery(45, 100)}),
       {false, 45}},
      {"missing type skipped", snapshot("AC Power", {noType, internalBattery(46, 100)}),
       {false, 46}},
      {"non-integer current skipped",
       snapshot("AC Power", {realCurrent, internalBattery(47, 100)}), {false, 47}},
      {"type is case-sensitive", snapshot("AC Power", {lowerCaseType}), {false, std::nullopt}},
      {"unusable description skipped",
       snapshot("AC Power", {std::nullopt, internalBattery(48, 100)}), {false, 48}},
      {"first usable wins",
       snapshot("AC Power", {ups, internalBattery(10, 100), internalBattery(90, 100)}),
       {false, 10}},
      {"only every test failing skips",
       snapshot("Battery Power", {internalBattery(0, 0), noMax}), {true, std::nullopt}},
      {"no providing type", PowerSourcesSnapshot{std::nullopt, {internalBattery(60, 100)}},
       {false, 60}},
      {"providing type not text",
       PowerSourcesSnapshot{PropertyValue(std::int64_t{1}), {internalBattery(61, 100)}},
       {false, 61}},
      {"providing type is case-sensitive",
       snapshot("battery power", {internalBattery(62, 100)}), {false, 62}},
      // A product that overflows 64 bits still gives the exact quotient.
      {"large capacities", snapshot("AC Power", {internalBattery(kMax / 2, kMax)}), {false, 49}},
      {"large equal capacities",
       snapshot("AC Power", {internalBattery(kMax / 10, kMax / 10)}), {false, 100}},
      // A level that itself does not fit 64 bits is no reading: skipped.
      {"level beyond 64 bits skipped",
       snapshot("Battery Power", {internalBattery(kMax, 1), internalBattery(30, 100)}),
       {true, 30}},
      {"lowest current beyond 64 bits skipped",
       snapshot("Battery Power", {internalBattery(std::numeric_limits<std::int64_t>::min(), 1)}),
       {true, std::nullopt}},
      {"largest level that fits", snapshot("AC Power", {internalBattery(kMax / 100, 1)}),
       {false, kMax / 100 * 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryReading got = battery(c.input);
    EXPECT_EQ(got.onBattery, c.expected.onBattery);
    // This compares optionals, so a missing level is not equal to a level of 0.
    EXPECT_EQ(got.level, c.expected.level);
  }
}

TEST(LidTest, OnlyABooleanTrueIsClosed) {
  struct Case {
    const char* name;
    std::optional<PropertyValue> input;
    bool closed;
  };
  // Each value is wrapped in an explicit type so that the row tests the kind it names. The integer
  // 1 and the text "Yes" must read as open, as does a missing property: there is no conversion to
  // a boolean.
  const Case cases[] = {
      {"closed", PropertyValue(true), true},
      {"open", PropertyValue(false), false},
      {"missing", std::nullopt, false},
      {"integer 1", PropertyValue(std::int64_t{1}), false},
      {"text", PropertyValue(std::string("Yes")), false},
      {"other kind", PropertyValue(OtherValue{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lidIsClosed(c.input), c.closed);
  }
}

}  // namespace
}  // namespace orvale
