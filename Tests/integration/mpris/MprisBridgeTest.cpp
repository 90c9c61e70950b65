// The bridge over the MPRIS framework, end to end: the host program with the
// library whose framework is the MPRIS one, on a private session bus that
// each test starts, against mpv with mpv-mpris and against the tests' own
// player.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BridgeProcess.h"
#include "MprisFixture.h"
#include "TempDir.h"

namespace orvale::mpris::testing {
namespace {

using nlohmann::json;
using orvale::mediaremote::testing::BridgeProcess;

// Tests here start one or more players on the bus, then a bridge process, and talk to it in lines:
// commands go in as text, JSON records come out. Records are read strictly in order and each is
// consumed once, so every wait drops what came before the record it accepts and the next wait
// continues from there. Where a test needs to know that a command really took effect, it asks the
// player itself, through the probe or the test player's output, and not the bridge. The last
// artwork seen is carried across those reads.
constexpr const char* kMpvName = "org.mpris.MediaPlayer2.mpv";

class MprisBridgeTest : public MprisBusTest {
 protected:
  // The base must run first, because the probe connects to the address of the bus.
  void SetUp() override {
    MprisBusTest::SetUp();
    // A skip inside the base's SetUp returns only from that function, so without this check the
    // code would go on to use a bus that may not have been started.
    if (IsSkipped()) return;
    probe_ = std::make_unique<PlayerProbe>(bus_->address());
  }

  // Skips the test unless mpv and its MPRIS plugin are installed.
  void requireMpv() {
    // GTEST_SKIP returns from this helper only, not from the test that called it. That is why
    // callers check IsSkipped() right after and return themselves.
    if (!haveProgram("mpv")) GTEST_SKIP() << "mpv is not installed";
    if (::access(kMprisPlugin, R_OK) != 0) {
      GTEST_SKIP() << kMprisPlugin << " is not there (mpv-mpris is not installed)";
    }
  }

  // Waits up to 10 seconds for the bus name, so that the player is visible before the bridge looks
  // for it. A missing name is recorded as a failure but does not stop the test. The caller owns
  // the child.
  std::unique_ptr<Child> startMpv(const std::vector<std::string>& files, const std::string& busName,
                                  const std::vector<std::string>& extra = {}) {
    auto mpv = std::make_unique<Child>(mpvCommand(files, extra));
    EXPECT_TRUE(probe_->waitForName(busName, milliseconds(10000))) << busName << " never came";
    return mpv;
  }

  // Consumes the ready line, which has to be the very first output, so that later reads start at
  // the first record.
  std::unique_ptr<BridgeProcess> startBridge() {
    auto bridge = std::make_unique<BridgeProcess>(ORVALE_BRIDGE_HOST, ORVALE_BRIDGE_MPRIS);
    EXPECT_EQ(bridge->readLine(), R"({"type":"ready"})");
    return bridge;
  }

  // The first now-playing record for which `wanted` holds; a failure and an
  // empty object when none comes in time.
  json record(BridgeProcess& bridge, const std::function<bool(const json&)>& wanted,
              milliseconds timeout = milliseconds(8000)) {
    // One deadline for the whole search: a steady stream of unwanted records cannot stretch the
    // wait beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      // Once the deadline has passed, the difference is negative. It is clamped to 0, which leaves
      // one last read without waiting.
      const auto line = bridge.readLine(std::max(left, milliseconds(0)));
      if (!line) {
        ADD_FAILURE() << "no such record; seen:\n"
                      << seen << "status: " << bridge.wait(milliseconds(0))
                      << "\nstderr: " << bridge.errorOutput();
        return json::object();
      }
      // Cut to 300 characters, so that base64 artwork does not flood the failure message.
      seen += line->substr(0, 300) + "\n";
      json parsed = json::parse(*line);
      // Three cases: a record with artwork replaces the kept one, one marked artworkUnchanged
      // leaves it, and one with neither clears it. This runs before the predicate, so skipped
      // records count too; otherwise a wanted record that says unchanged would refer to artwork
      // never stored.
      if (parsed.contains("artwork")) {
        lastArtwork_ = parsed["artwork"];
      } else if (!parsed.contains("artworkUnchanged")) {
        lastArtwork_.reset();
      }
      // The type is tested first, so the predicate is only ever called with now-playing records.
      if (parsed.value("type", "") == "nowPlaying" && wanted(parsed)) return parsed;
    }
  }

