/*
 * Drives a Bridge through fakes and compares the exact sequence of framework calls, written
 * records and exits with what is expected. A Harness joins the fakes to one shared event list, and
 * take() empties that list, so each expectation covers just what happened since the previous
 * take(). Work the bridge queues waits until the test drains the fake queue, and delayed work
 * until it advances the virtual time, so no test sleeps. Tests that call started() begin with the
 * ready record and the first now-playing record already written. The last test exercises
 * NotificationCenter alone, with the same fake queue.
 */
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Bridge.h"
#include "BridgeFakes.h"

namespace orvale::mediaremote {
namespace {

using namespace testing;  // the fakes
using Strings = std::vector<std::string>;
using Delays = std::vector<std::chrono::nanoseconds>;

// The events of opening the framework and looking up its symbols, in table order. FakeLoader
// records a lookup before it checks `missing`, so this list holds for absent symbols too.
Strings lookups() {
  Strings events = {"open /fake/MediaRemote"};
  for (const char* symbol : kMediaRemoteSymbols) events.push_back(std::string("lookup ") + symbol);
  return events;
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

InfoDictionary titled(const std::string& title) {
  return {{std::string(kInfoTitle), StringValue{title}}};
}

// One bridge over the fakes.
struct Harness {
  Harness() = default;

  bool start() { return bridge.start(loader, "/fake/MediaRemote", input); }

  // The order of these members matters: they are constructed from top to bottom, and later ones
  // are built from references to earlier ones. The bridge comes last, so it is also destroyed
  // first, while everything it was given still exists.
  Events events;
  FakeQueue queue;
  FakeMediaRemote fake{events, queue};
  RecordingOutput output{events};
  FakeLoader loader{events, fake};
  FakeInput input{events};
  NotificationCenter center;
  MediaRemoteTable mr;
  Bridge bridge{mr, queue, output, center};
};

// The protected base lets a test use the harness members by name. Tests that loop over cases build
// a Harness of their own for each case, so that no state carries over.
class BridgeTest : public ::testing::Test, protected Harness {
 protected:
  // Starts, runs the first refresh and forgets the events so far.
  void started() {
    // A failed ASSERT_TRUE returns from this helper only; the test that called it still goes on.
    ASSERT_TRUE(start());
    queue.drain();
    // This clears the events but not output.lines, which keeps two lines: ready and the first
    // record. Counts of lines in the tests start from there.
    events.take();
  }
};

constexpr const char* kReady = "write {\"type\":\"ready\"}";
constexpr const char* kEmpty = "write {\"type\":\"nowPlaying\",\"empty\":true}";
// One whole refresh with the fake's defaults. The fake has no parent identifier, so the bundle's
// own is asked for next; the client is queried even when the info turns out empty.
const Strings kChain = {"getInfo",        "getIsPlaying", "getClient",
                        "parentBundleID", "bundleID",     kEmpty};

TEST_F(BridgeTest, StartUpRunsInOrder) {
  ASSERT_TRUE(start());
  // The first getInfo is called inside start() itself, but its answer sits in the queue, so the
  // reading of commands begins before the rest of the chain runs.
  EXPECT_EQ(events.take(), concat(lookups(), {"register", kReady, "getInfo", "readCommands"}));
  queue.drain();  // the first record needs no notification
  // Skips the first entry of kChain, getInfo, which the take() above already returned.
  EXPECT_EQ(events.take(), Strings(kChain.begin() + 1, kChain.end()));
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(BridgeTest, RunStartsThenRunsTheMainQueue) {
  bridge.run(loader, "/fake/MediaRemote", input);
  // FakeQueue::run() just sets this flag and returns, which is why bridge.run() comes back here.
  EXPECT_TRUE(queue.ran);
  EXPECT_EQ(output.lines.front(), "{\"type\":\"ready\"}\n");
}

TEST_F(BridgeTest, ObserversAreInPlaceBeforeTheReadyRecord) {
  // The first line written is the ready record, so this post happens in the middle of start-up. It
  // can lead to a refresh only if the observers were added before that write.
  output.onWrite = [this] {
    output.onWrite = nullptr;
    center.post(kInfoDidChangeNotification);
  };
  ASSERT_TRUE(start());
  queue.drain();
  EXPECT_EQ(output.lines.front(), "{\"type\":\"ready\"}\n");
  EXPECT_EQ(queue.timerDelays(), (Delays{50ms}));
}

TEST_F(BridgeTest, FrameworkThatDoesNotOpenGivesOneErrorRecordAndStatusTwo) {
  loader.opens = false;
  bridge.run(loader, "/fake/MediaRemote", input);
  EXPECT_EQ(events.take(),
            (Strings{"open /fake/MediaRemote",
                     "write {\"type\":\"error\",\"message\":\"MediaRemote.framework could not be "
                     "loaded\"}",
                     "exit 2"}));
  // The fake exitProcess() records the status and returns, so this checks that run() itself stops
  // there and does not go on to the main queue.
  EXPECT_FALSE(queue.ran);
}

TEST_F(BridgeTest, MissingRequiredFunctionLooksUpAllEightThenStatusThree) {
  // Positions in kMediaRemoteSymbols whose absence ends the start-up; the next test covers the
  // other four. The full lookups() list is expected each time, so a missing symbol must not cut
  // the lookups short.
  for (const int required : {0, 1, 2, 6}) {
    SCOPED_TRACE(kMediaRemoteSymbols[required]);
    Harness h;
    h.loader.missing = {kMediaRemoteSymbols[required]};
    h.bridge.run(h.loader, "/fake/MediaRemote", h.input);
    EXPECT_EQ(h.events.take(),
              concat(lookups(), {"write {\"type\":\"error\",\"message\":\"MediaRemote is missing "
                                 "functions Orvale needs\"}",
                                 "exit 3"}));
    EXPECT_FALSE(h.queue.ran);
  }
}

TEST_F(BridgeTest, MissingOptionalFunctionsStillStart) {
  loader.missing = {kMediaRemoteSymbols[3], kMediaRemoteSymbols[4], kMediaRemoteSymbols[5],
                    kMediaRemoteSymbols[7]};
  ASSERT_TRUE(start());
  queue.drain();
  // Without the client functions the chain goes from getIsPlaying straight to the record.
  EXPECT_EQ(events.take(), concat(lookups(), {"register", kReady, "getInfo", "readCommands",
                                              "getIsPlaying", kEmpty}));
}

// Anything unexpected during start-up ends like the start-up errors: one
// error record and a status of its own.
TEST_F(BridgeTest, UnexpectedStartUpFailureGivesAnErrorRecordAndStatusFour) {
  // FakeInput::start() throws before it records "readCommands", so that event is absent below,
  // while the ready record has already gone out.
  input.failStart = true;
  bridge.run(loader, "/fake/MediaRemote", input);
  EXPECT_EQ(events.take(),
            concat(lookups(), {"register", kReady, "getInfo",
                               "write {\"type\":\"error\",\"message\":\"The now-playing bridge "
                               "could not start\"}",
                               "exit 4"}));
  EXPECT_FALSE(queue.ran);
  EXPECT_EQ(output.lines.back(), kStartFailedLine);
}

TEST_F(BridgeTest, EachNotificationSchedulesOneMergedRefresh) {
  started();
  for (const std::string_view name : kObservedNotifications) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 5; ++i) center.post(name);
    queue.drain();
    EXPECT_EQ(queue.timerDelays(), (Delays{50ms}));
    // 49 ms is one short of the delay, so nothing may run yet; the next 1 ms reaches 50 and
    // advance() then drains the whole chain.
    queue.advance(49ms);
    EXPECT_TRUE(events.take().empty());
    queue.advance(1ms);
    EXPECT_EQ(events.take(), kChain);
  }
  center.post("kMRMediaRemoteSomethingElseDidChangeNotification");
  queue.advance(1s);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BridgeTest, NotificationWhileAChainRunsGivesASecondRecord) {
  started();
  // The fake now keeps each info handler instead of answering, which leaves the chain open for as
  // long as the test wants.
  fake.holdInfo = true;
  center.post(kInfoDidChangeNotification);
  queue.advance(50ms);
  EXPECT_EQ(events.take(), (Strings{"getInfo"}));
  center.post(kIsPlayingDidChangeNotification);  // the delayed refresh has started
  queue.drain();
  EXPECT_EQ(queue.pendingTimers(), 1u);
  fake.releaseInfo();
  // advance() drains first, so the released first chain writes its record; then the timer fires
  // and the second getInfo is held as well, hence the second releaseInfo().
  queue.advance(50ms);
  fake.releaseInfo();
  queue.drain();
  EXPECT_EQ(output.lines.size(), 4u);  // ready, first, and one per refresh
}

// The pending flag is cleared before the delayed refresh queries, so a
// request made while that refresh runs is not swallowed.
TEST_F(BridgeTest, RequestDuringTheDelayedRefreshSchedulesAnother) {
  started();
  bridge.scheduleRefresh();
  fake.onGetInfo = [this] {
    fake.onGetInfo = nullptr;
    bridge.scheduleRefresh();
  };
  queue.advance(50ms);
  // The request was made at 50 ms, inside the query, and is due at 100 ms, so 50 ms are left.
  EXPECT_EQ(queue.timerDelays(), (Delays{50ms}));
  queue.advance(50ms);
  EXPECT_EQ(output.lines.size(), 4u);  // ready, first, and one per refresh
}

TEST_F(BridgeTest, PostsFromOtherThreadsReachTheMainQueue) {
  started();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([this] {
      for (int i = 0; i < 100; ++i) center.post(kApplicationDidChangeNotification);
    });
  }
  for (auto& poster : posters) poster.join();
  // All 400 posts are in before this drains them as one batch. The timer that arms is due exactly
  // at the end of the same 50 ms, so it still fires: ready, first and one more record make three
  // lines.
  queue.advance(50ms);
  EXPECT_EQ(output.lines.size(), 3u);
}

TEST_F(BridgeTest, BundleIdentifierRules) {
  static const struct {
    const char* name;
    std::set<std::string> missing;
    bool nullClient;
    // `parent` and `own` are the fake's answers; `bundleID` is what the record must carry, where
    // nullopt means the field is left out.
    std::optional<std::string> parent;
    std::optional<std::string> own;
    std::optional<std::string> bundleID;
    Strings calls;  // after getIsPlaying
  } cases[] = {
      {"parent preferred",
       {},
       false,
       "com.parent",
       "com.own",
       "com.parent",
       {"getClient", "parentBundleID"}},
      {"empty parent",
       {},
       false,
       "",
       "com.own",
       "com.own",
       {"getClient", "parentBundleID", "bundleID"}},
      {"no parent",
       {},
       false,
       std::nullopt,
       "com.own",
       "com.own",
       {"getClient", "parentBundleID", "bundleID"}},
      {"no parent function",
       {kMediaRemoteSymbols[5]},
       false,
       "com.parent",
       "com.own",
       "com.own",
       {"getClient", "bundleID"}},
      {"null client", {}, true, "com.parent", "com.own", std::nullopt, {"getClient"}},
      {"no identifier at all",
       {},
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"getClient", "parentBundleID", "bundleID"}},
      {"no client function",
       {kMediaRemoteSymbols[3]},
       false,
       "com.parent",
       "com.own",
       std::nullopt,
       {}},
      {"no bundle function",
       {kMediaRemoteSymbols[4]},
       false,
       "com.parent",
       "com.own",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.info = titled("Song");
    h.fake.playing = true;
    h.fake.nullClient = c.nullClient;
    h.fake.parentBundleID = c.parent;
    h.fake.bundleID = c.own;
    h.loader.missing = c.missing;
    ASSERT_TRUE(h.start());
    // Drops the start-up events, getInfo among them, so the expected list begins with
    // getIsPlaying.
    h.events.take();
    h.queue.drain();
    Strings expected = concat({"getIsPlaying"}, c.calls);
    std::string record = R"({"type":"nowPlaying","playing":true,"title":"Song")";
    if (c.bundleID) record += R"(,"bundleID":")" + *c.bundleID + "\"";
    expected.push_back("write " + record + "}");
    EXPECT_EQ(h.events.take(), expected);
  }
}

