#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Bridge.h"
#include "BridgeFakes.h"
#include "InfoEntries.h"

namespace orvale::mediaremote {
namespace {

using namespace testing;  // the fakes
using Strings = std::vector<std::string>;

Strings lookups() {
  Strings events = {"open /fake/MediaRemote"};
  for (const char* symbol : kMediaRemoteSymbols) events.push_back(std::string("lookup ") + symbol);
  return events;
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { FakeMediaRemote::current = &fake; }
  ~BridgeTest() override { FakeMediaRemote::current = nullptr; }

  bool start() {
    return bridge.start(loader, "/fake/MediaRemote", [this] { events.add("readCommands"); });
  }
  // Starts, runs the first refresh and forgets the events so far.
  void started() {
    ASSERT_TRUE(start());
    queue.drain();
    events.take();
  }
  void post(const char* name) {
    const OrvaleMRNotificationCenter* center = bridge.queueHandle()->defaultCenter;
    center->post(center, name);
  }

  Events events;
  FakeMediaRemote fake{events};
  FakeQueue queue;
  RecordingOutput output{events};
  FakeLoader loader{events};
  MediaRemoteTable mr{};
  Bridge bridge{mr, queue, output};
};

constexpr const char* kReady = "write {\"type\":\"ready\"}";
constexpr const char* kEmpty = "write {\"type\":\"nowPlaying\",\"empty\":true}";

TEST_F(BridgeTest, StartUpRunsInOrder) {
  ASSERT_TRUE(start());
  EXPECT_EQ(events.take(), concat(lookups(), {"register", kReady, "getInfo", "readCommands"}));
  EXPECT_EQ(fake.registeredQueue, bridge.queueHandle());
  ASSERT_NE(fake.registeredQueue->defaultCenter, nullptr);

  queue.drain();  // the first record needs no notification
  EXPECT_EQ(events.take(), (Strings{"getIsPlaying", "getClient", "parentBundleID", "bundleID",
                                    kEmpty}));
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(BridgeTest, ObserversAreInPlaceBeforeTheReadyRecord) {
  output.onWrite = [this] {
    output.onWrite = nullptr;
    post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  };
  ASSERT_TRUE(start());
  queue.drain();
  EXPECT_EQ(output.lines.front(), "{\"type\":\"ready\"}\n");
  EXPECT_EQ(queue.timerDelays(), (std::vector<std::chrono::nanoseconds>{50ms}));
}

TEST_F(BridgeTest, FrameworkThatDoesNotOpenGivesOneErrorRecordAndStatusTwo) {
  loader.opens = false;
  EXPECT_FALSE(start());
  EXPECT_EQ(events.take(),
            (Strings{"open /fake/MediaRemote",
                     "write {\"type\":\"error\",\"message\":\"MediaRemote.framework could not be "
                     "loaded\"}",
                     "exit 2"}));
}

TEST_F(BridgeTest, MissingRequiredFunctionLooksUpAllEightThenStatusThree) {
  for (const int required : {0, 1, 2, 6}) {
    SCOPED_TRACE(kMediaRemoteSymbols[required]);
    Events caseEvents;
    FakeLoader caseLoader(caseEvents);
    caseLoader.missing = {kMediaRemoteSymbols[required]};
    RecordingOutput caseOutput(caseEvents);
    MediaRemoteTable table{};
    Bridge caseBridge(table, queue, caseOutput);
    EXPECT_FALSE(caseBridge.start(caseLoader, "/fake/MediaRemote",
                                  [&] { caseEvents.add("readCommands"); }));
    EXPECT_EQ(caseEvents.take(),
              concat(lookups(), {"write {\"type\":\"error\",\"message\":\"MediaRemote is missing "
                                 "functions Orvale needs\"}",
                                 "exit 3"}));
  }
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BridgeTest, MissingOptionalFunctionsStillStart) {
  loader.missing = {kMediaRemoteSymbols[3], kMediaRemoteSymbols[4], kMediaRemoteSymbols[5],
                    kMediaRemoteSymbols[7]};
  ASSERT_TRUE(start());
  queue.drain();
  EXPECT_EQ(events.take(), concat(lookups(), {"register", kReady, "getInfo", "readCommands",
                                              "getIsPlaying", kEmpty}));
}

TEST_F(BridgeTest, EachNotificationSchedulesOneMergedRefresh) {
  started();
  for (const char* name : kObservedNotifications) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 5; ++i) post(name);
    queue.drain();
    EXPECT_EQ(queue.timerDelays(), (std::vector<std::chrono::nanoseconds>{50ms}));
    queue.advance(49ms);
    EXPECT_TRUE(events.take().empty());
    queue.advance(1ms);
    EXPECT_EQ(events.take(), (Strings{"getInfo", "getIsPlaying", "getClient", "parentBundleID",
                                      "bundleID", kEmpty}));
  }
  post("kMRMediaRemoteSomethingElseDidChangeNotification");
  queue.advance(1s);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BridgeTest, NotificationWhileAChainRunsGivesASecondRecord) {
  started();
  fake.holdInfo = true;
  post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  queue.advance(50ms);
  EXPECT_EQ(events.take(), (Strings{"getInfo"}));
  post(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE);  // the delayed refresh has started
  queue.drain();
  EXPECT_EQ(queue.pendingTimers(), 1u);
  fake.releaseInfo();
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
  EXPECT_EQ(queue.timerDelays(), (std::vector<std::chrono::nanoseconds>{50ms}));
  queue.advance(50ms);
  EXPECT_EQ(output.lines.size(), 4u);  // ready, first, and one per refresh
}

TEST_F(BridgeTest, PostsFromOtherThreadsReachTheMainQueue) {
  started();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([this] {
      for (int i = 0; i < 100; ++i) post(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE);
    });
  }
  for (auto& poster : posters) poster.join();
  queue.advance(50ms);
  EXPECT_EQ(output.lines.size(), 3u);
}

