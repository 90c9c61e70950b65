#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Records.h"

namespace orvale::mediaremote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string line(const Record& record) {
  std::string text;
  return recordLine(record, text) ? text : "<none>";
}

std::string base64(std::string_view bytes) {
  std::string text = "left over";
  base64Encode(bytes, text);
  return text;
}

Record nowPlaying(const InfoDictionary& info, bool playing,
                  const std::optional<std::string>& bundleID, std::uint64_t& last) {
  std::string artworkText;
  return nowPlayingRecord(info, playing, bundleID, last, artworkText);
}

std::pair<std::string, InfoValue> entry(std::string_view key, InfoValue value) {
  return {std::string(key), std::move(value)};
}

TEST(Base64Test, Rfc4648Vectors) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

TEST(Base64Test, BinaryBytesUseTheStandardAlphabet) {
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64(std::string("\0\0\0", 3)), "AAAA");
  EXPECT_EQ(base64(std::string("\xff", 1)), "/w==");
  EXPECT_EQ(base64(std::string("\xff\xff", 2)), "//8=");
}

TEST(Base64Test, NoLineBreaksInLongInput) {
  const std::string bytes(1 << 20, '\x5a');
  const std::string text = base64(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(ArtworkSignatureTest, EqualBytesEqualSignaturesDifferentBytesDiffer) {
  EXPECT_EQ(artworkSignature("picture"), artworkSignature(std::string("picture")));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("pictures"));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("Picture"));
}

TEST(ValueFilterTest, StringOrNilAndNumberOrNil) {
  const InfoDictionary info = {
      entry("string", StringValue{"text"}),
      entry("number", NumberValue{2.5}),
      entry("nan", NumberValue{kNaN}),
      entry("inf", NumberValue{kInf}),
      entry("-inf", NumberValue{-kInf}),
      entry("date", DateValue{3.5}),
      entry("data", DataValue{"bytes"}),
      entry("boolean", BooleanValue{true}),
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
      ASSERT_NE(string, nullptr) << c.key;
      EXPECT_EQ(*string, c.string) << c.key;
    }
    EXPECT_EQ(numberOrNil(value), c.number) << c.key;
  }
  EXPECT_EQ(stringOrNil(nullptr), nullptr);
  EXPECT_EQ(numberOrNil(nullptr), std::nullopt);
}

TEST(RecordTest, ReadyAndErrorRecords) {
  EXPECT_EQ(line(readyRecord()), "{\"type\":\"ready\"}\n");
  EXPECT_EQ(line(errorRecord("MediaRemote.framework could not be loaded")),
            "{\"type\":\"error\",\"message\":\"MediaRemote.framework could not be loaded\"}\n");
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
  std::uint64_t last = 0;
  std::string artworkText = "memory to reuse";
  Record record = nowPlayingRecord(info, true, "com.example.player", last, artworkText);
  EXPECT_EQ(record, Record::parse(R"({"type":"nowPlaying","playing":true,"title":"Song \"1\"\n",
      "artist":"Artist","album":"Album","duration":245.5,"elapsed":12.25,"rate":1.0,
      "bundleID":"com.example.player","timestamp":1700000000.125,"artwork":"UE5H"})"));
  EXPECT_EQ(last, artworkSignature(art));
  const std::string text = line(record);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one record, one line";
  takeArtworkText(record, artworkText);
  EXPECT_EQ(artworkText, "UE5H") << "the artwork's memory comes back for the next record";
}

TEST(RecordTest, EmptyInfoGivesTheEmptyRecordAndResetsTheArtwork) {
  std::uint64_t last = 42;
  EXPECT_EQ(line(nowPlaying({}, true, "com.example.player", last)),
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
    info.insert_or_assign(std::string(c.key), c.value);
    std::uint64_t last = 7;
    const Record record = nowPlaying(info, false, std::nullopt, last);
    EXPECT_FALSE(record.contains(c.droppedKey)) << c.name;
    EXPECT_FALSE(record.contains("artworkUnchanged")) << c.name;
    EXPECT_EQ(record["type"], "nowPlaying") << c.name;
    EXPECT_EQ(record["playing"], false) << c.name;
    if (std::strcmp(c.droppedKey, "artist") != 0) {
      EXPECT_EQ(record["artist"], "Title") << c.name;
    }
    EXPECT_EQ(last, 0u) << c.name << ": a record without artwork resets the memory";
    EXPECT_NE(line(record), "<none>") << c.name;
    EXPECT_EQ(line(record).find("null"), std::string::npos) << c.name;
  }
}