TEST_F(BridgeTest, ArtworkMemoryLastsAcrossRefreshes) {
  fake.nullClient = true;
  const InfoDictionary withArtwork = {{std::string(kInfoArtworkData), DataValue{"X"}}};
  fake.info = withArtwork;
  started();  // first record: artwork in full
  // The same picture again is only marked unchanged. The record without artwork makes the bridge
  // forget it, so the last one carries "X" in full again, as "WA==" in Base64.
  for (const InfoDictionary& info : {withArtwork, titled("T"), withArtwork}) {
    fake.info = info;
    bridge.refresh();
    queue.drain();
  }
  EXPECT_EQ(output.lines,
            (Strings{"{\"type\":\"ready\"}\n",
                     "{\"type\":\"nowPlaying\",\"playing\":false,\"artwork\":\"WA==\"}\n",
                     "{\"type\":\"nowPlaying\",\"playing\":false,\"artworkUnchanged\":true}\n",
                     "{\"type\":\"nowPlaying\",\"playing\":false,\"title\":\"T\"}\n",
                     "{\"type\":\"nowPlaying\",\"playing\":false,\"artwork\":\"WA==\"}\n"}));
}

// A finished chain's info goes back as the storage of the next query, so
// large artwork is copied into memory the bridge already has.
TEST_F(BridgeTest, TheNextQueryGetsTheMemoryOfTheLastInfo) {
  const std::string artwork(1 << 20, 'a');
  fake.info = {{std::string(kInfoArtworkData), DataValue{artwork}}};
  started();
  bridge.refresh();
  // refresh() calls getInfo at once, and the fake notes the capacity of the storage lent to it
  // then, so no drain is needed first.
  EXPECT_GE(fake.lentArtworkCapacity, artwork.size());
  queue.drain();
  EXPECT_EQ(output.lines.back(),
            "{\"type\":\"nowPlaying\",\"playing\":false,\"bundleID\":\"com.example.own\","
            "\"artworkUnchanged\":true}\n");
}

