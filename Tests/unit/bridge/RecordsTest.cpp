#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InfoEntries.h"
#include "Records.h"

namespace orvale::mediaremote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using namespace testing;  // the entry builders

InfoDictionary copyOf(const std::vector<OrvaleMRInfoEntry>& entries) {
  const OrvaleMRInfo info{entries.data(), entries.size()};
  return copyInfo(&info);
}

std::string line(const Record& record) { return recordLine(record).value_or("<none>"); }

TEST(Base64Test, Rfc4648Vectors) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

TEST(Base64Test, BinaryBytesUseTheStandardAlphabet) {
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64Encode(std::string("\0\0\0", 3)), "AAAA");
  EXPECT_EQ(base64Encode(std::string("\xff", 1)), "/w==");
  EXPECT_EQ(base64Encode(std::string("\xff\xff", 2)), "//8=");
}

TEST(Base64Test, NoLineBreaksInLongInput) {
  const std::string bytes(1 << 20, '\x5a');
  const std::string text = base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(ArtworkSignatureTest, HashOfTheBytesXorLengthShiftedBySeven) {
  for (const std::string& bytes : {std::string("X"), std::string(1000, 'a'), std::string("\0\1", 2)}) {
    const std::uint64_t hash = std::hash<std::string_view>{}(bytes);
    EXPECT_EQ(artworkSignature(bytes), hash ^ (std::uint64_t{bytes.size()} << 7)) << bytes.size();
  }
}

TEST(ArtworkSignatureTest, EqualBytesEqualSignaturesDifferentBytesDiffer) {
  EXPECT_EQ(artworkSignature("picture"), artworkSignature(std::string("picture")));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("pictures"));
  EXPECT_NE(artworkSignature("picture"), artworkSignature("Picture"));
}

