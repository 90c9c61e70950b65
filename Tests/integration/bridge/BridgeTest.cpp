// The bridge as a black box: the host program, a flavour of the library and a
// scripted fake framework; only standard input, standard output, the exit
// status and what the fake saw are observed.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BridgeProcess.h"
#include "TempDir.h"

namespace orvale::mediaremote::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The three notifications the tests post through the fake; each is expected to bring a fresh
// record.
constexpr const char* kInfoChanged = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
constexpr const char* kPlayingChanged =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
constexpr const char* kApplicationChanged =
    "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";
// Compared with output lines as raw text, so key order and spacing count too.
constexpr const char* kEmptyRecord = "{\"type\":\"nowPlaying\",\"empty\":true}";

// Holds one bridge at a time. started() takes the ready record and the first now-playing record
// off the output, so that recordFor() afterwards reads the record its own notification caused. The
// checks in the helpers are EXPECTs: a failure is noted and the test goes on. Tests that start
// several bridges call TearDown() after each, because it looks only at the current one.
class BridgeRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may be skipped before it starts a bridge.
    if (!bridge_) return;
    const std::string errors = bridge_->errorOutput();
    for (const char* sanitizer : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
      EXPECT_EQ(errors.find(sanitizer), std::string::npos) << errors;
    }
  }

  BridgeProcess& run(const char* library) {
    // The new process starts before the assignment destroys the old BridgeProcess, which kills its
    // child if that still runs.
    bridge_ = std::make_unique<BridgeProcess>(ORVALE_BRIDGE_HOST, library);
    return *bridge_;
  }

  // Starts the full flavour and reads the ready and first records.
  BridgeProcess& started(const char* library = ORVALE_BRIDGE_FULL) {
    BridgeProcess& bridge = run(library);
    EXPECT_EQ(bridge.readLine(), "{\"type\":\"ready\"}");
    EXPECT_EQ(bridge.readLine(), kEmptyRecord);
    return bridge;
  }

  // Sets the fake's state, posts a notification and returns the record that
  // follows.
  json recordFor(const json& state, const char* notification = kInfoChanged) {
    // control() returns only after the fake's "ok", so the new state is in place before the
    // notification goes out.
    bridge_->control("state " + state.dump());
    bridge_->control(std::string("post ") + notification);
    const auto line = bridge_->readLine();
    EXPECT_TRUE(line.has_value()) << "no record for " << state.dump();
    // Without a line a null value is returned, so the caller's comparison fails instead of the
    // parser throwing.
    return line ? json::parse(*line) : json();
  }

  // Ends input and expects a quiet exit with status 0.
  void endInput() {
    bridge_->closeInput();
    EXPECT_EQ(bridge_->wait(), 0);
  }

  std::unique_ptr<BridgeProcess> bridge_;
};

// A state with every value the record can carry. Entries of "info" are lists of key, kind and
// value; with three items each they stay JSON arrays, whereas the library would turn a list of
// string-led pairs into an object. Artwork bytes are written in hex.
json fullState() {
  return {{"playing", true},
          {"client", {{"bundleID", "com.example.own"}, {"parentBundleID", "com.example.parent"}}},
          {"info",
           {{"kMRMediaRemoteNowPlayingInfoTitle", "string", "Song \"One\"\n"},
            {"kMRMediaRemoteNowPlayingInfoArtist", "string", "Artist \xc3\xa9"},
            {"kMRMediaRemoteNowPlayingInfoAlbum", "string", "Album"},
            {"kMRMediaRemoteNowPlayingInfoDuration", "number", 245.123},
            {"kMRMediaRemoteNowPlayingInfoElapsedTime", "number", 0.1},
            {"kMRMediaRemoteNowPlayingInfoPlaybackRate", "number", 1},
            {"kMRMediaRemoteNowPlayingInfoTimestamp", "date", 1700000000.125},
            {"kMRMediaRemoteNowPlayingInfoArtworkData", "data", "89504e47"}}}};
}

// A null `client` stands for a framework that knows no client, so the record has no bundleID.
json titleOnly(const json& client = nullptr) {
  return {{"playing", false},
          {"client", client},
          {"info", {{"kMRMediaRemoteNowPlayingInfoTitle", "string", "T"}}}};
}