TEST_F(BridgeTest, TransportCommands) {
  started();
  // Names are matched by case, so "Play" sends nothing, and neither do "stop" or a "seek" without
  // a position.
  for (const char* line : {"play", "pause", "toggle", "next", "previous", "Play", "stop", "seek"}) {
    bridge.handleCommand(line);
  }
  // A full second passes to show that transport commands schedule no refresh of their own; one
  // would add a getInfo.
  queue.advance(1s);
  EXPECT_EQ(events.take(), (Strings{"sendCommand 0", "sendCommand 1", "sendCommand 2",
                                    "sendCommand 4", "sendCommand 5"}));
}

TEST_F(BridgeTest, SeekSetsThePositionAndRefreshesFiftyMillisecondsLater) {
  started();
  bridge.handleCommand("seek   30");
  EXPECT_EQ(events.take(), (Strings{"setElapsedTime 30"}));
  EXPECT_EQ(queue.timerDelays(), (Delays{50ms}));
  // Text that is not a number seeks to 0, and a negative position is passed on as it is.
  bridge.handleCommand("seek abc");
  bridge.handleCommand("seek -5");
  EXPECT_EQ(events.take(), (Strings{"setElapsedTime 0", "setElapsedTime -5"}));
  EXPECT_EQ(queue.pendingTimers(), 1u);  // merged
  queue.advance(50ms);
  EXPECT_EQ(events.take(), kChain);
}

