// The MPRIS framework's rules without a bus: the player rule, property
// values, URLs, the info dictionary and the artwork file reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "ArtworkFile.h"
#include "Info.h"
#include "PlayerState.h"
#include "TempDir.h"

namespace orvale::mpris {
namespace {

// Checks the choice among players as a table: each row lists the players in order and the index
// expected, with nullopt for an empty list.
TEST(ChoosePlayer, Table) {
  struct Case {
    const char* name;
    // In the rows the first value is whether the player plays, the second when it started and the
    // third when it last changed.
    std::vector<PlayerRank> table;
    std::optional<std::size_t> chosen;
  };
  // Playing players are compared by start and the others by last change. In the row {4, 6}, {9,
  // 5}, {0, 8} nobody plays, so the 8 wins and the start of 9 counts for nothing.
  const Case cases[] = {
      {"no players", {}, std::nullopt},
      {"one paused player", {{false, 0, 3}}, 0},
      {"the playing one beats a more recently changed paused one",
       {{false, 0, 9}, {true, 2, 2}},
       1},
      {"of two playing, the one that started later", {{true, 5, 5}, {true, 7, 8}}, 1},
      {"started later wins even when the other changed since", {{true, 7, 7}, {true, 3, 12}}, 0},
      {"none playing: the most recently changed", {{false, 4, 6}, {false, 9, 5}, {false, 0, 8}}, 2},
      {"ties go to the earlier row", {{false, 0, 4}, {false, 0, 4}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choosePlayer(c.table), c.chosen) << c.name;
  }
}

// Two independent answers are checked for each bus name: a proxy still has a bundle identifier, so
// callers have to ask isProxyName as well.
TEST(BusNames, ProxiesAndBundleIdentifiers) {
  // The identifier is what follows "org.mpris.MediaPlayer2.", kept whole with dots and instance
  // suffix; an empty rest or another prefix gives none. The row "playerctldx" shows that
  // playerctld has to match as a full name and not as a prefix, while kdeconnect is recognised
  // with a further part behind it.
  const struct {
    const char* busName;
    bool proxy;
    std::optional<std::string> bundleID;
  } cases[] = {
      {"org.mpris.MediaPlayer2.vlc", false, "vlc"},
      {"org.mpris.MediaPlayer2.chromium.instance4242", false, "chromium.instance4242"},
      {"org.mpris.MediaPlayer2.playerctld", true, "playerctld"},
      {"org.mpris.MediaPlayer2.kdeconnect.mpris_000001", true, "kdeconnect.mpris_000001"},
      {"org.mpris.MediaPlayer2.playerctldx", false, "playerctldx"},
      {"org.mpris.MediaPlayer2.", false, std::nullopt},
      {"org.example.Player", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isProxyName(c.busName), c.proxy) << c.busName;
    EXPECT_EQ(bundleIdentifier(c.busName), c.bundleID) << c.busName;
  }
}

// A value that does not fit is refused and not clamped, so nullopt stays distinct from a real time
// at the edge of the range.
TEST(ToMicroseconds, FiniteValuesInsideInt64Only) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::optional<std::int64_t> us;
  } cases[] = {
      {0, 0},
      {30, 30000000},
      {12.5, 12500000},
      {-5, -5000000},
      {1e-7, 0},
      {9e12, 9000000000000000000},
      {9223372036855.0, std::nullopt},  // just past int64 microseconds
      {-9223372036854.775808, std::numeric_limits<std::int64_t>::min()},
      {-9223372036855.0, std::nullopt},
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toMicroseconds(c.seconds), c.us) << c.seconds;
}

// The decoder is lenient about layout and strict about content: whitespace is skipped and padding
// may be missing, but surplus padding, data after padding and characters outside the standard
// alphabet fail the whole text.
TEST(Base64Decode, Table) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TW Fu\n", "Man"},
      {"T", std::nullopt},
      {"TQ=x", std::nullopt},
      {"TQ===", std::nullopt},
      {"TW-u", std::nullopt},
      {"/+8=", std::string("\xff\xef")},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

// Covers which URLs yield a file path, which yield bytes and which are dropped. A refused URL has
// to leave the value empty as well as the kind at none.
TEST(ParseArtUrl, Table) {
  using Kind = ArtLocation::Kind;
  const struct {
    std::string url;
    Kind kind;
    std::string value;
  } cases[] = {
      {"file:///music/cover.png", Kind::file, "/music/cover.png"},
      {"file://localhost/music/a%20b.jpg", Kind::file, "/music/a b.jpg"},
      {"FILE:///x%2Fy", Kind::file, "/x/y"},
      {"file:///music/c.png?size=2#f", Kind::file, "/music/c.png"},
      {"file://example.org/c.png", Kind::none, ""},
      {"file://", Kind::none, ""},
      {"file:///bad%zzescape", Kind::none, ""},
      {"file:///nul%00byte", Kind::none, ""},
      {"data:image/png;base64,iVBORw==", Kind::data, "\x89PNG"},
      {"data:;BASE64,TWFu", Kind::data, "Man"},
      {"data:text/plain,a%20b", Kind::data, "a b"},
      {"data:image/png;base64,%54WFu", Kind::data, "Man"},
      {"data:image/png;base64,!!!", Kind::none, ""},
      {"data:image/png;base64,", Kind::none, ""},
      {"data:no-comma", Kind::none, ""},
      {"https://example.org/c.png", Kind::none, ""},
      {"/music/cover.png", Kind::none, ""},
      {"", Kind::none, ""},
  };
  for (const auto& c : cases) {
    const ArtLocation location = parseArtUrl(c.url);
    EXPECT_EQ(location.kind, c.kind) << c.url;
    EXPECT_EQ(location.value, c.value) << c.url;
  }
}

// The cap is inclusive and one byte more drops the artwork altogether instead of cutting it short.
TEST(ParseArtUrl, DecodedDataOverTheCapIsDropped) {
  const std::string atCap = "data:," + std::string(kArtworkCap, 'a');
  EXPECT_EQ(parseArtUrl(atCap).value.size(), kArtworkCap);
  EXPECT_EQ(parseArtUrl(atCap + "a").kind, ArtLocation::Kind::none);
}

// This helper and the ones below build a Variant with just the field of one type filled in, the
// shape in which the parsers under test receive a D-Bus value.
Variant text(std::string s) {
  Variant v;
  v.string = std::move(s);
  return v;
}
Variant integer(std::int64_t n) {
  Variant v;
  v.integer = n;
  return v;
}
Variant strings(std::vector<std::string> list) {
  Variant v;
  v.strings = std::move(list);
  return v;
}
Variant path(std::string s) {
  // An object path also fills the string field, so code that wants a plain string has to look at
  // objectPath too. The artUrl given as a path in the metadata test depends on this.
  Variant v = text(std::move(s));
  v.objectPath = true;
  return v;
}
Variant dictionary(std::vector<DictionaryEntry> entries) {
  Variant v;
  // The flag is set apart from the entries, so that an empty list still makes a dictionary.
  v.isDictionary = true;
  v.dictionary = std::move(entries);
  return v;
}

// A value of the wrong type costs its own field and nothing else. An empty artist list counts as
// no artist, several artists are joined with ", ", and a key that is not known, such as the genre,
// is passed over.
TEST(ParseMetadata, ReadsTheKnownKeysAndDropsMistypedOnes) {
  const Metadata full = parseMetadata(dictionary({
      {"mpris:trackid", path("/org/mpd/Track/7")},
      {"xesam:title", text("Song")},
      {"xesam:artist", strings({"A", "B", "C"})},
      {"xesam:album", text("Album")},
      {"mpris:length", integer(215000000)},
      {"mpris:artUrl", text("file:///c.png")},
      {"xesam:genre", strings({"Jazz"})},
  }));
  EXPECT_EQ(full.trackId, "/org/mpd/Track/7");
  EXPECT_EQ(full.title, "Song");
  EXPECT_EQ(full.artist, "A, B, C");
  EXPECT_EQ(full.album, "Album");
  EXPECT_EQ(full.lengthUs, 215000000);
  EXPECT_EQ(full.artUrl, "file:///c.png");

  const Metadata mistyped = parseMetadata(dictionary({
      {"xesam:title", integer(3)},
      {"xesam:artist", strings({})},
      {"xesam:album", strings({"not", "a", "string"})},
      {"mpris:length", text("215")},
      {"mpris:artUrl", path("/c")},
  }));
  EXPECT_FALSE(mistyped.title);
  EXPECT_FALSE(mistyped.artist);
  EXPECT_FALSE(mistyped.album);
  EXPECT_FALSE(mistyped.lengthUs);
  EXPECT_FALSE(mistyped.artUrl);
  // A plain string is accepted for the artist although the usual type is a list of strings.
  EXPECT_EQ(parseMetadata(dictionary({{"xesam:artist", text("Solo")}})).artist, "Solo");
}

// Walks one player through a series of updates, so each step depends on the state the previous one
// left. The returned effect tells what the update changed, and a value of the wrong type resets
// the property instead of keeping the old value.
TEST(ApplyProperty, StatusRateSeekAndDesktopEntry) {
  PlayerState player;
  EXPECT_TRUE(applyProperty(player, "PlaybackStatus", text("Playing")).playing);
  EXPECT_EQ(player.status, PlaybackStatus::playing);
  EXPECT_FALSE(applyProperty(player, "PlaybackStatus", text("Paused")).stopped);
  EXPECT_EQ(player.status, PlaybackStatus::paused);
  EXPECT_TRUE(applyProperty(player, "PlaybackStatus", text("Stopped")).stopped);
  EXPECT_FALSE(applyProperty(player, "PlaybackStatus", text("Stopped")).stopped) << "no change";
  // Sets a known status first, so that the unknown expected below can come only from the mistyped
  // value.
  applyProperty(player, "PlaybackStatus", text("Paused"));
  applyProperty(player, "PlaybackStatus", integer(1));
  EXPECT_EQ(player.status, PlaybackStatus::unknown);

  Variant rate;
  rate.real = 1.5;
  EXPECT_TRUE(applyProperty(player, "Rate", rate).info);
  EXPECT_EQ(player.rate, 1.5);
  // A rate that is not finite is treated as no rate, which keeps it out of the position
  // arithmetic.
  rate.real = std::numeric_limits<double>::infinity();
  applyProperty(player, "Rate", rate);
  EXPECT_FALSE(player.rate);

  Variant yes;
  yes.boolean = true;
  applyProperty(player, "CanSeek", yes);
  EXPECT_TRUE(player.canSeek);
  applyProperty(player, "CanSeek", text("yes"));
  EXPECT_FALSE(player.canSeek);

  applyProperty(player, "DesktopEntry", text("org.mozilla.firefox"));
  EXPECT_EQ(player.desktopEntry, "org.mozilla.firefox");
  applyProperty(player, "DesktopEntry", text(""));
  EXPECT_FALSE(player.desktopEntry);

  applyProperty(player, "Metadata", dictionary({{"xesam:title", text("T")}}));
  EXPECT_EQ(player.metadata.title, "T");
  // Broken metadata clears the old track, and that counts as a change because a title was there
  // before.
  EXPECT_TRUE(applyProperty(player, "Metadata", text("broken")).info);
  EXPECT_FALSE(player.metadata.title);
}

// The entries of an info as key -> (kind, number or bytes).
std::map<std::string, std::pair<int, std::string>> entriesOf(const Info& info) {
  std::map<std::string, std::pair<int, std::string>> out;
  for (const OrvaleMRInfoEntry& entry : info.entries()) {
    const OrvaleMRValue& v = entry.value;
    std::string value = v.bytes != nullptr
                            ? std::string(static_cast<const char*>(v.bytes), v.length)
                            : std::to_string(v.number);
    out[entry.key] = {v.kind, value};
  }
  return out;
}

TEST(BuildInfo, PlayingPlayerWithEverything) {
  PlayerState player;
  player.status = PlaybackStatus::playing;
  player.rate = 1.25;
  player.metadata.title = "T";
  player.metadata.artist = "A, B";
  player.metadata.album = "L";
  player.metadata.lengthUs = 61500000;
  auto art = std::make_shared<const std::string>("PNG");
  // The arguments are the position in microseconds, the timestamp in seconds, the artwork and its
  // identity. Times leave in seconds: 2250000 µs becomes 2.25 and the length of 61500000 µs
  // becomes 61.5.
  const Info info(player, 2250000, 1700000000.25, art, 7);
  const auto entries = entriesOf(info);
  const std::map<std::string, std::pair<int, std::string>> expected = {
      {ORVALE_MR_INFO_TITLE, {ORVALE_MR_VALUE_STRING, "T"}},
      {ORVALE_MR_INFO_ARTIST, {ORVALE_MR_VALUE_STRING, "A, B"}},
      {ORVALE_MR_INFO_ALBUM, {ORVALE_MR_VALUE_STRING, "L"}},
      {ORVALE_MR_INFO_DURATION, {ORVALE_MR_VALUE_NUMBER, std::to_string(61.5)}},
      {ORVALE_MR_INFO_ELAPSED_TIME, {ORVALE_MR_VALUE_NUMBER, std::to_string(2.25)}},
      {ORVALE_MR_INFO_TIMESTAMP, {ORVALE_MR_VALUE_DATE, std::to_string(1700000000.25)}},
      {ORVALE_MR_INFO_PLAYBACK_RATE, {ORVALE_MR_VALUE_NUMBER, std::to_string(1.25)}},
      {ORVALE_MR_INFO_ARTWORK_DATA, {ORVALE_MR_VALUE_DATA, "PNG"}},
      {ORVALE_MR_INFO_ARTWORK_IDENTITY, {ORVALE_MR_VALUE_NUMBER, std::to_string(7.0)}},
  };
  EXPECT_EQ(entries, expected);
  // Checks the count apart from the map, which would hide a key that was written twice.
  EXPECT_EQ(info.abi()->count, 9U);
  // No identity, none given; no artwork, no identity.
  EXPECT_EQ(entriesOf(Info(player, 0, 0, art)).count(ORVALE_MR_INFO_ARTWORK_IDENTITY), 0U);
  EXPECT_EQ(entriesOf(Info(player, 0, 0, nullptr, 7)).count(ORVALE_MR_INFO_ARTWORK_IDENTITY), 0U);
  // The C view points at the entries that Info holds and not at a copy, so it must not be used
  // after the Info is gone.
  EXPECT_EQ(info.abi()->entries, info.entries().data());
}

// A player that is not playing reports rate 0 whatever its own Rate says, here 1.0. Without a
// position there is neither an elapsed time nor a timestamp.
TEST(BuildInfo, PausedPlayerWithNothingKnownHasRateZeroOnly) {
  for (const PlaybackStatus status : {PlaybackStatus::paused, PlaybackStatus::stopped}) {
    PlayerState player;
    player.status = status;
    player.rate = 1.0;
    player.metadata.lengthUs = -1;  // nonsense length: left out
    const auto entries = entriesOf(Info(player, std::nullopt, 0, nullptr));
    const std::map<std::string, std::pair<int, std::string>> expected = {
        {ORVALE_MR_INFO_PLAYBACK_RATE, {ORVALE_MR_VALUE_NUMBER, std::to_string(0.0)}}};
    EXPECT_EQ(entries, expected);
  }
  PlayerState playingWithoutRate;
  playingWithoutRate.status = PlaybackStatus::playing;
  // A playing player without a Rate gets no rate entry instead of an assumed 1, and artwork of
  // zero bytes adds none either.
  EXPECT_TRUE(Info(playingWithoutRate, std::nullopt, 0, std::make_shared<const std::string>())
                  .entries()
                  .empty());
}

// A stopped player with nothing of a track in its Metadata has no
// now-playing information (the bridge's empty record); one with a track, or
// one that plays or pauses, has.
TEST(HasNowPlayingInfo, StoppedWithNothingLoadedHasNone) {
  using Text = std::optional<std::string> Metadata::*;
  const struct {
    const char* name;
    PlaybackStatus status;
    // A pointer to a member lets each row name the one metadata field to fill, so a single loop
    // covers the text fields.
    Text field;  // set to some text; null: none
    bool has;
  } cases[] = {
      {"stopped, empty", PlaybackStatus::stopped, nullptr, false},
      {"stopped, a track id only", PlaybackStatus::stopped, &Metadata::trackId, false},
      {"stopped with a title", PlaybackStatus::stopped, &Metadata::title, true},
      {"stopped with an artist", PlaybackStatus::stopped, &Metadata::artist, true},
      {"stopped with an album", PlaybackStatus::stopped, &Metadata::album, true},
      {"stopped with a cover", PlaybackStatus::stopped, &Metadata::artUrl, true},
      {"playing, empty", PlaybackStatus::playing, nullptr, true},
      {"paused, empty", PlaybackStatus::paused, nullptr, true},
      {"no status, empty", PlaybackStatus::unknown, nullptr, true},
  };
  for (const auto& c : cases) {
    PlayerState player;
    player.status = c.status;
    if (c.field != nullptr) player.metadata.*c.field = "x";
    EXPECT_EQ(hasNowPlayingInfo(player), c.has) << c.name;
  }
  // The length is an integer and does not fit the table's text pointer, so it is checked by
  // itself.
  PlayerState timed;
  timed.status = PlaybackStatus::stopped;
  timed.metadata.lengthUs = 1;
  EXPECT_TRUE(hasNowPlayingInfo(timed)) << "stopped with a length";
}

// Each row anchors a position at t = 1 000 000 µs and asks for it at `now`. The expected value is
// the position plus elapsed time multiplied by rate, held between 0 and the length.
TEST(PositionAt, ExtrapolatesWhilePlayingOnly) {
  const struct {
    const char* name;
    PlaybackStatus status;
    std::optional<double> rate;
    std::optional<std::int64_t> length;
    std::optional<std::int64_t> position;  // at t = 1 000 000 µs
    std::int64_t now;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"playing at 1", PlaybackStatus::playing, 1.0, std::nullopt, 5'000'000, 3'000'000, 7'000'000},
      {"no Rate means 1", PlaybackStatus::playing, std::nullopt, std::nullopt, 0, 2'000'000,
       1'000'000},
      {"playing at 2", PlaybackStatus::playing, 2.0, std::nullopt, 0, 2'000'000, 2'000'000},
      {"playing backwards", PlaybackStatus::playing, -1.0, std::nullopt, 500'000, 3'000'000, 0},
      {"paused stays", PlaybackStatus::paused, 1.0, std::nullopt, 5'000'000, 9'000'000, 5'000'000},
      {"stopped stays", PlaybackStatus::stopped, 1.0, std::nullopt, 0, 9'000'000, 0},
      {"not beyond the length", PlaybackStatus::playing, 1.0, 4'000'000, 3'000'000, 9'000'000,
       4'000'000},
      {"clock behind the anchor", PlaybackStatus::playing, 1.0, std::nullopt, 5'000'000, 0,
       5'000'000},
      {"huge rate stays in range", PlaybackStatus::playing, 1e300, std::nullopt, 0, 2'000'000,
       9'200'000'000'000'000'000},
      {"nothing known", PlaybackStatus::playing, 1.0, std::nullopt, std::nullopt, 2'000'000,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerState player;
    player.status = c.status;
    player.rate = c.rate;
    player.metadata.lengthUs = c.length;
    player.positionUs = c.position;
    player.positionAtUs = 1'000'000;
    EXPECT_EQ(positionAt(player, c.now), c.expected);
  }
}

// rebasePosition has to run before the rate or the status changes. It folds the time since the
// anchor into the position at the old rate; otherwise the new rate would be applied to time that
// has already passed.
TEST(PositionAt, RebaseKeepsThePositionAcrossAChangeOfRate) {
  PlayerState player;
  player.status = PlaybackStatus::playing;
  player.rate = 1.0;
  player.positionUs = 0;
  player.positionAtUs = 0;
  rebasePosition(player, 2'000'000);  // 2 s at rate 1
  player.rate = 0.5;
  // The rebase stored 2 s at t = 2 s; another 2 s at rate 0.5 adds 1 s, which makes 3 s.
  EXPECT_EQ(positionAt(player, 4'000'000), 3'000'000);  // then 2 s at rate 0.5
  rebasePosition(player, 4'000'000);
  player.status = PlaybackStatus::paused;
  EXPECT_EQ(positionAt(player, 60'000'000), 3'000'000);
}

// Repeated values must report no effect, so that a player that sends the same property again does
// not look changed.
TEST(ApplyProperty, AnUnchangedValueChangesNothing) {
  PlayerState player;
  const Variant metadata = dictionary({{"xesam:title", text("T")}, {"mpris:trackid", path("/1")}});
  EXPECT_TRUE(applyProperty(player, "Metadata", metadata).track);
  EXPECT_FALSE(applyProperty(player, "Metadata", metadata).info);
  const Variant art = dictionary(
      {{"xesam:title", text("T")}, {"mpris:trackid", path("/1")}, {"mpris:artUrl", text("x")}});
  const PropertyEffect artOnly = applyProperty(player, "Metadata", art);
  EXPECT_TRUE(artOnly.info);
  // The `track` flag separates a new track from new details of the same one: title and track id
  // are as before and only the cover was added.
  EXPECT_FALSE(artOnly.track);  // the same track with a cover now
  EXPECT_TRUE(applyProperty(player, "PlaybackStatus", text("Playing")).playing);
  EXPECT_FALSE(applyProperty(player, "PlaybackStatus", text("Playing")).playing);
  Variant rate;
  rate.real = 1.0;
  EXPECT_TRUE(applyProperty(player, "Rate", rate).info);
  EXPECT_FALSE(applyProperty(player, "Rate", rate).info);
}

class ArtworkFileTest : public ::testing::Test {
 protected:
  // Writes `size` times the letter x and returns the path, so a test can tell from the length
  // which file was read.
  std::string file(const std::string& name, std::size_t size) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }
  test::TempDir dir_{"orvale-art"};
};

// The second argument is the cap in bytes and is inclusive: 8 bytes pass and 9 are refused, not
// shortened. Empty files, missing files and directories give no artwork either.
TEST_F(ArtworkFileTest, RegularFilesUpToTheCap) {
  EXPECT_EQ(readArtworkFile(file("small", 3), 8), "xxx");
  EXPECT_EQ(readArtworkFile(file("exact", 8), 8), std::string(8, 'x'));
  EXPECT_FALSE(readArtworkFile(file("large", 9), 8));
  EXPECT_FALSE(readArtworkFile(file("empty", 0), 8));
  EXPECT_FALSE(readArtworkFile(dir_.path() + "/missing", 8));
  EXPECT_FALSE(readArtworkFile(dir_.path(), 8));  // a directory
}

TEST_F(ArtworkFileTest, RefusesFifosAndSymbolicLinksWithoutBlocking) {
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readArtworkFile(fifo, 8));  // would block forever if opened for a read
  const std::string link = dir_.path() + "/link";
  // The link's target is a regular file of 3 bytes, well under the cap, so the refusal can come
  // only from the link itself.
  ASSERT_EQ(::symlink(file("target", 3).c_str(), link.c_str()), 0);
  EXPECT_FALSE(readArtworkFile(link, 8));
}