// A null `hex` leaves the artwork entry out, while an empty string gives an entry with zero bytes;
// the artwork test relies on the difference.
json withArtwork(const char* hex) {
  json state = titleOnly();
  if (hex != nullptr) {
    state["info"].push_back({"kMRMediaRemoteNowPlayingInfoArtworkData", "data", hex});
  }
  return state;
}

TEST_F(BridgeRun, NoFrameworkGivesExactlyOneErrorLineAndStatusTwo) {
  BridgeProcess& bridge = run(ORVALE_BRIDGE_MISSING);
  // readRest() runs to the end of output, so a ready record or a second line would break the
  // match.
  EXPECT_EQ(bridge.readRest(),
            "{\"type\":\"error\",\"message\":\"MediaRemote.framework could not be loaded\"}\n");
  EXPECT_EQ(bridge.wait(), 2);
  const std::string errors = bridge.errorOutput();
  EXPECT_NE(errors.find("fake-missing/MediaRemote.framework/MediaRemote"), std::string::npos)
      << "standard error names the path tried: " << errors;
}

TEST_F(BridgeRun, MissingSendCommandGivesTheOtherErrorAndStatusThree) {
  BridgeProcess& bridge = run(ORVALE_BRIDGE_NO_SEND);
  // Input stays open: the process ends by itself, no reader was started.
  EXPECT_EQ(bridge.readRest(),
            "{\"type\":\"error\",\"message\":\"MediaRemote is missing functions Orvale needs\"}\n");
  EXPECT_EQ(bridge.wait(), 3);
  // The process has ended by now, so an event it had sent would already be waiting in the socket.
  EXPECT_EQ(bridge.nextEvent(100ms), std::nullopt) << "not even registered";
}

// The framework holds a call that nothing can bind: it opens because
// functions are bound lazily, on first use.
TEST_F(BridgeRun, FrameworkIsOpenedWithLazyBinding) {
  const char* bindNow = std::getenv("LD_BIND_NOW");  // NOLINT(concurrency-mt-unsafe)
  // A non-empty LD_BIND_NOW makes the dynamic loader resolve every symbol at load time, even under
  // lazy binding, and the framework could then not be opened.
  if (bindNow != nullptr && *bindNow != '\0') GTEST_SKIP() << "LD_BIND_NOW binds everything at once";
  BridgeProcess& bridge = run(ORVALE_BRIDGE_LAZY);
  EXPECT_EQ(bridge.readLine(), "{\"type\":\"ready\"}");
  EXPECT_EQ(bridge.readLine(), kEmptyRecord);
  endInput();
}

TEST_F(BridgeRun, ReadyFirstThenANowPlayingRecordWithoutNotification) {
  BridgeProcess& bridge = run(ORVALE_BRIDGE_FULL);
  EXPECT_EQ(bridge.readLine(), "{\"type\":\"ready\"}");
  EXPECT_EQ(bridge.readLine(), kEmptyRecord);
  // Registration comes before the first query, so a change between the two is not missed.
  EXPECT_EQ(bridge.eventsUntil("getClient"), (Strings{"register", "getInfo", "getIsPlaying", "getClient"}));
  endInput();
  // Nothing is left after the two records read above, so the bridge sent no third one.
  EXPECT_EQ(bridge.readRest(), "");
}

TEST_F(BridgeRun, OptionalEntriesMissingStillStream) {
  BridgeProcess& bridge = started(ORVALE_BRIDGE_NO_OPTIONAL);
  // The state names a client, yet the record has no bundleID, because the function that would ask
  // for it is absent in this flavour.
  const json record = recordFor(titleOnly({{"bundleID", "com.example.own"}}));
  EXPECT_EQ(record, json::parse(R"({"type":"nowPlaying","playing":false,"title":"T"})"));
  bridge.write("seek 30\npause\n");
  // Two refreshes show here, the first one and the one after the notification, both without
  // getClient. "seek 30" leaves no event, and "pause" behind it still runs.
  EXPECT_EQ(bridge.eventsUntil("sendCommand 1 null"),
            (Strings{"register", "getInfo", "getIsPlaying", "getInfo", "getIsPlaying",
                     "sendCommand 1 null"}));
  EXPECT_EQ(bridge.readLine(300ms), std::nullopt) << "a seek without the function does nothing";
  endInput();
}