TEST(RecordTest, TimestampKeepsItsFraction) {
  const InfoDictionary info = {entry(kInfoTimestamp, DateValue{1700000000.75})};
  std::uint64_t last = 0;
  const std::string text = line(nowPlaying(info, true, std::nullopt, last));
  EXPECT_EQ(Record::parse(text)["timestamp"].get<double>(), 1700000000.75) << text;
}

// Feeds a sequence of artwork states through one artwork memory.
std::vector<std::string> artworkKeys(const std::vector<std::optional<std::string>>& sequence,
                                     bool emptyRecordFor = false) {
  std::uint64_t last = 0;
  std::string artworkText;  // reused across the records, as the bridge does
  std::vector<std::string> keys;
  for (const auto& artwork : sequence) {
    InfoDictionary info = {entry(kInfoTitle, StringValue{"T"})};
    if (!artwork && emptyRecordFor) info.clear();
    if (artwork) info.insert_or_assign(std::string(kInfoArtworkData), DataValue{*artwork});
    Record record = nowPlayingRecord(info, true, std::nullopt, last, artworkText);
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
    takeArtworkText(record, artworkText);
  }
  return keys;
}

TEST(RecordTest, ArtworkIsSentOnlyWhenItChanges) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(artworkKeys({"X", "X", "X"}), (Keys{"artwork:WA==", "unchanged", "unchanged"}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}, true),
            (Keys{"artwork:WA==", "empty", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"X", "", "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({""}), (Keys{"none"}));
  EXPECT_EQ(artworkKeys({"X", "Y", "X"}), (Keys{"artwork:WA==", "artwork:WQ==", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"XYZW", "X"}), (Keys{"artwork:WFlaVw==", "artwork:WA=="}));
}

// The signature is worked out once per value and kept in it; a value that
// carries one is not hashed again (its bytes are taken to be the same).
TEST(RecordTest, ArtworkSignatureIsKeptInTheValue) {
  std::uint64_t last = 0;
  std::string artworkText;
  InfoDictionary info = {entry(kInfoTitle, StringValue{"T"}), entry(kInfoArtworkData, DataValue{"X"})};
  (void)nowPlayingRecord(info, true, std::nullopt, last, artworkText);
  const auto& data = std::get<DataValue>(info.at(std::string(kInfoArtworkData)));
  EXPECT_EQ(data.signature, artworkSignature("X"));
  EXPECT_EQ(last, artworkSignature("X"));

  DataValue carried{"Y"};
  carried.signature = artworkSignature("X");
  info.insert_or_assign(std::string(kInfoArtworkData), std::move(carried));
  const Record record = nowPlayingRecord(info, true, std::nullopt, last, artworkText);
  EXPECT_TRUE(record.contains("artworkUnchanged")) << record.dump();
}

TEST(RecordLineTest, NumbersReadBackAsTheSameDouble) {
  for (const double number : {0.1, 1.0 / 3, 1e300, 5e-324, -2.5, 123456789.123456789, 0.0,
                              std::numeric_limits<double>::max()}) {
    Record record = Record::object();
    record["n"] = number;
    const std::string text = line(record);
    EXPECT_EQ(Record::parse(text)["n"].get<double>(), number) << text;
  }
}

TEST(RecordLineTest, CompactWithOneLineFeed) {
  Record record = Record::object();
  record["type"] = "nowPlaying";
  record["title"] = "a\nb\r\u2028";
  record["playing"] = false;
  EXPECT_EQ(line(record), "{\"type\":\"nowPlaying\",\"title\":\"a\\nb\\r\u2028\",\"playing\":false}\n");
}

TEST(RecordLineTest, SameTextAsTheJsonWriter) {
  std::string art(300000, '\0');
  for (std::size_t i = 0; i < art.size(); ++i) art[i] = static_cast<char>(i * 131 + 7);
  Record record = Record::object();
  record["type"] = "nowPlaying";
  record["playing"] = true;
  record["title"] = "Caf\u00e9 \"live\" \\ \t\u0001 \U0001F3B6";
  record["artist"] = "plain ascii";
  record["elapsed"] = 12.000000000000002;
  record["rate"] = 1;
  record["timestamp"] = 1700000000.125;
  record["artwork"] = base64(art);
  record["quote\"key"] = false;
  EXPECT_EQ(line(record), record.dump() + "\n");
  EXPECT_EQ(line(Record::object()), "{}\n");
}

TEST(RecordLineTest, UnwritableRecordsGiveNone) {
  for (const double number : {kNaN, kInf, -kInf}) {
    Record record = Record::object();
    record["n"] = number;
    EXPECT_EQ(line(record), "<none>") << number;
  }
  Record record = Record::object();
  record["ok"] = "a";
  record["s"] = std::string("\xff");
  std::string text = "left over";
  EXPECT_FALSE(recordLine(record, text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace orvale::mediaremote