TEST_F(BridgeTest, BundleIdentifierRules) {
  static const struct {
    const char* name;
    std::set<std::string> missing;
    bool nullClient;
    const char* parent;
    const char* own;
    std::optional<std::string> bundleID;
    Strings calls;  // after getIsPlaying
  } cases[] = {
      {"parent preferred", {}, false, "com.parent", "com.own", "com.parent",
       {"getClient", "parentBundleID"}},
      {"empty parent", {}, false, "", "com.own", "com.own",
       {"getClient", "parentBundleID", "bundleID"}},
      {"null parent", {}, false, nullptr, "com.own", "com.own",
       {"getClient", "parentBundleID", "bundleID"}},
      {"parent not UTF-8", {}, false, "com.\xff", "com.own", "com.own",
       {"getClient", "parentBundleID", "bundleID"}},
      {"no parent function", {kMediaRemoteSymbols[5]}, false, "com.parent", "com.own", "com.own",
       {"getClient", "bundleID"}},
      {"null client", {}, true, "com.parent", "com.own", std::nullopt, {"getClient"}},
      {"no identifier at all", {}, false, nullptr, nullptr, std::nullopt,
       {"getClient", "parentBundleID", "bundleID"}},
      {"no client function", {kMediaRemoteSymbols[3]}, false, "com.parent", "com.own",
       std::nullopt, {}},
      {"no bundle function", {kMediaRemoteSymbols[4]}, false, "com.parent", "com.own",
       std::nullopt, {}},
  };
  const char* title = "Song";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events caseEvents;
    FakeMediaRemote caseFake(caseEvents);
    FakeMediaRemote::current = &caseFake;
    caseFake.info = std::vector<OrvaleMRInfoEntry>{stringEntry(ORVALE_MR_INFO_TITLE, title)};
    caseFake.playing = true;
    caseFake.nullClient = c.nullClient;
    caseFake.parentBundleID = c.parent;
    caseFake.bundleID = c.own;
    FakeLoader caseLoader(caseEvents);
    caseLoader.missing = c.missing;
    RecordingOutput caseOutput(caseEvents);
    MediaRemoteTable table{};
    FakeQueue caseQueue;
    Bridge caseBridge(table, caseQueue, caseOutput);
    ASSERT_TRUE(caseBridge.start(caseLoader, "/fake/MediaRemote", [] {}));
    caseEvents.take();
    caseQueue.drain();
    Strings expected = concat({"getIsPlaying"}, c.calls);
    Record record = Record::parse(R"({"type":"nowPlaying","playing":true,"title":"Song"})");
    if (c.bundleID) record["bundleID"] = *c.bundleID;
    expected.push_back("write " + record.dump());
    EXPECT_EQ(caseEvents.take(), expected);
  }
  FakeMediaRemote::current = &fake;
}