TEST_F(BridgeRun, FullRecordCarriesEveryKey) {
  started();
  const json record = recordFor(fullState());
  // The comparison is by JSON value: key order does not matter and the rate 1 equals 1.0. The
  // bundle identifier is the parent's, and the bytes 89 50 4e 47 appear as base64 "iVBORw==".
  EXPECT_EQ(record, json::parse(R"({"type":"nowPlaying","playing":true,"title":"Song \"One\"\n",
      "artist":"Artist é","album":"Album","duration":245.123,"elapsed":0.1,"rate":1.0,
      "bundleID":"com.example.parent","timestamp":1700000000.125,"artwork":"iVBORw=="})"));
  EXPECT_EQ(record["timestamp"].get<double>(), 1700000000.125) << "the fraction is kept";
  endInput();
}

TEST_F(BridgeRun, EmptyInformationGivesTheEmptyRecord) {
  BridgeProcess& bridge = started();
  // Both a null and an empty list count as no information, even though the state still says
  // playing and names a client. A full record precedes each, so the empty one follows real
  // content.
  for (const json& info : {json(nullptr), json::array()}) {
    recordFor(fullState());
    json state = fullState();
    state["info"] = info;
    bridge.control("state " + state.dump());
    bridge.control(std::string("post ") + kPlayingChanged);
    EXPECT_EQ(bridge.readLine(), kEmptyRecord) << info;
  }
  endInput();
}

TEST_F(BridgeRun, UnusableValuesAreDroppedKeyByKey) {
  started();
  json state = titleOnly({{"bundleID", "com.example.own"}, {"parentBundleID", ""}});
  // Only the artist has a usable kind and value. A number as title, NaN, infinity, a boolean rate
  // and a plain number as timestamp each lose their key without spoiling the record. The two-item
  // album entry does not turn the list into an object, since the other entries have three items.
  state["info"] = {{"kMRMediaRemoteNowPlayingInfoTitle", "number", 7},
                   {"kMRMediaRemoteNowPlayingInfoArtist", "string", "A"},
                   {"kMRMediaRemoteNowPlayingInfoDuration", "number", "nan"},
                   {"kMRMediaRemoteNowPlayingInfoElapsedTime", "number", "inf"},
                   {"kMRMediaRemoteNowPlayingInfoPlaybackRate", "boolean", true},
                   {"kMRMediaRemoteNowPlayingInfoTimestamp", "number", 5},
                   {"kMRMediaRemoteNowPlayingInfoAlbum", "other"}};
  EXPECT_EQ(recordFor(state), json::parse(R"({"type":"nowPlaying","playing":false,"artist":"A",
      "bundleID":"com.example.own"})"));
  endInput();
}