  bool waitForTitle(const std::string& busName, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe_->title(busName) == title) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // The title is captured by copy, since the returned function outlives the argument. A record
  // without a title reads as "" and so does not match a real one.
  static std::function<bool(const json&)> titled(const std::string& title) {
    return [title](const json& r) { return r.value("title", "") == title; };
  }
  static bool isEmpty(const json& r) { return r.value("empty", false); }

  // The artwork that the last record carried or kept.
  std::optional<std::string> lastArtwork_;
  std::unique_ptr<PlayerProbe> probe_;
  test::TempDir dir_{"orvale-mpris"};
};

// Two tracks and a cover beside them, as mpv-mpris finds it.
struct Tracks {
  // The tracks differ in title and artist but share the album. The 30 is the length in seconds,
  // which the duration check relies on.
  explicit Tracks(const std::string& dir) : first(dir + "/first.wav"), second(dir + "/second.wav") {
    writeTrack(first, "First Song", "Orvale Band", "Test Album", 30);
    writeTrack(second, "Second Song", "Other Band", "Test Album", 30);
    // The temporary stream closes at the end of the statement, so the cover is complete on disk
    // before any player starts. Three bytes encode to four base64 characters without padding.
    std::ofstream(dir + "/cover.png", std::ios::binary) << "Man";
  }
  std::string first;
  std::string second;
};

// Walks one mpv through its whole life. After each command, the record shows what the bridge
// reports and the probe shows what mpv really did.
TEST_F(MprisBridgeTest, MpvFirstRecordCommandsAndQuit) {
  requireMpv();
  if (IsSkipped()) return;
  const Tracks tracks(dir_.path());
  auto mpv = startMpv({tracks.first, tracks.second}, kMpvName);
  auto bridge = startBridge();

  json first = record(*bridge, titled("First Song"));
  EXPECT_EQ(first["playing"], true);
  EXPECT_EQ(first["artist"], "Orvale Band");
  EXPECT_EQ(first["album"], "Test Album");
  EXPECT_EQ(first["bundleID"], "mpv");  // mpv's DesktopEntry
  EXPECT_NEAR(first.value("duration", 0.0), 30.0, 0.1);
  EXPECT_EQ(first["rate"], 1.0);
  EXPECT_TRUE(first.contains("elapsed"));
  // Seconds since the epoch on the wall clock, the scale of the record's timestamp. The 10 seconds
  // of tolerance allow for a slow start.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(first.value("timestamp", 0.0), now, 10.0);
  EXPECT_EQ(lastArtwork_, "TWFu");  // "Man", cover.png beside the track

  bridge->write("pause\n");
  json paused = record(*bridge, [](const json& r) { return r["playing"] == false; });
  // A paused player reports rate 0, whatever its playback speed was.
  EXPECT_EQ(paused["rate"], 0.0);
  EXPECT_EQ(probe_->status(kMpvName), "Paused");

  bridge->write("toggle\n");
  record(*bridge, [](const json& r) { return r["playing"] == true; });
  EXPECT_EQ(probe_->status(kMpvName), "Playing");

  // The command takes seconds while the player's position is in microseconds: 12 becomes 12000000.
  // Playback goes on after the seek, so the record may lie a little above 12, and up to 14 is
  // accepted.
  bridge->write("seek 12\n");
  json sought = record(*bridge, [](const json& r) { return r.value("elapsed", 0.0) >= 12.0; });
  EXPECT_LT(sought.value("elapsed", 0.0), 14.0);
  // A position that cannot be read counts as 0 and fails the check.
  EXPECT_GE(probe_->positionUs(kMpvName).value_or(0), 12000000);

  bridge->write("next\n");
  json second = record(*bridge, titled("Second Song"));
  EXPECT_EQ(second["artist"], "Other Band");
  EXPECT_EQ(probe_->title(kMpvName), "Second Song");

  bridge->write("previous\n");
  record(*bridge, titled("First Song"));
  EXPECT_EQ(probe_->title(kMpvName), "First Song");

  // With its only player gone, the bridge must send an empty record and keep running; it ends with
  // status 0 only once its input closes.
  mpv->stop();
  record(*bridge, isEmpty);
  bridge->closeInput();
  EXPECT_EQ(bridge->wait(), 0);
}

TEST_F(MprisBridgeTest, MpvSecondPlayerStartingToPlayBecomesNowPlaying) {
  requireMpv();
  if (IsSkipped()) return;
  const Tracks tracks(dir_.path());
  auto playing = startMpv({tracks.first}, kMpvName);
  auto bridge = startBridge();
  record(*bridge, titled("First Song"));

  // Started without startMpv because the name to wait for contains the process id, known only
  // after the start. The plain name is taken by the first mpv, so with pid 4321 this one appears
  // as org.mpris.MediaPlayer2.mpv.instance4321.
  auto started = std::make_unique<Child>(mpvCommand({tracks.second}));
  const std::string second = std::string(kMpvName) + ".instance" + std::to_string(started->pid());
  ASSERT_TRUE(probe_->waitForName(second, milliseconds(10000)));
  // The first player is still playing here; the one that started later wins.
  json now = record(*bridge, titled("Second Song"));
  EXPECT_EQ(now["playing"], true);

  // Commands go to the now-playing player only. Paused, it gives way to the
  // first one, which still plays.
  bridge->write("pause\n");
  EXPECT_EQ(record(*bridge, titled("First Song"))["playing"], true);
  EXPECT_EQ(probe_->status(second), "Paused");
  EXPECT_EQ(probe_->status(kMpvName), "Playing");
}

TEST_F(MprisBridgeTest, InfoFromWhatThePlayerHas) {
  const std::string fifo = dir_.path() + "/fifo.png";
  // Opening a FIFO for reading blocks until a writer comes, and none does here. A bridge that
  // simply opened it would hang and the record would never arrive.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 4 * 1024 * 1024 + 1 = 4194305 bytes, one over 4 MiB. The toolarge case expects its title but
  // no artwork.
  std::ofstream(dir_.path() + "/big.png") << std::string(4 * 1024 * 1024 + 1, 'x');
  // The space in the name makes the fileurl case depend on decoding %20 in the URL.
  std::ofstream(dir_.path() + "/my cover.png") << "Man";
  const std::string file = "art=file://" + dir_.path();

  // Positions and lengths go in as microseconds and come out as seconds: 2500000 gives 2.5 and
  // 61000000 gives 61.0. Several artists are joined with a comma and a space. The bundleID is the
  // desktop entry if the player has one, else the name it was started under, as sparse and firefox
  // show. Data the player lacks must be absent from the record, not null or zero.
  const struct {
    const char* name;
    std::vector<std::string> properties;
    json expected;  // these keys with these values
    std::vector<std::string> absent;
  } cases[] = {
      {"sparse",
       {"status=Playing", "title=Only", "rate=1"},
       {{"title", "Only"}, {"playing", true}, {"rate", 1.0}, {"bundleID", "sparse"}},
       {"artist", "album", "duration", "elapsed", "timestamp", "artwork"}},
      {"list",
       {"status=Paused", "title=L", "artist=A|B|C", "position=2500000", "length=61000000",
        "rate=1.5"},
       {{"artist", "A, B, C"}, {"elapsed", 2.5}, {"duration", 61.0}, {"rate", 0.0}},
       {}},
      {"rate", {"status=Playing", "title=R", "rate=1.5"}, {{"rate", 1.5}}, {}},
      {"mistyped",
       {"status=Paused", "mistyped=1", "artist=Solo", "rate=1"},
       {{"artist", "Solo"}, {"playing", false}, {"rate", 0.0}},
       {"title", "duration"}},
      {"dataurl",
       {"status=Playing", "title=D", "art=data:image/png;base64,iVBORw0KGgo="},
       {{"artwork", "iVBORw0KGgo="}},
       {}},
      {"fileurl",
       {"status=Playing", "title=F", file + "/my%20cover.png"},
       {{"artwork", "TWFu"}},
       {}},
      {"fifo", {"status=Playing", "title=P", file + "/fifo.png"}, {{"title", "P"}}, {"artwork"}},
      {"toolarge", {"status=Playing", "title=B", file + "/big.png"}, {{"title", "B"}}, {"artwork"}},
      {"remote",
       {"status=Playing", "title=R", "art=https://example.org/c.png"},
       {{"title", "R"}},
       {"artwork"}},
      {"firefox",
       {"status=Playing", "title=W", "desktop=org.mozilla.firefox"},
       {{"bundleID", "org.mozilla.firefox"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = startPlayer(c.name, c.properties);
    auto bridge = startBridge();
    // Empty records are passed over, as one may come before the player has been found.
    json got = record(*bridge, [](const json& r) { return !isEmpty(r); });
    // The record is not const, so a missing key reads as null and fails the comparison.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(got.contains(key)) << key;
    bridge->closeInput();
    EXPECT_EQ(bridge->wait(), 0);
  }
}

// What the bridge's consumers see of a player that stops: with a track, a
// record that is not playing, at 0, and a restart that counts from 0, not
// from where it stopped; with nothing loaded, the empty record, as when no
// player is there.
TEST_F(MprisBridgeTest, StoppedPlayers) {
  struct Step {
    const char* change;  // written to the player; "" for none
    json expected;       // these keys with these values
    std::vector<std::string> absent;
    double maxElapsed = -1;  // elapsed at most this; -1: not checked
  };
  // In the track case the player stops at 29000000, that is 29 seconds. The stopped record must
  // say 0, and after the restart at most 1.0 is allowed, which a count resumed from 29 would
  // break.
  const struct {
    const char* name;
    std::vector<std::string> properties;
    std::vector<Step> steps;
  } cases[] = {
      {"track",
       {"status=Playing", "title=S", "rate=1", "position=29000000", "length=60000000"},
       {{"", {{"title", "S"}, {"playing", true}}, {}},
        {"status=Stopped\n",
         {{"title", "S"}, {"playing", false}, {"elapsed", 0.0}, {"rate", 0.0}},
         {}},
        {"status=Playing\n", {{"title", "S"}, {"playing", true}, {"rate", 1.0}}, {}, 1.0}}},
      {"nothing",
       {"status=Playing", "rate=1", "position=5000000"},
       {{"", {{"playing", true}, {"bundleID", "nothing"}}, {"title"}},
        {"status=Stopped\n", {{"empty", true}}, {"playing", "bundleID", "elapsed"}},
        {"status=Playing\n", {{"playing", true}, {"bundleID", "nothing"}}, {"title"}, 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto player = startPlayer(c.name, c.properties);
    auto bridge = startBridge();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.change);
      player->write(step.change);
      // Matches only on empty and playing; the other fields are compared afterwards, so a wrong
      // one shows up by key and not as a timeout. An empty record has no playing key, so the empty
      // test must short-circuit before that key is read.
      const json got = record(*bridge, [&](const json& r) {
        return r.value("empty", false) == step.expected.value("empty", false) &&
               (r.value("empty", false) || r["playing"] == step.expected["playing"]);
      });
      for (const auto& [key, value] : step.expected.items()) EXPECT_EQ(got[key], value) << key;
      for (const std::string& key : step.absent) EXPECT_FALSE(got.contains(key)) << key;
      if (step.maxElapsed >= 0) {
        // A record without elapsed counts as 99 and fails, as the limits used are 1.0.
        EXPECT_LE(got.value("elapsed", 99.0), step.maxElapsed);
      }
    }
    bridge->closeInput();
    EXPECT_EQ(bridge->wait(), 0);
  }
}

// Follows the choice as players start, pause and quit. The mirror plays throughout, yet a paused
// player is preferred to it.
TEST_F(MprisBridgeTest, PlayerRuleThroughTheHost) {
  auto mirror = startPlayer("playerctld", {"status=Playing", "title=Mirror"});
  auto quiet = startPlayer("quiet", {"status=Paused", "title=Quiet"});
  auto bridge = startBridge();
  record(*bridge, titled("Quiet"));  // the proxy is never chosen

  auto loud = startPlayer("loud", {"status=Playing", "title=Loud", "rate=1"});
  EXPECT_EQ(record(*bridge, titled("Loud"))["playing"], true);

  loud->write("status=Paused\n");  // none plays: the one that played last
  json stillLoud = record(*bridge, [](const json& r) { return r["playing"] == false; });
  EXPECT_EQ(stillLoud["title"], "Loud");

  quiet->write("status=Playing\n");
  EXPECT_EQ(record(*bridge, titled("Quiet"))["playing"], true);

  // Loud is only paused but still there, so it takes over again.
  quiet->write("quit\n");
  record(*bridge, titled("Loud"));
  loud->write("quit\n");
  // The mirror is still on the bus and playing, but it does not count as a player, so the record
  // is empty.
  record(*bridge, isEmpty);
}

TEST_F(MprisBridgeTest, CommandsAndSeeksReachTheChosenPlayer) {
  auto player = startPlayer("ctl", {"status=Playing", "title=C", "canseek=1", "trackid=/t/1"});
  auto bridge = startBridge();
  record(*bridge, titled("C"));
  // Sent in one write, so the player's output also proves that the order is kept. 12.5 seconds
  // becomes 12500000 microseconds, and -3 is passed on as -3000000 without clamping. 1e300 seconds
  // is far beyond a 64-bit count of microseconds and must produce no call.
  bridge->write("play\npause\ntoggle\nnext\nprevious\nseek 12.5\nseek -3\nseek 1e300\n");
  for (const char* expected : {"Play", "Pause", "PlayPause", "Next", "Previous",
                               "SetPosition /t/1 12500000", "SetPosition /t/1 -3000000"}) {
    EXPECT_EQ(player->readLine(), expected);
  }
  player->write("canseek=0\n");
  record(*bridge, titled("C"));  // the change reached the framework
  // The play serves as a marker: the player prints its calls in order, so a SetPosition from this
  // seek or from the earlier 1e300 would be read before it.
  bridge->write("seek 1\nplay\n");
  EXPECT_EQ(player->readLine(), "Play");  // no SetPosition without CanSeek, none for 1e300
}

TEST_F(MprisBridgeTest, SeekedSignalGivesARecordWithTheNewPosition) {
  auto player = startPlayer("jump", {"status=Playing", "title=J", "position=1000000", "rate=1"});
  auto bridge = startBridge();
  record(*bridge, titled("J"));
  // The player starts at 1 second and the wait lasts 8, so normal playback could reach about 9.
  // Only the signal can bring elapsed to 40.
  player->write("seeked 40000000\n");
  // Extrapolated from the signal's position while it plays at rate 1.
  EXPECT_EQ(record(*bridge,
                   [](const json& r) {
                     const double elapsed = r.value("elapsed", 0.0);
                     return elapsed >= 40.0 && elapsed < 42.0;
                   })["title"],
            "J");
}

TEST_F(MprisBridgeTest, PlayerVanishingMidQuery) {
  auto ghost = startPlayer("ghost", {"status=Playing", "title=Boo", "vanish=1"});
  auto bridge = startBridge();
  record(*bridge, isEmpty);  // gone while its position was read
  // The player must have ended by itself with status 0, not been stopped by the test.
  EXPECT_EQ(ghost->wait(milliseconds(5000)), 0);
  // A new player shows that the failed query left the bridge able to notice and report others.
  auto next = startPlayer("after", {"status=Playing", "title=After"});
  record(*bridge, titled("After"));
  bridge->closeInput();
  EXPECT_EQ(bridge->wait(), 0);
}

TEST_F(MprisBridgeTest, NoSessionBusThenOneAppears) {
  // Nothing listens at this path yet. The address has to be set before the bridge starts, since a
  // running process does not see later changes to its parent's environment.
  const std::string socket = dir_.path() + "/later";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  auto bridge = startBridge();
  record(*bridge, isEmpty);
  bridge->write("play\nseek 3\n");  // nothing to send them to; no crash
  record(*bridge, isEmpty);         // the refresh after the seek

  // The bus appears at the very path the bridge was given, so the bridge can reach it without a
  // restart. The player comes after it because it needs a bus to join.
  PrivateBus later(socket);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", later.address().c_str(), 1);
  auto player = startPlayer("late", {"status=Playing", "title=Late"});
  record(*bridge, titled("Late"), milliseconds(10000));  // within the reconnect interval
  bridge->closeInput();
  EXPECT_EQ(bridge->wait(), 0);
}

}  // namespace
}  // namespace orvale::mpris::testing
