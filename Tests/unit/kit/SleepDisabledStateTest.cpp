/*
 * Checks how the SleepDisabled setting is read from a settings listing and what follows from it.
 * isDisabled() gives a plain yes or no, while reading() keeps a listing without an answer apart
 * from a setting that is off. The last test combines the setting with the marker to decide between
 * recovering and leaving the user's own choice alone.
 */
#include <gtest/gtest.h>

#include "PowerHelperKit/HelperRules.h"

namespace orvale {
namespace {

// The first line whose first field is exactly the key and which has a second field decides; that
// field must be exactly "1", so 10, 01 and 1.0 all read as false.
TEST(SleepDisabledStateTest, IsDisabledTable) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"empty", "", false},
      {"tab separated", "System-wide power settings:\n SleepDisabled\t\t1\n", true},
      {"tab separated off", " SleepDisabled\t\t0\n", false},
      {"third field ignored", "SleepDisabled 1 (imposed by 42)\n", true},
      {"lone key skipped", "SleepDisabled\nSleepDisabled 1\n", true},
      {"first match decides", "SleepDisabled 0\nSleepDisabled 1\n", false},
      {"value 10", "SleepDisabled 10", false},
      {"value 01", "SleepDisabled 01", false},
      {"value 1.0", "SleepDisabled 1.0", false},
      {"value true", "SleepDisabled true", false},
      {"case differs", "sleepdisabled 1\n", false},
      {"colon", "SleepDisabled: 1\n", false},
      {"longer field", "SleepDisabledX 1\n", false},
      {"second field", "Foo SleepDisabled 1\n", false},
      {"leading blank and white lines", "\n\n   \t\nSleepDisabled 1", true},
      {"no trailing line feed", "x 0\nSleepDisabled 1", true},
      {"CRLF counts as white space", "SleepDisabled 1\r\n", true},
      {"no-break space", "SleepDisabled\u00a01\n", true},
      {"vertical tab and form feed", "\vSleepDisabled\f1\n", true},
      {"ideographic space", "SleepDisabled\u30001\n", true},
      {"next line", "SleepDisabled\u00851", true},
      {"line separator", "SleepDisabled\u20281", true},
      {"em space", "SleepDisabled\u20031", true},
      {"zero width space is not white space", "SleepDisabled\u200b1", false},
      {"later lines never read", "SleepDisabled 0\n\xff\xfe\n", false},
      {"invalid bytes are field text", "SleepDisabled \xff\n", false},
      {"invalid bytes before", "\xff SleepDisabled 1\nSleepDisabled 1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SleepDisabledState::isDisabled(c.text), c.expected) << c.name;
  }
}

TEST(SleepDisabledStateTest, ReadingTellsAnUnreadableListingApart) {
  const struct {
    const char* name;
    std::string text;
    // Empty means that no line gave a value, which also covers a key standing alone. A value other
    // than 1 still counts as an answer, namely false.
    std::optional<bool> expected;
  } cases[] = {
      {"empty: the tool could not run", "", std::nullopt},
      {"no such line", "System-wide power settings:\n standby 1\n", std::nullopt},
      {"lone key", "SleepDisabled\n", std::nullopt},
      {"on", " SleepDisabled\t\t0\n", false},
      {"off", " SleepDisabled\t\t1\n", true},
      {"any other value reads on", "SleepDisabled yes\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SleepDisabledState::reading(c.text), c.expected) << c.name;
  }
}

TEST(SleepDisabledStateTest, DecisionTable) {
  struct Case {
    // All four combinations are listed. shouldRecover follows the marker alone, and isUsersOwn
    // needs the setting on without a marker, so the two are never true together.
    bool sleepDisabled, markerExists, shouldRecover, isUsersOwn;
  } cases[] = {
      {false, false, false, false},
      {false, true, true, false},  // a marker is undone whatever the setting reads
      {true, false, false, true},
      {true, true, true, false},
  };
  for (const auto& c : cases) {
    const SleepDisabledState::Facts facts{.sleepDisabled = c.sleepDisabled,
                                          .markerExists = c.markerExists};
    EXPECT_EQ(SleepDisabledState::shouldRecover(facts), c.shouldRecover)
        << c.sleepDisabled << c.markerExists;
    EXPECT_EQ(SleepDisabledState::isUsersOwn(facts), c.isUsersOwn)
        << c.sleepDisabled << c.markerExists;
  }
}

}  // namespace
}  // namespace orvale