TEST_F(BridgeRun, BundleIdentifierRules) {
  started();
  // An empty parent counts as no parent, so the client's own identifier is used; with neither, the
  // key is absent rather than empty or null.
  static const struct {
    const char* name;
    json client;
    json bundleID;  // null: no key
  } cases[] = {
      {"parent preferred", {{"bundleID", "own"}, {"parentBundleID", "parent"}}, "parent"},
      {"empty parent", {{"bundleID", "own"}, {"parentBundleID", ""}}, "own"},
      {"no parent", {{"bundleID", "own"}}, "own"},
      {"nothing at all", json::object(), nullptr},
      {"null client", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Posts the application notification instead of the default one, so this also shows that a
    // change of application brings a record.
    const json record = recordFor(titleOnly(c.client), kApplicationChanged);
    if (c.bundleID.is_null()) {
      EXPECT_FALSE(record.contains("bundleID")) << c.name << ": " << record;
    } else {
      EXPECT_EQ(record["bundleID"], c.bundleID) << c.name;
    }
  }
  endInput();
}

TEST_F(BridgeRun, ArtworkIsSentOnlyWhenItChanges) {
  started();
  // The byte 0x58 is "WA==" in base64. In "X none X" the record without artwork clears what the
  // bridge remembers, so the same byte is sent in full again instead of being marked unchanged.
  // Empty data and an empty record clear it in the same way.
  static const struct {
    const char* name;
    std::vector<const char*> sequence;  // hex, "" for empty data, null for none, "E" empty record
    Strings expected;
  } cases[] = {
      {"X X X", {"58", "58", "58"}, {"WA==", "unchanged", "unchanged"}},
      {"X none X", {"58", nullptr, "58"}, {"WA==", "none", "WA=="}},
      {"X empty record X", {"58", "E", "58"}, {"WA==", "empty", "WA=="}},
      {"X empty data X", {"58", "", "58"}, {"WA==", "none", "WA=="}},
      {"empty data", {""}, {"none"}},
  };
  for (const auto& c : cases) {
    Strings seen;
    // A record without artwork makes the bridge forget the last picture; otherwise the first "58"
    // of the second case would come back as unchanged after the first case.
    recordFor(titleOnly());  // reset the memory
    for (const char* artwork : c.sequence) {
      json state = withArtwork(artwork);
      // "E" was first added as if it were hex data; replacing the whole list discards that entry
      // before the state is sent.
      if (artwork != nullptr && std::string_view(artwork) == "E") state["info"] = json::array();
      const json record = recordFor(state);
      EXPECT_FALSE(record.contains("artwork") && record.contains("artworkUnchanged")) << c.name;
      // Tested first, since an empty record carries neither artwork key and would otherwise be
      // counted as "none".
      if (record.contains("empty")) {
        seen.push_back("empty");
      } else if (record.contains("artwork")) {
        seen.push_back(record["artwork"]);
      } else if (record.value("artworkUnchanged", false)) {
        seen.push_back("unchanged");
      } else {
        seen.push_back("none");
      }
    }
    EXPECT_EQ(seen, c.expected) << c.name;
  }
  endInput();
}

TEST_F(BridgeRun, BurstOfNotificationsGivesOneRecord) {
  BridgeProcess& bridge = started();
  bridge.control("state " + titleOnly().dump());
  // The time runs until the fake's "ok", so it covers the posting of all 30 notifications.
  const auto begin = Clock::now();
  bridge.control(std::string("burst 30 ") + kInfoChanged);
  const auto burst = Clock::now() - begin;
  EXPECT_EQ(bridge.readLine(), "{\"type\":\"nowPlaying\",\"playing\":false,\"title\":\"T\"}");
  // A burst that takes longer than the bridge's delay may rightly give a second record, so only
  // the first one is checked on a slow machine.
  if (burst > 40ms) GTEST_SKIP() << "the machine was too slow to post a burst within 50 ms";
  EXPECT_EQ(bridge.readLine(300ms), std::nullopt);
  endInput();
}

TEST_F(BridgeRun, SeekSetsThePositionAndARecordFollowsAbout50msLater) {
  BridgeProcess& bridge = started();
  bridge.control("state " + titleOnly().dump());
  // Taken before the write, so the measured time includes the whole delay. A slow machine only
  // makes it longer and cannot fail the lower bound.
  const auto sent = Clock::now();
  bridge.write("seek 30\n");
  // Only one round of queries comes before the seek, so the position is set before the refresh
  // starts. No notification is posted: the record below comes from the seek alone.
  EXPECT_EQ(bridge.eventsUntil("setElapsedTime 30"),
            (Strings{"register", "getInfo", "getIsPlaying", "getClient", "setElapsedTime 30"}));
  EXPECT_EQ(bridge.readLine(), "{\"type\":\"nowPlaying\",\"playing\":false,\"title\":\"T\"}");
  EXPECT_GE(Clock::now() - sent, 50ms);
  endInput();
}

TEST_F(BridgeRun, CommandWordsAndNumbers) {
  BridgeProcess& bridge = started();
  // Takes the events of the first refresh, so that what follows belongs to the commands.
  bridge.eventsUntil("getClient");
  // Words match in exact lower case after trimming, which also removes the no-break space and the
  // line separator around "toggle". "seek abc" gives 0 and "seek 12abc" gives 12, but "seek " is
  // trimmed to "seek" and does nothing. Lines that are not valid UTF-8 are dropped. The literal
  // "pl\xff" "ay" is split because the 'a' would otherwise be read as another hex digit.
  bridge.write(
      "play\npause\ntoggle\nnext\nprevious\n"
      "Play\nPLAY\nstop\n3\n"
      "  play  \r\n"
      "\xc2\xa0toggle\xe2\x80\xa8\n"
      "seek 30\nseek   30\nseek abc\nseek -5\nseek 1e2\nseek 12abc\n"
      "seek\nseek \n\n   \n"
      "pl\xff" "ay\nplay\xc3\n"
      "seek 999\n");  // the last one, to know when all have run
  Strings seen;
  for (const std::string& event : bridge.eventsUntil("setElapsedTime 999")) {
    // Each seek also brings a refresh, whose queries are not commands.
    if (event.starts_with("get") || event.find("bundleID") != std::string::npos) continue;
    seen.push_back(event);
  }
  EXPECT_EQ(seen, (Strings{"sendCommand 0 null", "sendCommand 1 null", "sendCommand 2 null",
                           "sendCommand 4 null", "sendCommand 5 null", "sendCommand 0 null",
                           "sendCommand 2 null", "setElapsedTime 30", "setElapsedTime 30",
                           "setElapsedTime 0", "setElapsedTime -5", "setElapsedTime 100",
                           "setElapsedTime 12", "setElapsedTime 999"}));
  endInput();
}

TEST_F(BridgeRun, CommandsRunInOrderWhileInputStaysOpen) {
  BridgeProcess& bridge = started();
  bridge.eventsUntil("getClient");
  bridge.write("next\nprevious\nseek 1.5\nPause\n\xff\npause\n");
  // The misspelt word and the invalid byte are passed over without holding up the command behind
  // them. The refresh after the seek comes only about 50 ms later, so its queries do not appear
  // before the last command.
  EXPECT_EQ(bridge.eventsUntil("sendCommand 1 null"),
            (Strings{"sendCommand 4 null", "sendCommand 5 null", "setElapsedTime 1.5",
                     "sendCommand 1 null"}));
  endInput();
}

TEST_F(BridgeRun, EndOfInputWithNoCommandEndsWithStatusZero) {
  BridgeProcess& bridge = run(ORVALE_BRIDGE_FULL);
  bridge.closeInput();
  EXPECT_EQ(bridge.wait(), 0);
  // The ready record is written before the reader starts; the first
  // now-playing record may or may not beat the end of input.
  const std::string rest = bridge.readRest();
  // The process may end before the first now-playing record is written, so both outputs are
  // accepted, but each must consist of whole lines.
  const std::string ready = "{\"type\":\"ready\"}\n";
  EXPECT_TRUE(rest == ready || rest == ready + kEmptyRecord + "\n") << rest;
}

// End of input ends the process only once the commands read before it have
// run; a last line without a line feed is one of them. The input is all in
// the pipe before the bridge starts, as with `echo next | host`.
TEST_F(BridgeRun, EndOfInputRunsTheCommandsReadBeforeIt) {
  static const struct {
    const char* name;
    const char* input;
    Strings commands;
  } cases[] = {
      {"one line", "next\n", {"sendCommand 4 null"}},
      {"no line feed", "next", {"sendCommand 4 null"}},
      {"several", "play\npause\nseek 5\n\nprevious",
       {"sendCommand 0 null", "sendCommand 1 null", "setElapsedTime 5", "sendCommand 5 null"}},
  };
  for (const auto& c : cases) {
    // The order of the threads differs from run to run, so each case is repeated to give a lost
    // command more chances to show.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      BridgeProcess& bridge = run(ORVALE_BRIDGE_FULL);
      bridge.write(c.input);
      bridge.closeInput();
      EXPECT_EQ(bridge.wait(), 0);
      Strings commands;
      // Events sent before the exit can still be read from the socket afterwards. At its end
      // nextEvent() returns none at once, without waiting for the timeout.
      while (const auto event = bridge.nextEvent()) {
        if (event->starts_with("sendCommand") || event->starts_with("setElapsedTime")) {
          commands.push_back(*event);
        }
      }
      EXPECT_EQ(commands, c.commands);
      const std::string output = bridge.readRest();
      EXPECT_TRUE(output.empty() || output.back() == '\n') << "a record was cut: " << output;
      // Looks for sanitizer reports of this round now, because the next run() replaces the bridge
      // and its error file is removed.
      TearDown();
    }
  }
}