// The identity returned by one read is handed to the next, which reports unchanged without the
// bytes while the same file is there. Passing nullopt asks for a read in any case.
TEST_F(ArtworkFileTest, ReadsAgainOnlyWhenTheFileChanged) {
  const std::string path = file("cover", 3);
  const ArtworkRead first = readArtworkFileIfChanged(path, 8, std::nullopt);
  ASSERT_EQ(first.result, ArtworkRead::Result::bytes);
  EXPECT_EQ(first.bytes, "xxx");
  EXPECT_EQ(readArtworkFileIfChanged(path, 8, first.identity).result,
            ArtworkRead::Result::unchanged);

  // Another file at the same path (a new inode), as players write covers.
  const std::string other = file("other", 4);
  // rename puts the new file in place in one step, so the path never goes missing. The identity
  // passed next is still the old file's, and the bytes therefore have to be read again.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  const ArtworkRead replaced = readArtworkFileIfChanged(path, 8, first.identity);
  EXPECT_EQ(replaced.result, ArtworkRead::Result::bytes);
  EXPECT_EQ(replaced.bytes, "xxxx");
  // The identity matches here, but the file has 4 bytes and the cap is now 2, so the cap decides.
  EXPECT_EQ(readArtworkFileIfChanged(path, 2, replaced.identity).result,
            ArtworkRead::Result::none);  // over the cap: never "unchanged"
}

}  // namespace
}  // namespace orvale::mpris