TEST(ValueFilterTest, StringOrNilAndNumberOrNil) {
  const std::string text = "text";
  const std::string bytes = "bytes";
  const InfoDictionary info = copyOf({
      stringEntry("string", text),
      numberEntry("number", 2.5),
      numberEntry("nan", kNaN),
      numberEntry("inf", kInf),
      numberEntry("-inf", -kInf),
      dateEntry("date", 3.5),
      dataEntry("data", bytes),
      booleanEntry("boolean", true),
      otherEntry("other"),
  });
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

TEST(CopyInfoTest, NullGivesTheEmptyDictionary) {
  EXPECT_TRUE(copyInfo(nullptr).empty());
  const OrvaleMRInfo none{nullptr, 3};
  EXPECT_TRUE(copyInfo(&none).empty());
}

TEST(CopyInfoTest, KeysAndKindsAreCopied) {
  std::string text = "Title";
  std::string bytes("\x01\x00\x02", 3);
  std::vector<OrvaleMRInfoEntry> entries = {
      stringEntry("a", text), dataEntry("b", bytes), otherEntry(nullptr),
      numberEntry("c", 1), numberEntry("c", 2),  // the later one wins
      {"d", {99, nullptr, 0, 0, 0}},             // unknown kind
  };
  const InfoDictionary info = copyOf(entries);
  text = "changed";  // the copy does not alias the framework's storage
  bytes[0] = 'z';
  EXPECT_EQ(info.size(), 4u);
  EXPECT_EQ(*stringOrNil(valueForKey(info, "a")), "Title");
  EXPECT_EQ(std::get<DataValue>(*valueForKey(info, "b")).bytes, std::string("\x01\x00\x02", 3));
  EXPECT_EQ(numberOrNil(valueForKey(info, "c")), 2.0);
  EXPECT_TRUE(std::holds_alternative<OtherValue>(*valueForKey(info, "d")));
}

TEST(CopyInfoTest, UnusableStringsAndDatesBecomeOtherValues) {
  const std::string invalid = "ab\xff";
  const std::string surrogate = "\xed\xa0\x80";
  const InfoDictionary info = copyOf({
      stringEntry("invalid", invalid),
      stringEntry("surrogate", surrogate),
      dateEntry("nanDate", kNaN),
      dateEntry("infDate", kInf),
  });
  for (const char* key : {"invalid", "surrogate", "nanDate", "infDate"}) {
    EXPECT_TRUE(std::holds_alternative<OtherValue>(*valueForKey(info, key))) << key;
  }
}

TEST(RecordTest, ReadyAndErrorRecords) {
  EXPECT_EQ(line(readyRecord()), "{\"type\":\"ready\"}\n");
  EXPECT_EQ(line(errorRecord("MediaRemote.framework could not be loaded")),
            "{\"type\":\"error\",\"message\":\"MediaRemote.framework could not be loaded\"}\n");
}

TEST(RecordTest, FullRecordCarriesEveryKey) {
  const std::string title = "Song \"1\"\n", artist = "Artist", album = "Album", art = "PNG";
  const InfoDictionary info = copyOf({
      stringEntry(ORVALE_MR_INFO_TITLE, title),
      stringEntry(ORVALE_MR_INFO_ARTIST, artist),
      stringEntry(ORVALE_MR_INFO_ALBUM, album),
      numberEntry(ORVALE_MR_INFO_DURATION, 245.5),
      numberEntry(ORVALE_MR_INFO_ELAPSED_TIME, 12.25),
      numberEntry(ORVALE_MR_INFO_PLAYBACK_RATE, 1),
      dateEntry(ORVALE_MR_INFO_TIMESTAMP, 1700000000.125),
      dataEntry(ORVALE_MR_INFO_ARTWORK_DATA, art),
      stringEntry("kMRMediaRemoteNowPlayingInfoGenre", artist),  // not a record key
  });
  std::uint64_t last = 0;
  const Record record = nowPlayingRecord(info, true, "com.example.player", last);
  EXPECT_EQ(record, Record::parse(R"({"type":"nowPlaying","playing":true,"title":"Song \"1\"\n",
      "artist":"Artist","album":"Album","duration":245.5,"elapsed":12.25,"rate":1.0,
      "bundleID":"com.example.player","timestamp":1700000000.125,"artwork":"UE5H"})"));
  EXPECT_EQ(last, artworkSignature(art));
  const std::string text = line(record);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one record, one line";
}

TEST(RecordTest, EmptyInfoGivesTheEmptyRecordAndResetsTheArtwork) {
  std::uint64_t last = 42;
  EXPECT_EQ(line(nowPlayingRecord({}, true, "com.example.player", last)),
            "{\"type\":\"nowPlaying\",\"empty\":true}\n");
  EXPECT_EQ(last, 0u);
}

TEST(RecordTest, UnusableValuesAreDroppedKeyByKey) {
  const std::string title = "Title";
  static const struct {
    const char* name;
    OrvaleMRInfoEntry entry;
    const char* droppedKey;
  } cases[] = {
      {"NaN duration", numberEntry(ORVALE_MR_INFO_DURATION, kNaN), "duration"},
      {"infinite elapsed", numberEntry(ORVALE_MR_INFO_ELAPSED_TIME, kInf), "elapsed"},
      {"-infinite rate", numberEntry(ORVALE_MR_INFO_PLAYBACK_RATE, -kInf), "rate"},
      {"duration as a string", stringEntry(ORVALE_MR_INFO_DURATION, "12"), "duration"},
      {"Boolean rate", booleanEntry(ORVALE_MR_INFO_PLAYBACK_RATE, true), "rate"},
      {"title as a number", numberEntry(ORVALE_MR_INFO_TITLE, 7), "title"},
      {"artist as data", dataEntry(ORVALE_MR_INFO_ARTIST, "x"), "artist"},
      {"album as other", otherEntry(ORVALE_MR_INFO_ALBUM), "album"},
      {"timestamp as a number", numberEntry(ORVALE_MR_INFO_TIMESTAMP, 5), "timestamp"},
      {"artwork as a string", stringEntry(ORVALE_MR_INFO_ARTWORK_DATA, "x"), "artwork"},
  };
  for (const auto& c : cases) {
    // The title is always there, unless the case replaces it.
    const InfoDictionary info = copyOf({stringEntry(ORVALE_MR_INFO_ARTIST, title), c.entry});
    std::uint64_t last = 7;
    const Record record = nowPlayingRecord(info, false, std::nullopt, last);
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
  const InfoDictionary info = copyOf({dateEntry(ORVALE_MR_INFO_TIMESTAMP, 1700000000.75)});
  std::uint64_t last = 0;
  const std::string text = line(nowPlayingRecord(info, true, std::nullopt, last));
  EXPECT_EQ(Record::parse(text)["timestamp"].get<double>(), 1700000000.75) << text;
}

// Feeds a sequence of artwork states through one artwork memory.
std::vector<std::string> artworkKeys(const std::vector<std::optional<std::string>>& sequence,
                                     bool emptyRecordFor = false) {
  std::uint64_t last = 0;
  std::vector<std::string> keys;
  for (const auto& artwork : sequence) {
    const std::string title = "T";
    std::vector<OrvaleMRInfoEntry> entries = {stringEntry(ORVALE_MR_INFO_TITLE, title)};
    if (!artwork && emptyRecordFor) entries.clear();
    if (artwork) entries.push_back(dataEntry(ORVALE_MR_INFO_ARTWORK_DATA, *artwork));
    const Record record = nowPlayingRecord(copyOf(entries), true, std::nullopt, last);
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
  EXPECT_EQ(artworkKeys({"X", "X", "X"}), (Keys{"artwork:WA==", "unchanged", "unchanged"}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"X", std::nullopt, "X"}, true),
            (Keys{"artwork:WA==", "empty", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({"X", "", "X"}), (Keys{"artwork:WA==", "none", "artwork:WA=="}));
  EXPECT_EQ(artworkKeys({""}), (Keys{"none"}));
  EXPECT_EQ(artworkKeys({"X", "Y", "X"}), (Keys{"artwork:WA==", "artwork:WQ==", "artwork:WA=="}));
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
  record["artwork"] = base64Encode(art);
  record["quote\"key"] = false;
  EXPECT_EQ(line(record), record.dump() + "\n");
  EXPECT_EQ(line(Record::object()), "{}\n");
}

TEST(RecordLineTest, UnwritableRecordsGiveNone) {
  for (const double number : {kNaN, kInf, -kInf}) {
    Record record = Record::object();
    record["n"] = number;
    EXPECT_EQ(recordLine(record), std::nullopt) << number;
  }
  Record record = Record::object();
  record["s"] = std::string("\xff");
  EXPECT_EQ(recordLine(record), std::nullopt);
}

}  // namespace
}  // namespace orvale::mediaremote