TEST_F(BridgeTest, SeekWithoutTheElapsedTimeFunctionDoesNothing) {
  loader.missing = {kMediaRemoteSymbols[7]};
  started();
  bridge.handleCommand("seek 30");
  EXPECT_EQ(queue.pendingTimers(), 0u);
  queue.advance(1s);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BridgeTest, LinesReadBecomeCommandsOnTheMainQueue) {
  started();
  // Surrounding spaces and the line ending are stripped. The next two lines yield no command, and
  // the last one works without a line feed.
  input.line("  play \r\n");
  input.line("\xff\xfe\n");
  input.line("   \n");
  input.line("seek 2");
  EXPECT_TRUE(events.take().empty()) << "nothing runs on the reader thread";
  queue.drain();
  EXPECT_EQ(events.take(), (Strings{"sendCommand 0", "setElapsedTime 2"}));
}

// End of input is queued behind the commands read before it, so each runs
// before the process ends, the last line without a line feed included.
TEST_F(BridgeTest, EndOfInputEndsTheProcessAfterTheCommandsReadBeforeIt) {
  started();
  input.line("next\n");
  input.line("previous");
  input.ended();
  EXPECT_TRUE(events.take().empty());
  queue.drain();
  EXPECT_EQ(events.take(), (Strings{"sendCommand 4", "sendCommand 5", "exit 0"}));
}

