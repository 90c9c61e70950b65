/*
 * Runs the sysfs and procfs readers against small fake trees and checks battery, lid and thermal
 * results, then the parsers beneath them. Helper functions build tables of relative paths and
 * contents, a FixtureTree writes a table into a temporary directory, and the tree's root is handed
 * to the reader in place of the real filesystem root. The directory goes away with the fixture, so
 * each read has to happen while its tree is still in scope.
 */
#include <gtest/gtest.h>

#include "FixtureTree.h"
#include "Sysfs/SysfsReadings.h"
#include "Sysfs/SysfsTree.h"

namespace orvale {
namespace {

using test::Files;
using test::FixtureTree;

// Must stay relative: FixtureTree joins it with `root_ / path`, and std::filesystem lets an
// absolute right-hand side replace the left. A leading slash would aim the writes at the real
// /sys.
const std::string kSupply = "sys/class/power_supply/";

// Writes no scope file, so the supply counts as the machine's own; the peripheral cases spell out
// their files by hand to add one. The type parameter is there for the USB-C case, where "USB" must
// count as external power just as "Mains" does.
Files mains(const std::string& name, const std::string& online, const std::string& type = "Mains") {
  return {{kSupply + name + "/type", type + "\n"}, {kSupply + name + "/online", online + "\n"}};
}

// The pairs in values use bare file names and contents without a newline; both the directory
// prefix and the newline are added here. The slot is marked present every time, so a case that
// needs an empty slot has to list its files itself.
Files battery(const std::string& name, const std::string& status, Files values) {
  Files files{{kSupply + name + "/type", "Battery\n"},
              {kSupply + name + "/status", status + "\n"},
              {kSupply + name + "/present", "1\n"}};
  for (auto& [file, content] : values) files.emplace_back(kSupply + name + "/" + file, content + "\n");
  return files;
}

// Keeps the order given, which is also the order the files are created in. Cases put BAT1 ahead of
// BAT0 on purpose, so a reader that relied on creation order rather than names could be caught.
Files join(std::initializer_list<Files> parts) {
  Files all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Prints a missing level as "none", so a failure message tells (true, none) from (true, 0).
std::string describe(const BatteryReading& r) {
  return std::string("(") + (r.onBattery ? "true" : "false") + ", " +
         (r.level ? std::to_string(*r.level) : "none") + ")";
}

// An online adapter outranks the battery's status, and status decides only when no adapter is
// exposed. The level comes from capacity, then the energy pair, then the charge pair, moving on
// when a value is missing, unparsable or has a zero full figure. The percentage truncates:
// 20000000 of 30000000 gives 66. In the empty slot case, capacity is 0 with present 0, so failing
// to skip BAT0 would yield 0 instead of 71.
TEST(SysfsReadingsTest, BatteryFromPowerSupplyTrees) {
  const struct {
    const char* name;
    Files files;
    BatteryReading expected;
  } cases[] = {
      {"laptop on mains at 80", join({mains("AC", "1"), battery("BAT0", "Charging", {{"capacity", "80"}})}),
       {false, 80}},
      {"laptop unplugged at 37",
       join({mains("AC", "0"), battery("BAT0", "Discharging", {{"capacity", "37"}})}), {true, 37}},
      {"unplugged, battery still reports Full",
       join({mains("AC", "0"), battery("BAT0", "Full", {{"capacity", "100"}})}), {true, 100}},
      {"on USB-C power, battery discharging at the same time",
       join({mains("ucsi-source-psy-1", "1", "USB"), battery("BAT0", "Discharging", {{"capacity", "50"}})}),
       {false, 50}},
      {"no adapter exposed, battery discharging",
       battery("BAT0", "Discharging", {{"capacity", "42"}}), {true, 42}},
      {"no adapter exposed, battery charging", battery("BAT0", "Charging", {{"capacity", "42"}}),
       {false, 42}},
      {"desktop without a battery", mains("ACAD", "1"), {false, std::nullopt}},
      {"nothing at all", {}, {false, std::nullopt}},
      {"energy pair, 2 of 3 truncates",
       join({mains("AC", "1"), battery("BAT0", "Charging", {{"energy_now", "20000000"},
                                                            {"energy_full", "30000000"}})}),
       {false, 66}},
      {"charge pair, 1 of 3",
       join({mains("AC", "0"), battery("BAT0", "Discharging", {{"charge_now", "1000"},
                                                               {"charge_full", "3000"}})}),
       {true, 33}},
      {"capacity preferred over energy",
       battery("BAT0", "Discharging",
               {{"capacity", "55"}, {"energy_now", "10"}, {"energy_full", "100"}}),
       {true, 55}},
      {"energy preferred over charge",
       battery("BAT0", "Discharging", {{"energy_now", "10"}, {"energy_full", "100"},
                                       {"charge_now", "90"}, {"charge_full", "100"}}),
       {true, 10}},
      {"zero energy_full falls back to charge",
       battery("BAT0", "Discharging", {{"energy_now", "10"}, {"energy_full", "0"},
                                       {"charge_now", "30"}, {"charge_full", "60"}}),
       {true, 50}},
      {"zero full charge and nothing else: no level",
       join({mains("AC", "0"), battery("BAT0", "Discharging", {{"charge_now", "30"}, {"charge_full", "0"}})}),
       {true, std::nullopt}},
      {"missing full charge: no level",
       battery("BAT0", "Discharging", {{"energy_now", "30"}}), {true, std::nullopt}},
      {"unparsable capacity falls back to energy",
       battery("BAT0", "Discharging", {{"capacity", "high"}, {"energy_now", "3"}, {"energy_full", "4"}}),
       {true, 75}},
      {"above full is not clamped", battery("BAT0", "Charging", {{"energy_now", "105"}, {"energy_full", "100"}}),
       {false, 105}},
      {"first battery unusable, second one counts",
       join({mains("AC", "0"), battery("BAT0", "Discharging", {{"energy_now", "5"}, {"energy_full", "0"}}),
             battery("BAT1", "Discharging", {{"capacity", "64"}})}),
       {true, 64}},
      {"two batteries: the first by name wins",
       join({battery("BAT1", "Discharging", {{"capacity", "20"}}),
             battery("BAT0", "Discharging", {{"capacity", "90"}})}),
       {true, 90}},
      {"empty battery slot is skipped",
       join({mains("AC", "0"),
             Files{{kSupply + "BAT0/type", "Battery\n"}, {kSupply + "BAT0/present", "0\n"},
                   {kSupply + "BAT0/capacity", "0\n"}},
             battery("BAT1", "Discharging", {{"capacity", "71"}})}),
       {true, 71}},
      {"a mouse battery is not the machine's",
       join({mains("AC", "0"),
             Files{{kSupply + "hidpp_battery_0/type", "Battery\n"},
                   {kSupply + "hidpp_battery_0/scope", "Device\n"},
                   {kSupply + "hidpp_battery_0/status", "Discharging\n"},
                   {kSupply + "hidpp_battery_0/capacity", "12\n"}}}),
       {false, std::nullopt}},
      {"a peripheral's online supply does not power the machine",
       join({Files{{kSupply + "wacom_ac/type", "Mains\n"}, {kSupply + "wacom_ac/scope", "Device\n"},
                   {kSupply + "wacom_ac/online", "1\n"}},
             mains("AC", "0"), battery("BAT0", "Discharging", {{"capacity", "30"}})}),
       {true, 30}},
  };
  // A fresh tree per case keeps files of one case from showing up in the next.
  for (const auto& c : cases) {
    FixtureTree tree(c.files);
    BatteryReading reading = SysfsReadings(tree.root()).battery();
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
    // says which row failed.
    EXPECT_EQ(reading, c.expected) << c.name << ": got " << describe(reading) << ", want "
                                   << describe(c.expected);
  }
}

// BAT1 is written first yet must come second. It has energy_now but no energy_full, so no level
// can be worked out: its entry stays in the list with the capacity keys absent, not set to zero.
TEST(SysfsReadingsTest, SnapshotListsInternalBatteriesInNameOrderWithKeysLeftOut) {
  FixtureTree tree(join({mains("AC", "1"),
                         battery("BAT1", "Charging", {{"energy_now", "30"}}),
                         battery("BAT0", "Charging", {{"capacity", "81"}})}));
  PowerSourcesSnapshot snapshot = sysfs::powerSourcesSnapshot(tree.root());

  // ASSERT stops the test here, since dereferencing an empty optional below would be undefined.
  // The size check does the same for the indexing.
  ASSERT_TRUE(snapshot.providingType);
  EXPECT_EQ(*snapshot.providingType, PropertyValue(std::string("AC Power")));
  ASSERT_EQ(snapshot.sources.size(), 2u);
  EXPECT_EQ(snapshot.sources[0], (PowerSourceDescription{{"Type", std::string("InternalBattery")},
                                                         {"Current Capacity", std::int64_t{81}},
                                                         {"Max Capacity", std::int64_t{100}}}));
  EXPECT_EQ(snapshot.sources[1], (PowerSourceDescription{{"Type", std::string("InternalBattery")}}));
}

// The real root, "/", itself ends in a slash, so that form has to work too.
TEST(SysfsReadingsTest, RootWithTrailingSlashReadsTheSameTree) {
  FixtureTree tree(battery("BAT0", "Discharging", {{"capacity", "12"}}));
  EXPECT_EQ(SysfsReadings(tree.root() + "/").battery(), (BatteryReading{true, 12}));
}

// Only a well-formed closed state counts as closed; a missing lid, an unknown word or a wrong
// label all read as not closed. Lids are taken by name, so LID0 decides even when LID1 is written
// first, but one lacking a state file leaves the decision to the next.
TEST(SysfsReadingsTest, LidState) {
  const std::string kLid = "proc/acpi/button/lid/";
  const struct {
    const char* name;
    Files files;
    bool closed;
  } cases[] = {
      {"closed", {{kLid + "LID0/state", "state:      closed\n"}}, true},
      {"open", {{kLid + "LID0/state", "state:      open\n"}}, false},
      {"no lid at all", {}, false},
      {"garbage", {{kLid + "LID0/state", "state:      ajar\n"}}, false},
      {"wrong label", {{kLid + "LID0/state", "status: closed\n"}}, false},
      {"first lid by name decides", {{kLid + "LID1/state", "state: open\n"}, {kLid + "LID0/state", "state: closed\n"}},
       true},
      {"lid without a state file is passed over",
       {{kLid + "LID0/info", "x\n"}, {kLid + "LID1/state", "state:\tclosed\n"}}, true},
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.files);
    EXPECT_EQ(SysfsReadings(tree.root()).lidIsClosed(), c.closed) << c.name;
  }
}

// The parser keeps three outcomes apart, true, false and OtherValue, while lidIsClosed() reports
// false for the last two. The word must match in full, so "closedx" is not closed, and the
// trailing newline is optional.
TEST(SysfsReadingsTest, LidStateParsing) {
  EXPECT_EQ(sysfs::parseLidState("state:      closed\n"), PropertyValue(true));
  EXPECT_EQ(sysfs::parseLidState("state: open"), PropertyValue(false));
  EXPECT_EQ(sysfs::parseLidState("state: closedx"), PropertyValue(OtherValue{}));
  EXPECT_EQ(sysfs::parseLidState(""), PropertyValue(OtherValue{}));
}

// A zone is critical once its temperature reaches a hot or critical trip, in thousandths of a
// degree Celsius: 95000 meets the hot trip at 95000, 94999 does not. Passing the passive trip at
// 80000 is not enough.
TEST(SysfsReadingsTest, ThermalCriticality) {
  const std::string kZone0 = "sys/class/thermal/thermal_zone0/";
  const std::string kZone1 = "sys/class/thermal/thermal_zone1/";
  Files trips0{{kZone0 + "trip_point_0_type", "passive\n"}, {kZone0 + "trip_point_0_temp", "80000\n"},
               {kZone0 + "trip_point_1_type", "hot\n"},     {kZone0 + "trip_point_1_temp", "95000\n"},
               {kZone0 + "trip_point_2_type", "critical\n"}, {kZone0 + "trip_point_2_temp", "105000\n"}};
  // Copies the shared trips before adding a temperature, so no case alters the table another one
  // starts from.
  auto withTemp = [&](const std::string& temp) {
    Files files = trips0;
    files.emplace_back(kZone0 + "temp", temp + "\n");
    return files;
  };
  // Several rows would turn critical if a check were dropped. A trip of 0 would be met by 30000,
  // as would a missing trip temperature read as 0, and cooling_device0 holds 200000 against a trip
  // of 1000, so only its directory name rules it out.
  const struct {
    const char* name;
    Files files;
    bool critical;
  } cases[] = {
      {"no zones", {}, false},
      {"cool", withTemp("45000"), false},
      {"past passive only", withTemp("85000"), false},
      {"just below hot", withTemp("94999"), false},
      {"hot zone", withTemp("95000"), true},
      {"critical zone", withTemp("106000"), true},
      {"critical without a hot trip",
       {{kZone0 + "temp", "101000\n"}, {kZone0 + "trip_point_0_type", "critical\n"},
        {kZone0 + "trip_point_0_temp", "100000\n"}},
       true},
      {"trip of zero is unset firmware",
       {{kZone0 + "temp", "30000\n"}, {kZone0 + "trip_point_0_type", "critical\n"},
        {kZone0 + "trip_point_0_temp", "0\n"}},
       false},
      {"unreadable temp", {{kZone0 + "trip_point_0_type", "critical\n"}, {kZone0 + "trip_point_0_temp", "1\n"}},
       false},
      {"trip type without its temperature",
       {{kZone0 + "temp", "200000\n"}, {kZone0 + "trip_point_0_type", "critical\n"}}, false},
      {"second zone is critical",
       join({withTemp("40000"),
             Files{{kZone1 + "temp", "99000\n"}, {kZone1 + "trip_point_0_type", "critical\n"},
                   {kZone1 + "trip_point_0_temp", "98000\n"}}}),
       true},
      {"cooling devices are not zones",
       {{"sys/class/thermal/cooling_device0/temp", "200000\n"},
        {"sys/class/thermal/cooling_device0/trip_point_0_type", "critical\n"},
        {"sys/class/thermal/cooling_device0/trip_point_0_temp", "1000\n"}},
       false},
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.files);
    EXPECT_EQ(SysfsReadings(tree.root()).thermalStateIsCritical(), c.critical) << c.name;
  }
}

// Surrounding whitespace and a single sign are accepted, but the rest must be decimal digits to
// the end, so "8 0" and "1.5" give nothing instead of a partial number. One past INT64_MAX also
// gives nothing rather than wrapping or clamping.
TEST(SysfsReadingsTest, IntegerParsing) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"80\n", 80},         {" -5 ", -5},       {"+7", 7},        {"", std::nullopt},
      {"\n", std::nullopt}, {"8 0", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}, {"+-1", std::nullopt},
  };
  // The quotes make blanks and newlines in the failing text visible.
  for (const auto& c : cases) EXPECT_EQ(sysfs::parseInteger(c.text), c.expected) << '"' << c.text << '"';
}

// An oversized file is cut, not refused: of 10000 bytes the first 4096 come back. A missing file
// gives an empty optional, which callers can tell from an empty file's content.
TEST(SysfsReadingsTest, ReadsAreBounded) {
  FixtureTree tree({{"big", std::string(10000, 'x')}});
  auto content = sysfs::readSmallFile(tree.root() + "/big");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 4096u);
  EXPECT_FALSE(sysfs::readSmallFile(tree.root() + "/missing"));
}

}  // namespace
}  // namespace orvale
