// The one code-point walk and the checks built on it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Text.h"

namespace orvale {
namespace {

// Feeds byte strings to the code-point walk, the UTF-8 check, the white-space test and the control
// escaper, and compares the results with values written out by hand. walk() turns what
// forEachCodePoint gives its callback into a vector of Steps, so one comparison covers value,
// offset and length together. The defaulted equality makes that comparison possible, and the
// stream operator makes a failed one readable.
struct Step {
  std::int32_t value;
  std::size_t offset;
  std::size_t length;
  friend bool operator==(const Step&, const Step&) = default;
};

// GoogleTest prints a failed comparison through this operator; the value comes out as a number, so
// 'a' at offset 0 reads {97@0+1}.
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "{" << s.value << "@" << s.offset << "+" << s.length << "}";
}

// The callback returns true each time, since false would end the walk early.
std::vector<Step> walk(std::string_view text) {
  std::vector<Step> steps;
  forEachCodePoint(text, [&](CodePoint c) {
    steps.push_back({c.value, c.offset, c.length});
    return true;
  });
  return steps;
}

constexpr std::int32_t kBad = CodePoint::kNotUtf8;

TEST(CodePointWalkTest, EachCharacterAndEachBadByteIsOneStep) {
  // Offsets follow from the lengths before them: characters of two, three and four bytes start at
  // 0, 2 and 5. A cut or forbidden sequence is not taken as a unit: E2 82 at the end gives two bad
  // steps of length 1. Literals such as "a\x80" "b" are split because a hex escape would otherwise
  // swallow the b, and the NUL case passes its length because a plain C string would end there.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
    bool valid;
  } cases[] = {
      {"empty", "", {}, true},
      {"ascii", "ab", {{'a', 0, 1}, {'b', 1, 1}}, true},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {{0xE9, 0, 2}, {0x20AC, 2, 3}, {0x1F600, 5, 4}}, true},
      {"stray continuation", "a\x80" "b", {{'a', 0, 1}, {kBad, 1, 1}, {'b', 2, 1}}, false},
      {"cut at the end", "a\xE2\x82", {{'a', 0, 1}, {kBad, 1, 1}, {kBad, 2, 1}}, false},
      {"overlong slash", "\xC0\xAF", {{kBad, 0, 1}, {kBad, 1, 1}}, false},
      {"surrogate", "\xED\xA0\x80", {{kBad, 0, 1}, {kBad, 1, 1}, {kBad, 2, 1}}, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       {{kBad, 0, 1}, {kBad, 1, 1}, {kBad, 2, 1}, {kBad, 3, 1}}, false},
      {"NUL is a character", std::string("\0x", 2), {{0, 0, 1}, {'x', 1, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.bytes), c.steps);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
  }
}

TEST(CodePointWalkTest, StopsWhenAsked) {
  std::vector<std::int32_t> seen;
  // Refusing at 'b' keeps 'c' from being delivered and makes the walk return false; reaching the
  // end returns true.
  const bool ended = forEachCodePoint("abc", [&](CodePoint c) {
    seen.push_back(c.value);
    return c.value != 'b';
  });
  EXPECT_FALSE(ended);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{'a', 'b'}));
  EXPECT_TRUE(forEachCodePoint("abc", [](CodePoint) { return true; }));
}

TEST(UnicodeWhiteSpaceTest, ExactlyTheWhiteSpaceProperty) {
  const std::int32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,  0x1680,
                                0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // 0x08 and 0x0E sit just outside the run 0x09 to 0x0D; a surrogate, a value past 0x10FFFF and a
  // negative one must simply answer false.
  const std::int32_t notSpace[] = {0x00, 0x08, 0x0E, 0x1F, 'a', 0x200B /* zero width */,
                                   0xFEFF, 0x180E /* no longer White_Space */, 0xD800,
                                   0x110000, -1};
  for (const auto c : space) EXPECT_TRUE(isUnicodeWhiteSpace(c)) << std::hex << c;
  for (const auto c : notSpace) EXPECT_FALSE(isUnicodeWhiteSpace(c)) << std::hex << c;
}

TEST(EscapeControlsTest, NothingThatDrivesATerminalPassesRaw) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text and other scripts", "Film \xC3\xA9t\xC3\xA9 \xE6\x98\xA0\xE7\x94\xBB",
       "Film \xC3\xA9t\xC3\xA9 \xE6\x98\xA0\xE7\x94\xBB"},
      {"C0 and DEL", "a\x1b[2Jb\tc\nd\x7f", "a\\u{1B}[2Jb\\u{09}c\\u{0A}d\\u{7F}"},
      {"NUL", std::string("a\0b", 3), "a\\u{00}b"},
      {"C1: CSI and NEL", "a\xC2\x9B" "2Jb\xC2\x85", "a\\u{9B}2Jb\\u{85}"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}"},
      {"bidi override and isolates", "\xE2\x80\xAE" "evil\xE2\x81\xA6" "x\xE2\x81\xA9",
       "\\u{202E}evil\\u{2066}x\\u{2069}"},
      {"bidi marks", "\xE2\x80\x8F\xD8\x9C", "\\u{200F}\\u{61C}"},
      {"zero width", "a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xE2\x81\xA0", "a\\u{200B}b\\u{FEFF}c\\u{2060}"},
      {"backslash", "C:\\x", "C:\\\\x"},
      {"a byte that is not UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"an escape's own text is not mistaken for one", "\\u{1B}", "\\\\u{1B}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControls(c.text), c.expected);
    // The bad byte FF must not survive: it becomes EF BF BD, the replacement character.
    EXPECT_TRUE(isValidUtf8(escapeControls(c.text)));
  }
}

}  // namespace
}  // namespace orvale