// A record that cannot be written (text that is not UTF-8) is skipped, and
// the picture it held goes in full with the next record.
TEST_F(BridgeTest, UnwritableRecordsAreSkipped) {
  fake.nullClient = true;
  fake.info = {{std::string(kInfoArtworkData), DataValue{"X"}},
               {std::string(kInfoTitle), StringValue{"\xff"}}};
  started();
  EXPECT_EQ(output.lines, (Strings{"{\"type\":\"ready\"}\n"}));
  fake.info.erase(std::string(kInfoTitle));
  bridge.refresh();
  queue.drain();
  EXPECT_EQ(output.lines.back(), "{\"type\":\"nowPlaying\",\"playing\":false,\"artwork\":\"WA==\"}\n");
}

// Failures inside the bridge stay there: nothing throws to the event loop,
// the reader thread or the framework, and the bridge goes on afterwards.
TEST_F(BridgeTest, FailuresAreContained) {
  started();

  queue.failAfter = true;  // the timer cannot be armed
  bridge.scheduleRefresh();
  queue.failAfter = false;
  // If the failed call had left its refresh marked as pending, this one would be merged into a
  // timer that does not exist.
  bridge.scheduleRefresh();  // not blocked by the failed one
  EXPECT_EQ(queue.pendingTimers(), 1u);
  queue.advance(50ms);
  EXPECT_EQ(events.take(), kChain);

  queue.failAsync = true;  // out of memory on the reader thread
  // The command is lost, since it cannot be queued, but the exception must not reach the caller.
  input.line("play\n");
  input.ended();  // cannot be queued: ends at once
  queue.failAsync = false;
  EXPECT_EQ(events.take(), (Strings{"exit 0"}));

  mr.sendCommand = [](std::int32_t) { throw std::runtime_error("framework"); };
  bridge.handleCommand("play");
  // This throws inside the queued answer to getInfo, so the failure comes up during the drain, not
  // in refresh().
  mr.getNowPlayingApplicationIsPlaying = [](const PlayingHandler&) { throw std::bad_alloc(); };
  bridge.refresh();
  queue.drain();
  EXPECT_EQ(events.take(), (Strings{"getInfo"})) << "the chain ends without a record";
}

TEST(NotificationCenterTest, ABatchOfPostsWakesTheQueueOnce) {
  FakeQueue queue;
  NotificationCenter center;
  Strings ran;
  center.addObserver("a", queue, [&] { ran.push_back("a"); });
  center.addObserver("b", queue, [&] { ran.push_back("b"); });
  center.addObserver("a", queue, [&] { ran.push_back("a2"); });
  center.post("b");
  center.post("a");
  center.post("b");
  center.post("c");  // nobody observes it
  EXPECT_EQ(queue.readyTasks(), 1u);
  EXPECT_TRUE(ran.empty()) << "blocks run later, on their queue";
  queue.drain();
  EXPECT_EQ(ran, (Strings{"a", "b", "a2"}));  // each once, in the order added

  // Once delivered, the next post wakes the queue again.
  center.post("b");
  EXPECT_EQ(queue.readyTasks(), 1u);
  queue.drain();
  EXPECT_EQ(ran.back(), "b");
  EXPECT_EQ(ran.size(), 4u);

  // A delivery that could not be queued is not waited for.
  queue.failAsync = true;
  center.post("a");
  queue.failAsync = false;
  // Were the failed delivery still taken as under way, this post would queue nothing. The two
  // posts of "a" together run each of its blocks once.
  center.post("a");
  queue.drain();
  EXPECT_EQ(ran, (Strings{"a", "b", "a2", "b", "a", "a2"}));
}

}  // namespace
}  // namespace orvale::mediaremote