// The process ends on the reader thread while the main thread writes large
// records: no record may be cut, and the status stays 0.
TEST_F(BridgeRun, EndOfInputNeverCutsARecord) {
  // The fixed seed gives the same series of pauses in every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    BridgeProcess& bridge = run(ORVALE_BRIDGE_FULL);
    bridge.control("state " + titleOnly().dump());
    bridge.control("stream 262144 5");
    // A pause of 0 to 149 ms lets the end of input fall at different points of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    bridge.closeInput();
    // The output is read before wait(): a pipe holds a limited amount, and a bridge blocked on a
    // full one could not exit.
    const std::string output = bridge.readRest();
    EXPECT_EQ(bridge.wait(), 0);
    // Has to stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n') << "the last record was cut";
    std::size_t start = 0, records = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      // With exceptions turned off, a broken record gives a discarded value, so the remaining
      // records are still checked.
      const json record = json::parse(output.substr(start, end - start), nullptr, false);
      EXPECT_FALSE(record.is_discarded()) << "record " << records << " is not whole JSON";
      ++records;
    }
    // `start` is just behind the last line feed, so equality means that no partial record follows
    // it.
    EXPECT_EQ(start, output.size());
    TearDown();
  }
}

// The BridgeHost tests look at the host program's own behaviour and need none of the fixture's
// helpers.
TEST(BridgeHost, HelpPrintsUsageOnStandardOutput) {
  BridgeProcess host(ORVALE_BRIDGE_HOST, std::vector<std::string>{"--help"});
  const std::string usage = host.readRest();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_TRUE(usage.starts_with("usage: OrvaleMediaRemoteHost")) << usage;
  EXPECT_EQ(host.errorOutput(), "");
}

