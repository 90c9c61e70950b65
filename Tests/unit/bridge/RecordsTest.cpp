/*
 * Checks how bridge values become single lines of JSON, from base64 and number text up to whole
 * now-playing records. The record tests build an info dictionary, write it into a caller's string,
 * and compare the exact text or parse it back with the JSON library. The signature of the last
 * artwork travels by reference from one call to the next and decides whether a picture is written
 * again or reported as unchanged. Output strings often start with old text, so a writer that
 * appended to its output or left it uncleared on failure would be caught.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JsonLine.h"
#include "Records.h"

namespace orvale::mediaremote {
namespace {

// JSON has no form for these values, so each writer must drop them or give up on the record.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The JSON library the lines must read back with, and write the same as.
using Json = nlohmann::ordered_json;

std::string base64(std::string_view bytes) {
  // Starts filled because the encoder must replace what the string holds; an empty input has to
  // leave it empty.
  std::string text = "left over";
  base64Encode(bytes, text);
  return text;
}

// The now-playing line, "<none>" when none can be written.
std::string nowPlaying(const InfoDictionary& info, bool playing,
                       const std::optional<std::string>& bundleID, std::uint64_t& last) {
  std::string line = "memory to reuse";
  // No record can look like this marker, so a refused line is distinct from any written one.
  return nowPlayingLine(info, playing, bundleID, last, line) ? line : "<none>";
}

Json parsed(const std::string& line) {
  // The first line feed must also be the last character, so a line feed inside a value has to come
  // out escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;
  return Json::parse(line);
}

// The key is copied into a string of its own, so the pair does not depend on the view it was built
// from.
std::pair<std::string, InfoValue> entry(std::string_view key, InfoValue value) {
  return {std::string(key), std::move(value)};
}

// The lengths 0 to 6 cover each remainder of division by three twice or more: one spare byte ends
// in two padding signs, two spare bytes in one.
TEST(Base64Test, Rfc4648Vectors) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

TEST(Base64Test, BinaryBytesUseTheStandardAlphabet) {
  // The bits of fb ff bf regroup into 62, 63, 62, 63, the two places where the standard alphabet
  // has + and /. Bytes above 7f also show that a signed char must not leak into the table index.
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The length is given because a zero byte would otherwise end the literal.
  EXPECT_EQ(base64(std::string("\0\0\0", 3)), "AAAA");
  EXPECT_EQ(base64(std::string("\xff", 1)), "/w==");
  EXPECT_EQ(base64(std::string("\xff\xff", 2)), "//8=");
}

TEST(Base64Test, NoLineBreaksInLongInput) {
  const std::string bytes(1 << 20, '\x5a');
  const std::string text = base64(bytes);
  // Three bytes become four characters, rounded up: 1048576 bytes give 349526 groups, so 1398104
  // characters. An inserted line break would change the size and split the record.
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(ArtworkSignatureTest, EqualBytesEqualSignaturesDifferentBytesDiffer) {
  // The signature depends on the bytes alone, not on where they are stored.
  EXPECT_EQ(artworkSignature("picture"), artworkSignature(std::string("picture")));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("pictures"));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("Picture"));
}

TEST(ValueFilterTest, StringOrNilAndNumberOrNil) {
  // One entry for each kind of value, with the number kind repeated for NaN and both infinities.
  // Only a finite number may pass as a number; dates and Booleans are not converted.
  const InfoDictionary info = {
      entry("string", StringValue{"text"}), entry("number", NumberValue{2.5}),
      entry("nan", NumberValue{kNaN}),      entry("inf", NumberValue{kInf}),
      entry("-inf", NumberValue{-kInf}),    entry("date", DateValue{3.5}),
      entry("data", DataValue{"bytes"}),    entry("boolean", BooleanValue{true}),
      entry("other", OtherValue{}),
  };
  static const struct {
    const char* key;
    const char* string;  // null: none
    std::optional<double> number;
  } cases[] = {
      {"string", "text", std::nullopt}, {"number", nullptr, 2.5},
      {"nan", nullptr, std::nullopt},   {"inf", nullptr, std::nullopt},
      {"-inf", nullptr, std::nullopt},  {"date", nullptr, std::nullopt},
      {"data", nullptr, std::nullopt},  {"boolean", nullptr, std::nullopt},
      {"other", nullptr, std::nullopt}, {"missing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const InfoValue* value = valueForKey(info, c.key);
    const std::string* string = stringOrNil(value);
    if (c.string == nullptr) {
      EXPECT_EQ(string, nullptr) << c.key;
    } else {
      // Ends the test here on null, as the next line reads through the pointer.
      ASSERT_NE(string, nullptr) << c.key;
      EXPECT_EQ(*string, c.string) << c.key;
    }
    EXPECT_EQ(numberOrNil(value), c.number) << c.key;
  }
  // Both filters accept a null pointer as an absent value, so a lookup result can be passed on
  // unchecked.
  EXPECT_EQ(stringOrNil(nullptr), nullptr);
  EXPECT_EQ(numberOrNil(nullptr), std::nullopt);
}

TEST(RecordTest, ReadyAndErrorRecords) {
  EXPECT_EQ(kReadyLine, "{\"type\":\"ready\"}\n");
  std::string line = "left over";
  EXPECT_TRUE(errorLine("MediaRemote.framework could not be loaded", line));
  EXPECT_EQ(line,
            "{\"type\":\"error\",\"message\":\"MediaRemote.framework could not be loaded\"}\n");
  // The message is not valid UTF-8. The line is emptied as well as refused, so the error record
  // written just before cannot go out a second time.
  EXPECT_FALSE(errorLine("\xff", line));
  EXPECT_EQ(line, "");
}

TEST(RecordTest, FullRecordCarriesEveryKey) {
  const std::string art = "PNG";
  const InfoDictionary info = {
      entry(kInfoTitle, StringValue{"Song \"1\"\n"}),
      entry(kInfoArtist, StringValue{"Artist"}),
      entry(kInfoAlbum, StringValue{"Album"}),
      entry(kInfoDuration, NumberValue{245.5}),
      entry(kInfoElapsedTime, NumberValue{12.25}),
      entry(kInfoPlaybackRate, NumberValue{1}),
      entry(kInfoTimestamp, DateValue{1700000000.125}),
      entry(kInfoArtworkData, DataValue{art}),
      entry("kMRMediaRemoteNowPlayingInfoGenre", StringValue{"Artist"}),  // not a record key
  };
  // Zero stands for no artwork sent yet, so the picture is written in full and its signature is
  // stored here.
  std::uint64_t last = 0;
  EXPECT_EQ(nowPlaying(info, true, "com.example.player", last),
            R"({"type":"nowPlaying","playing":true,"title":"Song \"1\"\n","artist":"Artist",)"
            R"("album":"Album","duration":245.5,"elapsed":12.25,"rate":1.0,)"
            R"("bundleID":"com.example.player","timestamp":1700000000.125,"artwork":"UE5H"})"
            "\n");
  EXPECT_EQ(last, artworkSignature(art));
}

TEST(RecordTest, EmptyInfoGivesTheEmptyRecordAndResetsTheArtwork) {
  // Starts at a nonzero value so that the reset shows. The playing state and bundle identifier
  // passed below do not appear in the empty record.
  std::uint64_t last = 42;
  EXPECT_EQ(nowPlaying({}, true, "com.example.player", last),
            "{\"type\":\"nowPlaying\",\"empty\":true}\n");
  EXPECT_EQ(last, 0u);
}

TEST(RecordTest, UnusableValuesAreDroppedKeyByKey) {
  static const struct {
    const char* name;
    std::string_view key;
    InfoValue value;
    const char* droppedKey;
  } cases[] = {
      {"NaN duration", kInfoDuration, NumberValue{kNaN}, "duration"},
      {"infinite elapsed", kInfoElapsedTime, NumberValue{kInf}, "elapsed"},
      {"-infinite rate", kInfoPlaybackRate, NumberValue{-kInf}, "rate"},
      {"duration as a string", kInfoDuration, StringValue{"12"}, "duration"},
      {"Boolean rate", kInfoPlaybackRate, BooleanValue{true}, "rate"},
      {"title as a number", kInfoTitle, NumberValue{7}, "title"},
      {"artist as data", kInfoArtist, DataValue{"x"}, "artist"},
      {"album as other", kInfoAlbum, OtherValue{}, "album"},
      {"timestamp as a number", kInfoTimestamp, NumberValue{5}, "timestamp"},
      {"artwork as a string", kInfoArtworkData, StringValue{"x"}, "artwork"},
  };
  for (const auto& c : cases) {
    // The artist is always there, unless the case replaces it.
    InfoDictionary info = {entry(kInfoArtist, StringValue{"Title"})};
    // Assigns rather than inserts, since a plain insert would keep the artist already there. In
    // that case the dictionary holds a single unusable value and still gives an ordinary record:
    // emptiness is judged by the entries, not by the keys written.
    info.insert_or_assign(std::string(c.key), c.value);
    std::uint64_t last = 7;
    const std::string line = nowPlaying(info, false, std::nullopt, last);
    ASSERT_NE(line, "<none>") << c.name;
    // The JSON library writes a number that is not finite as null; here the key has to be missing
    // instead.
    EXPECT_EQ(line.find("null"), std::string::npos) << c.name;
    const Json record = parsed(line);
    EXPECT_FALSE(record.contains(c.droppedKey)) << c.name;
    EXPECT_FALSE(record.contains("artworkUnchanged")) << c.name;
    EXPECT_EQ(record["type"], "nowPlaying") << c.name;
    EXPECT_EQ(record["playing"], false) << c.name;
    // The record is const, and reading a missing key from a const Json is undefined, so the case
    // that drops the artist skips this check.
    if (std::strcmp(c.droppedKey, "artist") != 0) {
      EXPECT_EQ(record["artist"], "Title") << c.name;
    }
    EXPECT_EQ(last, 0u) << c.name << ": a record without artwork resets the memory";
  }
}

// A record that cannot be written is not written at all, and its artwork
// counts as not sent: the next picture goes in full.
TEST(RecordTest, UnwritableRecordGivesNoLineAndForgetsTheArtwork) {
  // An infinite timestamp fails the whole record, whereas an infinite duration only loses its key.
  // The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids.
  static const struct {
    const char* name;
    std::string_view key;
    InfoValue value;
  } cases[] = {
      {"title not UTF-8", kInfoTitle, StringValue{"\xff"}},
      {"artist with a surrogate", kInfoArtist, StringValue{"\xed\xa0\x80"}},
      {"timestamp not finite", kInfoTimestamp, DateValue{kInf}},
  };
  for (const auto& c : cases) {
    InfoDictionary info = {entry(kInfoArtworkData, DataValue{"X"})};
    info.insert_or_assign(std::string(c.key), c.value);
    // The info carries a picture, so a memory still at zero afterwards shows that its signature
    // was not stored.
    std::uint64_t last = 0;
    std::string line = "left over";
    EXPECT_FALSE(nowPlayingLine(info, true, std::nullopt, last, line)) << c.name;
    EXPECT_EQ(line, "") << c.name;
    EXPECT_EQ(last, 0u) << c.name;
  }
  std::uint64_t last = 0;
  // The lone c3 opens a two-byte character that never ends.
  EXPECT_EQ(nowPlaying({entry(kInfoTitle, StringValue{"T"})}, true, "\xc3", last), "<none>")
      << "a bundle identifier that is not UTF-8";
}

TEST(RecordTest, TimestampKeepsItsFraction) {
  const InfoDictionary info = {entry(kInfoTimestamp, DateValue{1700000000.75})};
  std::uint64_t last = 0;
  const std::string text = nowPlaying(info, true, std::nullopt, last);
  // The fraction .75 is exact in binary, so plain equality is right; rounding to whole seconds or
  // a few digits would fail here.
  EXPECT_EQ(parsed(text)["timestamp"].get<double>(), 1700000000.75) << text;
}

// Feeds a sequence of artwork states through one artwork memory and one line.
std::vector<std::string> artworkKeys(const std::vector<std::optional<std::string>>& sequence,
                                     bool emptyRecordFor = false) {
  std::uint64_t last = 0;
  std::string line;  // reused across the records, as the bridge does
  std::vector<std::string> keys;
  for (const auto& artwork : sequence) {
    // The title keeps the dictionary from being empty, so a missing picture gives an ordinary
    // record unless the caller asks for the empty one.
    InfoDictionary info = {entry(kInfoTitle, StringValue{"T"})};
    if (!artwork && emptyRecordFor) info.clear();
    if (artwork) info.insert_or_assign(std::string(kInfoArtworkData), DataValue{*artwork});
    EXPECT_TRUE(nowPlayingLine(info, true, std::nullopt, last, line));
    const Json record = parsed(line);
    EXPECT_FALSE(record.contains("artwork") && record.contains("artworkUnchanged"));
    if (record.contains("empty")) {
      keys.push_back("empty");
    } else if (record.contains("artwork")) {
      keys.push_back("artwork:" + record["artwork"].get<std::string>());
    } else if (record.contains("artworkUnchanged")) {
      EXPECT_EQ(record["artworkUnchanged"], true);
      keys.push_back("unchanged");
    } else {
      keys.push_back("none");
    }
  }
  return keys;
}

TEST(RecordTest, ArtworkIsSentOnlyWhenItChanges) {
  using Keys = std::vector<std::string>;
  // The three records share one memory: the first stores the signature of X, and the next two
  // match it.
  EXPECT_EQ(artworkKeys({"X", "X", "X"}), (Keys{"artwork:WA==", "unchanged", "unchanged"}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}, true),
            (Keys{"artwork:WA==", "empty", "artwork:WA=="}));
  // Artwork of zero bytes counts as none: no key is written and the memory is reset, so X goes in
  // full again.
  EXPECT_EQ(artworkKeys({"X", "", "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({""}), (Keys{"none"}));
  // Only the latest picture is remembered, so X is sent again after Y.
  EXPECT_EQ(artworkKeys({"X", "Y", "X"}), (Keys{"artwork:WA==", "artwork:WQ==", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"XYZW", "X"}), (Keys{"artwork:WFlaVw==", "artwork:WA=="}));
}

// The signature is worked out once per value and kept in it; a value that
// carries one is not hashed again (its bytes are taken to be the same).
TEST(RecordTest, ArtworkSignatureIsKeptInTheValue) {
  std::uint64_t last = 0;
  InfoDictionary info = {entry(kInfoTitle, StringValue{"T"}),
                         entry(kInfoArtworkData, DataValue{"X"})};
  (void)nowPlaying(info, true, std::nullopt, last);
  // The info went in by const reference, yet the signature can be read from its value afterwards.
  const auto& data = std::get<DataValue>(info.at(std::string(kInfoArtworkData)));
  EXPECT_EQ(data.signature, artworkSignature("X"));
  EXPECT_EQ(last, artworkSignature("X"));

  DataValue carried{"Y"};
  // Y with the signature of X is reported as unchanged, which shows that the bytes were not
  // hashed. Code that replaces the bytes of a value must therefore not keep the old signature.
  carried.signature = artworkSignature("X");
  info.insert_or_assign(std::string(kInfoArtworkData), std::move(carried));
  const std::string line = nowPlaying(info, true, std::nullopt, last);
  EXPECT_TRUE(parsed(line).contains("artworkUnchanged")) << line;
}

std::string number(double value) {
  std::string text;
  appendJsonNumber(text, value);
  return text;
}

// Numbers as the JSON library writes them: the same text for values of every
// form and for random doubles, and text that reads back as the same double.
TEST(JsonLineTest, NumbersAsTheJsonLibraryWritesThem) {
  // The values sit around the places where the form changes: signed zero, whole numbers that need
  // .0, the step from 15 to 16 digits (999999999999999 and 1e15), small exponents, and the
  // smallest and largest doubles.
  static const double kValues[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -3.0,
                                   60.0,
                                   100.0,
                                   1e5,
                                   123456789012345.0,
                                   999999999999999.0,
                                   1234567890123456.0,
                                   1e15,
                                   1e16,
                                   1e21,
                                   0.1,
                                   0.001234,
                                   1e-4,
                                   1e-5,
                                   1.5e-7,
                                   5e-324,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::min(),
                                   1700000000.125,
                                   12.000000000000002,
                                   -2.5,
                                   1.0 / 3,
                                   9.2e18,
                                   245.5};
  for (const double value : kValues) {
    // Compares text, because 0.0 and -0.0 are equal as numbers and a lost sign would go unseen.
    EXPECT_EQ(number(value), Json(value).dump()) << value;
  }
  std::mt19937_64 random(29);
  // The default range is the full 64 bits, so each bit pattern of a double can come up, subnormal
  // ones included.
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    double value = 0;
    const std::uint64_t raw = bits(random);
    std::memcpy(&value, &raw, sizeof value);
    // Patterns with all exponent bits set are NaN or infinity, about 1 in 2048, so roughly ten of
    // the 20000 are skipped.
    if (!std::isfinite(value)) continue;
    const std::string text = number(value);
    const std::string library = Json(value).dump();
    EXPECT_EQ(Json::parse(text).get<double>(), value) << text;
    EXPECT_EQ(text, library);
  }
}

TEST(JsonLineTest, CompactWithOneLineFeed) {
  std::string line = "left over";
  JsonLine record(line);
  record.addString("type", "nowPlaying");
  // Line feed and carriage return are escaped, while U+2028 stays as its raw UTF-8 bytes, which
  // JSON allows.
  record.addString("title", "a\nb\r\u2028");
  record.addBoolean("playing", false);
  EXPECT_TRUE(record.finish());
  EXPECT_EQ(line, "{\"type\":\"nowPlaying\",\"title\":\"a\\nb\\r\u2028\",\"playing\":false}\n");
  // A second writer on the same string starts afresh and drops the finished record; with no
  // members it still closes to a valid object.
  JsonLine none(line);
  EXPECT_TRUE(none.finish());
  EXPECT_EQ(line, "{}\n");
}

TEST(JsonLineTest, SameTextAsTheJsonLibrary) {
  std::string art(300000, '\0');
  // Since 131 is odd, each run of 256 bytes holds every byte value once, so the encoder meets them
  // all.
  for (std::size_t i = 0; i < art.size(); ++i) art[i] = static_cast<char>(i * 131 + 7);
  std::string control;
  for (char c = 1; c < 0x20; ++c) control.push_back(c);
  const std::string title = "Caf\u00e9 \"live\" \\ \t\u0001 \U0001F3B6 \x7f" + control;
  // The ordered object keeps members as they were inserted, so each pair below must be added in
  // the same order to both sides.
  Json expected = Json::object();
  std::string line;
  JsonLine record(line);
  expected["type"] = "nowPlaying";
  record.addString("type", "nowPlaying");
  expected["playing"] = true;
  record.addBoolean("playing", true);
  expected["title"] = title;
  record.addString("title", title);
  expected["artist"] = "plain ascii";
  record.addString("artist", "plain ascii");
  expected["elapsed"] = 12.000000000000002;
  record.addNumber("elapsed", 12.000000000000002);
  expected["rate"] = 1.0;
  // The integer becomes a double on the way in and must come out as 1.0.
  record.addNumber("rate", 1);
  expected["timestamp"] = 1700000000.125;
  record.addNumber("timestamp", 1700000000.125);
  expected["artwork"] = base64(art);
  // The record makes room for text of a known length and the encoder fills it in place, so the
  // length must be exact beforehand: 300000 bytes give 400000 characters. Base64 text has nothing
  // that JSON must escape.
  base64Encode(art, record.addPlainString("artwork", base64Length(art.size())));
  expected["quote\"key"] = false;
  // Keys are escaped in the same way as values.
  record.addBoolean("quote\"key", false);
  ASSERT_TRUE(record.finish());
  EXPECT_EQ(line, expected.dump() + "\n");
}

TEST(JsonLineTest, UnwritableValuesGiveNoLine) {
  for (const double value : {kNaN, kInf, -kInf}) {
    std::string line = "left over";
    JsonLine record(line);
    record.addString("ok", "a");
    // The writer itself does not drop a bad number: one is enough to refuse the record, even after
    // a good member. Optional numbers therefore have to be filtered before they get here.
    record.addNumber("n", value);
    EXPECT_FALSE(record.finish()) << value;
    EXPECT_EQ(line, "") << value;
  }
  // Four ways to break UTF-8: a byte that never occurs, a character cut short, a surrogate, and c0
  // af, an overlong form of the slash.
  for (const std::string& text : {std::string("\xff"), std::string("a\xc3"),
                                  std::string("\xed\xa0\x80"), std::string("\xc0\xaf")}) {
    std::string line = "left over";
    JsonLine record(line);
    record.addString("s", text);
    EXPECT_FALSE(record.finish());
    EXPECT_EQ(line, "");
  }
}

}  // namespace
}  // namespace orvale::mediaremote