TEST_F(BridgeTest, PlayingIsAnyNonzeroByte) {
  fake.nullClient = true;
  fake.info = std::vector<OrvaleMRInfoEntry>{stringEntry(ORVALE_MR_INFO_TITLE, "T")};
  started();
  for (const unsigned char byte : {0, 1, 2, 255}) {
    fake.playing = byte;
    bridge.refresh();
    queue.drain();
    EXPECT_EQ(output.lines.back(),
              std::string("{\"type\":\"nowPlaying\",\"playing\":") + (byte != 0 ? "true" : "false") +
                  ",\"title\":\"T\"}\n")
        << int{byte};
  }
}

TEST_F(BridgeTest, NullAndEmptyInfoGiveTheEmptyRecord) {
  for (const bool null : {true, false}) {
    fake.info = null ? std::nullopt : std::optional<std::vector<OrvaleMRInfoEntry>>({});
    fake.playing = true;
    started();
    bridge.refresh();
    queue.drain();
    EXPECT_EQ(output.lines.back(), "{\"type\":\"nowPlaying\",\"empty\":true}\n") << null;
  }
}

TEST_F(BridgeTest, ArtworkMemoryLastsAcrossRefreshes) {
  fake.nullClient = true;
  fake.info = std::vector<OrvaleMRInfoEntry>{dataEntry(ORVALE_MR_INFO_ARTWORK_DATA, "X")};
  started();  // first record: artwork in full
  bridge.refresh();
  queue.drain();
  fake.info = std::vector<OrvaleMRInfoEntry>{stringEntry(ORVALE_MR_INFO_TITLE, "T")};
  bridge.refresh();
  queue.drain();
  fake.info = std::vector<OrvaleMRInfoEntry>{dataEntry(ORVALE_MR_INFO_ARTWORK_DATA, "X")};
  bridge.refresh();
  queue.drain();
  ASSERT_EQ(output.lines.size(), 5u);
  EXPECT_EQ(output.lines[1], "{\"type\":\"nowPlaying\",\"playing\":false,\"artwork\":\"WA==\"}\n");
  EXPECT_EQ(output.lines[2],
            "{\"type\":\"nowPlaying\",\"playing\":false,\"artworkUnchanged\":true}\n");
  EXPECT_EQ(output.lines[3], "{\"type\":\"nowPlaying\",\"playing\":false,\"title\":\"T\"}\n");
  EXPECT_EQ(output.lines[4], "{\"type\":\"nowPlaying\",\"playing\":false,\"artwork\":\"WA==\"}\n");
}

TEST_F(BridgeTest, TransportCommands) {
  started();
  for (const char* line : {"play", "pause", "toggle", "next", "previous", "Play", "stop", "seek"}) {
    bridge.handleCommand(line);
  }
  queue.advance(1s);
  EXPECT_EQ(events.take(), (Strings{"sendCommand 0 null", "sendCommand 1 null", "sendCommand 2 null",
                                    "sendCommand 4 null", "sendCommand 5 null"}));
}

TEST_F(BridgeTest, SeekSetsThePositionAndRefreshesFiftyMillisecondsLater) {
  started();
  bridge.handleCommand("seek   30");
  EXPECT_EQ(events.take(), (Strings{"setElapsedTime 30"}));
  EXPECT_EQ(queue.timerDelays(), (std::vector<std::chrono::nanoseconds>{50ms}));
  bridge.handleCommand("seek abc");
  bridge.handleCommand("seek -5");
  EXPECT_EQ(events.take(), (Strings{"setElapsedTime 0", "setElapsedTime -5"}));
  EXPECT_EQ(queue.pendingTimers(), 1u);  // merged
  queue.advance(50ms);
  EXPECT_EQ(events.take(), (Strings{"getInfo", "getIsPlaying", "getClient", "parentBundleID",
                                    "bundleID", kEmpty}));
}

TEST_F(BridgeTest, SeekWithoutTheElapsedTimeFunctionDoesNothing) {
  loader.missing = {kMediaRemoteSymbols[7]};
  started();
  bridge.handleCommand("seek 30");
  EXPECT_EQ(queue.pendingTimers(), 0u);
  queue.advance(1s);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BridgeTest, UnwritableRecordsAreSkipped) {
  started();
  Record record = Record::object();
  record["n"] = std::numeric_limits<double>::quiet_NaN();
  bridge.emit(record);
  EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace orvale::mediaremote