// Status 64 goes with a wrong command line, which prints the usage on standard error, and 69 with
// a library that cannot be loaded, whose path is named there.
TEST(BridgeHost, WrongCommandLineAndMissingLibrary) {
  BridgeProcess tooMany(ORVALE_BRIDGE_HOST, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(tooMany.wait(), 64);
  EXPECT_TRUE(tooMany.errorOutput().starts_with("usage:")) << tooMany.errorOutput();

  BridgeProcess unknownOption(ORVALE_BRIDGE_HOST, std::vector<std::string>{"--verbose"});
  EXPECT_EQ(unknownOption.wait(), 64);
  EXPECT_TRUE(unknownOption.errorOutput().starts_with("usage:")) << unknownOption.errorOutput();

  BridgeProcess missing(ORVALE_BRIDGE_HOST, std::vector<std::string>{"/nonexistent/lib.so"});
  EXPECT_EQ(missing.wait(), 69);
  EXPECT_NE(missing.errorOutput().find("/nonexistent/lib.so"), std::string::npos)
      << missing.errorOutput();
  // Standard output stays empty, since the records on it come from the library and that was never
  // loaded.
  EXPECT_EQ(missing.readRest(), "");
}

// Installed as <prefix>/bin/OrvaleMediaRemoteHost beside
// <prefix>/lib/libOrvaleMediaRemoteHelper.so.1, the host needs no argument.
TEST(BridgeHost, WithoutArgumentRunsTheLibraryInstalledBesideIt) {
  namespace fs = std::filesystem;
  // Declared before both processes, so it is destroyed after them.
  const orvale::test::TempDir prefix("orvale-bridge-prefix");
  const fs::path bin = fs::path(prefix.path()) / "bin", lib = fs::path(prefix.path()) / "lib";
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::copy_file(ORVALE_BRIDGE_HOST, bin / "OrvaleMediaRemoteHost");
  fs::copy_file(ORVALE_BRIDGE_FULL, lib / "libOrvaleMediaRemoteHelper.so.1");
  BridgeProcess bridge((bin / "OrvaleMediaRemoteHost").string(), std::vector<std::string>{});
  EXPECT_EQ(bridge.readLine(), "{\"type\":\"ready\"}");
  EXPECT_EQ(bridge.readLine(), kEmptyRecord);
  bridge.closeInput();
  EXPECT_EQ(bridge.wait(), 0);

  // The same installed host, now without its library, must fail like one given a wrong path.
  fs::remove(lib / "libOrvaleMediaRemoteHelper.so.1");
  BridgeProcess none((bin / "OrvaleMediaRemoteHost").string(), std::vector<std::string>{});
  EXPECT_EQ(none.wait(), 69);
  // The path is built from the directory of the program and is not shortened, so "/bin/../lib/"
  // appears in the message as it stands.
  EXPECT_NE(none.errorOutput().find("/bin/../lib/libOrvaleMediaRemoteHelper.so.1"),
            std::string::npos)
      << none.errorOutput();
}

}  // namespace
}  // namespace orvale::mediaremote::testing
