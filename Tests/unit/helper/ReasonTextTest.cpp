// The cut of a reason to its first user-perceived characters.
#include <gtest/gtest.h>

#include <string>

#include "ReasonText.h"
#include "Common/Text.h"

namespace orvale {
namespace {

// Checks how text is shortened and made printable for the log. firstGraphemes() cuts by
// user-perceived characters and replaces invalid bytes, textForLog() also escapes and applies a
// byte limit, and toolLineForLog() picks the first non-blank line of a tool's output and limits it
// in bytes alone. The tests are mostly tables whose inputs are built by repetition to land just at
// or past a limit.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One replacement character is expected for each invalid byte, not for each broken sequence: the
// three bytes of an encoded surrogate give three of these. Text can therefore grow, from one byte
// to three.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kAcute = "e\xCC\x81";                 // e + U+0301
// Five code points in 18 bytes that must count as a single character; a cut by code points or
// bytes would break the joined emoji apart.
const std::string kFamily =                             // man ZWJ woman ZWJ girl
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kFrance = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
const std::string kHangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // L V T jamo

TEST(ReasonTextTest, CutsToTheFirst60GraphemeClusters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // In the regional indicator row, 59 flags are followed by a lone first half and then a whole
  // flag. Pairing runs from the start of the run, so the 60th cluster is two first halves and the
  // last second half is dropped. In the stacked marks row, 59 letters leave room for one more
  // cluster, so "a" keeps all three marks and "zz" goes.
  const Case cases[] = {
      {"100 letters", std::string(100, 'a'), std::string(60, 'a')},
      {"exactly 60", std::string(60, 'b'), std::string(60, 'b')},
      {"61", std::string(61, 'c'), std::string(60, 'c')},
      {"short is whole", "Compiling", "Compiling"},
      {"empty", "", ""},
      {"combining marks count once", repeat(kAcute, 70), repeat(kAcute, 60)},
      {"stacked marks stay with their base",
       std::string(59, 'x') + "a\xCC\x81\xCC\x82\xCC\x83" + "zz",
       std::string(59, 'x') + "a\xCC\x81\xCC\x82\xCC\x83"},
      {"emoji ZWJ sequences count once", repeat(kFamily, 61), repeat(kFamily, 60)},
      {"flags count once", repeat(kFrance, 61), repeat(kFrance, 60)},
      {"regional indicators pair from the start of their run",
       repeat(kFrance, 59) + "\xF0\x9F\x87\xAB" + kFrance,
       repeat(kFrance, 59) + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xAB"},
      {"hangul syllable from jamo", repeat(kHangul, 61), repeat(kHangul, 60)},
      {"CR LF is one", repeat("\r\n", 61), repeat("\r\n", 60)},
      {"invalid bytes become U+FFFD", "ab\xFF\xFE" "c", "ab" + kFffd + kFffd + "c"},
      {"truncated sequence at the end", "ok\xE2\x82", "ok" + kFffd + kFffd},
      {"overlong encoding", "\xC0\xAF", kFffd + kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"invalid bytes count as characters", std::string(70, '\x80'), repeat(kFffd, 60)},
      {"cut never splits a character", std::string(59, 'a') + "\xE2\x82\xAC\xE2\x82\xAC",
       std::string(59, 'a') + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = firstGraphemes(c.input, kLoggedReasonGraphemes);
    EXPECT_EQ(got, c.expected);
    // The expected strings are raw bytes, so this would also catch a row whose expected value is
    // itself badly encoded.
    EXPECT_TRUE(isValidUtf8(got));
  }
}

// The count is an upper limit, and zero takes nothing even from text that is not empty.
TEST(ReasonTextTest, ZeroCountGivesEmptyText) {
  EXPECT_EQ(firstGraphemes("abc", 0), "");
}

TEST(ReasonTextTest, TextForLogIsCappedInCharactersAndInBytes) {
  std::string accented;  // "e" and ten combining acute accents: 21 bytes
  accented += "e";
  for (int i = 0; i < 10; ++i) accented += "\xCC\x81";
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += accented;
  std::string overrides;
  for (int i = 0; i < 70; ++i) overrides += "\xE2\x80\xAE";
  // One cluster of 1 + 200 * 2 = 401 bytes, more than the byte limit by itself.
  std::string oneLongCluster = "a";
  for (int i = 0; i < 200; ++i) oneLongCluster += "\xCC\x81";

  // Both limits apply, and whichever is reached first decides. Eleven accented clusters take 231
  // bytes and a twelfth would make 252, over 240. The tab counts as one character though its
  // escape takes six bytes, so 9 characters leave room for 51 letters. After the oversized cluster
  // even the "b" is not taken: the cut ends at the first cluster that does not fit.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short text whole", "watching a film", "watching a film"},
      {"60 characters", std::string(70, 'x'), std::string(60, 'x')},
      {"escapes count in bytes, not in characters", "tab\there " + std::string(70, 'x'),
       "tab\\u{09}here " + std::string(51, 'x')},
      {"whole clusters up to 240 bytes", accents, accents.substr(0, 11 * accented.size())},
      {"escaped overrides up to 240 bytes", overrides,
       [] {
         std::string s;
         // Each escape is 8 bytes, so 30 of them fill the 240 bytes exactly.
         for (int i = 0; i < 30; ++i) s += "\\u{202E}";
         return s;
       }()},
      {"a cluster longer than the cap is left out whole", oneLongCluster + "b", ""},
      {"bytes that are not UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = textForLog(c.text);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), kLoggedReasonBytes);
    EXPECT_TRUE(isValidUtf8(got));
  }
}

TEST(ReasonTextTest, ToolLineForLogIsItsFirstLineCutAndEscaped) {
  // An escape is kept whole or dropped: after 508 letters the six bytes for ESC would reach 514,
  // over 512, and the "[2J" behind it is dropped too, although it would fit. A CR at the end is
  // trimmed as blank, but one inside the line is escaped and does not end the line.
  const struct {
    const char* name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"nothing", "", ""},
      {"only blank lines", "\n  \t\n\r\n", ""},
      {"one line", "pmset: lid sleep stays on\n", "pmset: lid sleep stays on"},
      {"no final newline", "pmset: refused", "pmset: refused"},
      {"the first line of several", "pmset: first\npmset: second\n", "pmset: first"},
      {"blank lines before it", "\n \npmset: first\n", "pmset: first"},
      {"trailing blanks and CR", "pmset: first \t\r\n", "pmset: first"},
      {"a long line whole", "pmset: systemd-logind is not running (couldn't connect to the bus at "
                            "unix:path=/run/dbus/system_bus_socket: No such file or directory): "
                            "nothing can hold lid sleep off\n",
       "pmset: systemd-logind is not running (couldn't connect to the bus at "
       "unix:path=/run/dbus/system_bus_socket: No such file or directory): "
       "nothing can hold lid sleep off"},
      {"cut in bytes", std::string(600, 'x') + "\n", std::string(512, 'x')},
      {"escapes count in the cut", std::string(508, 'x') + "\x1b[2J",
       std::string(508, 'x')},
      {"backslash escaped", "C:\\path\n", "C:\\\\path"},
      {"a forged line stays on its own", "pmset: a\r<3>forged\n", "pmset: a\\u{0D}<3>forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolLineForLog(c.output), c.expected);
  }
}

}  // namespace
}  // namespace orvale
