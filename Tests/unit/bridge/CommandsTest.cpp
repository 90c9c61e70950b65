/*
 * Follows one line of input bytes on its way to a playback command: strict UTF-8 decoding,
 * trimming of Unicode white space, the two joined in commandFromLine, then the match to a Command
 * with its lenient number after seek. Each stage is called on its own, so the matching tables
 * start from text that is already decoded and trimmed. Most checks are tables of input beside
 * expected result, and no state passes from one test to another.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Commands.h"

namespace orvale::mediaremote {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DecodeUtf8Test, Table) {
  static const struct {
    // A std::string and not a char pointer, so that a case can hold a NUL. The literal "a\0b"
    // alone would end at the zero byte, which is why that case also passes its length, 3.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"play\n", true},
      {"", true},
      {"caf\xc3\xa9\n", true},
      {"\xe2\x80\xa8", true},           // U+2028
      {"\xf0\x9f\x8e\xb5", true},       // U+1F3B5
      {std::string("a\0b", 3), true},   // NUL is a character
      {"play\xff\n", false},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80", false},                  // lone continuation
  };
  for (const auto& c : cases) {
    const auto text = decodeUtf8(c.bytes);
    EXPECT_EQ(text.has_value(), c.valid) << testing::PrintToString(c.bytes);
    // Valid bytes must come back unaltered, line feed included; trimming is a separate step. The
    // guard keeps an empty optional from being dereferenced.
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(WhitespaceTest, TheSetIsExactlyZsZlZpTabToCarriageReturnAndNextLine) {
  // Keep this in ascending order: the loop below meets the code points in that order, and the two
  // strings are compared whole, so a missing, extra or misplaced one fails.
  const char32_t expected[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                               0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                               0x205F, 0x3000};
  std::u32string found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isWhitespaceOrNewline(c)) found.push_back(c);
  }
  EXPECT_EQ(found, std::u32string(std::begin(expected), std::end(expected)));
}

TEST(TrimTest, Table) {
  static const struct {
    // Trimming has to judge whole characters, not bytes: U+200A (e2 80 8a) goes, while U+200B (e2
    // 80 8b) stays, though only the last byte differs.
    const char* in;
    const char* out;
  } cases[] = {
      {"play", "play"},
      {"  play  \r\n", "play"},
      {"\t\v\fplay\r", "play"},
      {"\xc2\xa0play\xe3\x80\x80", "play"},              // U+00A0, U+3000
      {"\xe2\x80\xa8play\xe2\x80\xa9", "play"},          // U+2028, U+2029
      {"\xc2\x85play\xe1\x9a\x80", "play"},              // U+0085, U+1680
      {"\xe2\x80\x8a\xe2\x80\xafplay\xe2\x81\x9f", "play"},  // U+200A, U+202F, U+205F
      {"seek   30 \n", "seek   30"},                     // inner spaces stay
      {"\xe2\x80\x8bplay", "\xe2\x80\x8bplay"},          // U+200B is not a space
      {"\xef\xbb\xbfplay", "\xef\xbb\xbfplay"},          // nor is U+FEFF
      {"   ", ""},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(CommandFromLineTest, Table) {
  static const struct {
    std::string bytes;
    // Empty both for a line with nothing left after trimming and for one that is not UTF-8. "seek
    // \n" still yields "seek", which matchCommand then turns down for want of a space.
    std::optional<std::string> command;
  } cases[] = {
      {"play\n", "play"},
      {"  play  \r\n", "play"},
      {"next", "next"},  // a last line without a line feed
      {"\n", std::nullopt},
      {"    \n", std::nullopt},
      {"\xff\xfeplay\n", std::nullopt},
      {"play\xc3\n", std::nullopt},
      {"seek \n", "seek"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandFromLine(c.bytes), c.command) << testing::PrintToString(c.bytes);
  }
}

TEST(SeekNumberTest, Table) {
  static const struct {
    const char* text;
    // The longest decimal prefix after ASCII white space, or 0 without digits. An exponent lacking
    // digits is dropped ("1e+" is 1), and "0x10" stops at the x, where strtod would read 16. Range
    // is judged on the whole number: 1e-30 times 1e330 is 1e300, not infinity.
    double value;
  } cases[] = {
      {"30", 30},          {"   30", 30},        {"\t\n\v\f\r 2", 2},  {"abc", 0},
      {"", 0},             {"-5", -5},           {"+7.5", 7.5},        {"1e2", 100},
      {"1E2", 100},        {"12abc", 12},        {"1.5e-3xyz", 0.0015}, {".5", 0.5},
      {"5.", 5},           {".", 0},             {"-", 0},             {"+.e1", 0},
      {"1e", 1},           {"1e+", 1},           {"1e-x", 1},          {"00012", 12},
      {"1,5", 1},          {"0x10", 0},          {"inf", 0},           {"-infinity", 0},
      {"nan", 0},          {"1e999", kInf},      {"-1e999", -kInf},    {"1e-999", 0},
      {"\xc2\xa0" "2", 0}, {"3 4", 3},           {"1e99999999999999999999", kInf},
      {"0.000000000000000000000000000001e330", 1e300},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSeekNumber(c.text), c.value) << "\"" << c.text << "\"";
  }
  // The table cannot check these, since -0.0 == 0.0; only the sign bit shows that the minus
  // survived, even when the number underflows.
  EXPECT_TRUE(std::signbit(parseSeekNumber("-0")));
  EXPECT_TRUE(std::signbit(parseSeekNumber("-1e-999")));
}

TEST(SeekNumberTest, AgreesWithStrtodOnDecimalForms) {
  // Chosen at the edges of rounding: 2e-324 falls to 0 while 3e-324 rises to the smallest
  // subnormal, and 9007199254740993, which is 2^53 + 1, has no double of its own. Equality is
  // exact, so one wrong last bit fails.
  for (const char* text : {"0.1", "2.2250738585072014e-308", "4.9e-324", "2e-324", "3e-324",
                           "1.7976931348623157e308", "1.7976931348623159e308", "9007199254740993",
                           "  -12.5e1"}) {
    EXPECT_EQ(parseSeekNumber(text), std::strtod(text, nullptr)) << text;
  }
}

TEST(MatchCommandTest, Table) {
  using Kind = Command::Kind;
  static const struct {
    const char* line;
    // An empty {} is the default Command, expected when nothing matches. Seek needs a real space
    // after the word, so a tab fails, but the rest may be anything: "seek abc" seeks to 0.
    Command command;
  } cases[] = {
      {"play", {Kind::send, 0, 0}},
      {"pause", {Kind::send, 1, 0}},
      {"toggle", {Kind::send, 2, 0}},
      {"next", {Kind::send, 4, 0}},
      {"previous", {Kind::send, 5, 0}},
      {"Play", {}},
      {"PLAY", {}},
      {"play now", {}},
      {"nextTrack", {}},
      {"seek 30", {Kind::seek, 0, 30}},
      {"seek   30", {Kind::seek, 0, 30}},
      {"seek abc", {Kind::seek, 0, 0}},
      {"seek -5", {Kind::seek, 0, -5}},
      {"seek 1e2", {Kind::seek, 0, 100}},
      {"seek 12abc", {Kind::seek, 0, 12}},
      {"seek", {}},
      {"seek\t30", {}},
      {"Seek 30", {}},
      {"seeks 30", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchCommand(c.line), c.command) << "\"" << c.line << "\"";
  }
}

TEST(MatchCommandTest, CommandThreeIsNeverProduced) {
  for (const char* line : {"play", "pause", "toggle", "next", "previous", "3", "stop", "seek 3"}) {
    const Command command = matchCommand(line);
    // Both conditions are needed: in "seek 3" the 3 is a position and not a code, and must not
    // trip the check.
    EXPECT_FALSE(command.kind == Command::Kind::send && command.code == 3) << line;
  }
}

}  // namespace
}  // namespace orvale::mediaremote
