// Calls that arrive through a connection: the client is named in the log and
// the status record, and its hold and release are authorized first.
#include "HelperFixture.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {
namespace {

class ClientCallsTest : public HelperFixture {
 protected:
  // The calls as a client's connection delivers them; each returns once the
  // main queue is idle, having checked that exactly one reply came.
  std::optional<std::string> holdVia(fakes::FakeConnection& c, const std::string& reason = "Build",
                                     double maxSeconds = 3600) {
    int replies = 0;
    std::optional<std::string> answer;
    c.exported->hold(reason, 20, maxSeconds, [&](std::optional<std::string> a) {
      ++replies;
      answer = std::move(a);
    });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
    return answer;
  }
  void releaseVia(fakes::FakeConnection& c) {
    int replies = 0;
    c.exported->release([&] { ++replies; });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
  }

  void heartbeatVia(fakes::FakeConnection& c) {
    int replies = 0;
    c.exported->heartbeat([&](bool) { ++replies; });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
  }
  void statusVia(fakes::FakeConnection& c) {
    int replies = 0;
    c.exported->status([&](std::vector<std::uint8_t>) { ++replies; });
    queue.runUntilIdle();
    EXPECT_EQ(replies, 1);
  }
  void leave(const std::shared_ptr<fakes::FakeConnection>& c) {
    c->invalidate();
    queue.runUntilIdle();
  }

  static constexpr Caller kAlice{4242, 1000, 77};
  static constexpr Caller kBob{5151, 1001, 88};
  static constexpr Caller kCarol{6161, 1002, 99};
};

// A hold belongs to the connections it was granted to: only their leaving
// ends it. Any other connection (one that only reads status, one whose hold
// was refused) holds nothing up.
TEST_F(ClientCallsTest, AHoldBelongsToItsHolders) {
  struct Case {
    const char* name;
    // Runs with alice, bob and carol connected and alice holding.
    std::function<void(fakes::FakeConnection& bob, fakes::FakeConnection& carol)> then;
    // Who leaves, in order (0 alice, 1 bob, 2 carol), and whether the hold
    // is still on after each.
    std::vector<int> leaving;
    std::vector<bool> holdingAfter;
  };
  const Case cases[] = {
      {"a status-only connection",
       [this](fakes::FakeConnection& bob, fakes::FakeConnection&) { statusVia(bob); },
       {0, 1}, {false, false}},
      {"a refused user's connection",
       [this](fakes::FakeConnection&, fakes::FakeConnection& carol) {
         authorizer.mode = fakes::FakeAuthorizer::Mode::refuse;
         EXPECT_EQ(holdVia(carol), std::optional<std::string>(PowerHelper::notAuthorized));
         authorizer.mode = fakes::FakeAuthorizer::Mode::allow;
       },
       {0, 2}, {false, false}},
      {"two holders, the first leaving first",
       [this](fakes::FakeConnection& bob, fakes::FakeConnection&) {
         EXPECT_EQ(holdVia(bob), std::nullopt);
       },
       {0, 1}, {true, false}},
      {"two holders, the second leaving first",
       [this](fakes::FakeConnection& bob, fakes::FakeConnection&) {
         EXPECT_EQ(holdVia(bob), std::nullopt);
       },
       {1, 2, 0}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nobody connected and nothing held.
    std::shared_ptr<fakes::FakeConnection> people[] = {connect(kAlice), connect(kBob), connect(kCarol)};
    ASSERT_EQ(holdVia(*people[0]), std::nullopt);
    c.then(*people[1], *people[2]);
    for (std::size_t i = 0; i < c.leaving.size(); ++i) {
      leave(people[c.leaving[i]]);
      EXPECT_EQ(holding(), c.holdingAfter[i]) << "after connection " << c.leaving[i] << " left";
    }
    EXPECT_EQ(lastRelease(), HelperRelease::clientGone);
    for (auto& p : people) leave(p);
  }
}

// Only the holders' heartbeats count: another client's keep nothing alive.
TEST_F(ClientCallsTest, OnlyTheHoldersHeartbeatsCount) {
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  ASSERT_EQ(holdVia(*alice), std::nullopt);
  for (int i = 0; i < 6; ++i) {
    queue.advance(30);
    heartbeatVia(*bob);
  }
  EXPECT_FALSE(holding());
  EXPECT_EQ(lastRelease(), HelperRelease::noHeartbeat);
}

// A client that left while its hold was being asked about gets no hold: the
// power tool is not run for nobody.
TEST_F(ClientCallsTest, AHoldIsNotBegunForAClientThatLeft) {
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  authorizer.mode = fakes::FakeAuthorizer::Mode::later;
  alice->exported->hold("Gone", 20, 3600, [](std::optional<std::string>) {});
  queue.runUntilIdle();
  leave(alice);
  tool.calls.clear();
  journal.clear();
  authorizer.decideNext(true);
  queue.runUntilIdle();
  EXPECT_FALSE(holding());
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_FALSE(marker.present);
  EXPECT_EQ(journal.events, (Events{"info: Not holding for uid 1000, pid 4242: its client is gone"}));
}

// Refused calls are logged a few at a time per user: the rest become one
// count line per window, and another user's refusals are logged apart.
TEST_F(ClientCallsTest, RefusalsAreLoggedAtABoundedRate) {
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  authorizer.mode = fakes::FakeAuthorizer::Mode::refuse;
  for (int i = 0; i < 40; ++i) releaseVia(*alice);
  releaseVia(*bob);
  const std::string aliceLine = "error: Refused a release (uid 1000, pid 4242): not authorized; nothing changed";
  const std::string bobLine = "error: Refused a release (uid 1001, pid 5151): not authorized; nothing changed";
  std::vector<std::string> expected(Helper::kRefusalsLogged, aliceLine);
  expected.push_back(bobLine);
  EXPECT_EQ(log.lines(), expected);
  queue.advance(Helper::kRefusalWindow);
  expected.push_back("error: Refused 35 more calls of uid 1000 in 10 s: not authorized");
  EXPECT_EQ(log.lines(), expected);
  // A new window logs again.
  releaseVia(*alice);
  expected.push_back(aliceLine);
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(ClientCallsTest, AllowedHoldAndReleaseNameTheirClient) {
  auto alice = connect(kAlice);
  EXPECT_EQ(holdVia(*alice, "Build"), std::nullopt);
  Events held = ownHoldEvents("Build");
  held.back() += ", asked by uid 1000, pid 4242";
  EXPECT_EQ(journal.events, concat({"authorize hold uid 1000 pid 4242"}, held));
  EXPECT_EQ(authorizer.asked, (std::vector<Caller>{kAlice}));
  EXPECT_EQ(peek().heldBy, (HolderIdentity{1000, 4242}));

  journal.clear();
  releaseVia(*alice);
  Events released = ownReleaseEvents("asked");
  released.back() += ", asked by uid 1000, pid 4242";
  EXPECT_EQ(journal.events, concat({"authorize release uid 1000 pid 4242"}, released));
  EXPECT_FALSE(holding());
  EXPECT_EQ(peek().heldBy, std::nullopt);
}

TEST_F(ClientCallsTest, RefusedCallsChangeNothingAndAreLogged) {
  auto alice = connect(kAlice);
  authorizer.mode = fakes::FakeAuthorizer::Mode::refuse;
  EXPECT_EQ(holdVia(*alice), std::optional<std::string>(PowerHelper::notAuthorized));
  EXPECT_EQ(journal.events, (Events{"authorize hold uid 1000 pid 4242",
                                    "error: Refused a hold (uid 1000, pid 4242): not authorized"}));
  EXPECT_FALSE(holding());
  EXPECT_FALSE(marker.present);

  // Bob may hold; Alice may not end his hold.
  authorizer.mode = fakes::FakeAuthorizer::Mode::allow;
  auto bob = connect(kBob);
  ASSERT_EQ(holdVia(*bob), std::nullopt);
  journal.clear();
  authorizer.mode = fakes::FakeAuthorizer::Mode::refuse;
  releaseVia(*alice);
  EXPECT_EQ(journal.events,
            (Events{"authorize release uid 1000 pid 4242",
                    "error: Refused a release (uid 1000, pid 4242): not authorized; nothing "
                    "changed"}));
  EXPECT_TRUE(holding());
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_TRUE(marker.present);
  EXPECT_EQ(peek().heldBy, (HolderIdentity{1001, 5151}));
}

TEST_F(ClientCallsTest, StatusAndHeartbeatAskNobody) {
  auto alice = connect(kAlice);
  alice->exported->heartbeat([](bool) {});
  alice->exported->status([](std::vector<std::uint8_t>) {});
  queue.runUntilIdle();
  EXPECT_TRUE(authorizer.asked.empty());
}

// The decision may take a while; meanwhile the main queue serves everyone
// else, and the hold starts only once it is allowed.
TEST_F(ClientCallsTest, APendingDecisionBlocksNothing) {
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  authorizer.mode = fakes::FakeAuthorizer::Mode::later;
  std::optional<std::optional<std::string>> answer;
  alice->exported->hold("Later", 20, 3600, [&](std::optional<std::string> a) { answer = a; });
  queue.runUntilIdle();
  EXPECT_FALSE(answer);
  EXPECT_EQ(queue.queuedTasks(), 0u);
  EXPECT_FALSE(holding());

  bool heartbeatAnswered = false;
  bob->exported->heartbeat([&](bool) { heartbeatAnswered = true; });
  queue.runUntilIdle();
  EXPECT_TRUE(heartbeatAnswered);

  // Nothing waits on the main queue for the decision: it comes from the
  // authorizer's thread and queues the hold.
  authorizer.decideNext(true);
  EXPECT_EQ(queue.queuedTasks(), 1u);
  queue.runUntilIdle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(holding());
}

TEST_F(ClientCallsTest, AJoiningClientKeepsTheFirstHolder) {
  auto alice = connect(kAlice);
  auto bob = connect(kBob);
  ASSERT_EQ(holdVia(*alice, "First"), std::nullopt);
  clock.jump(100);
  ASSERT_EQ(holdVia(*bob, "Second", 600), std::nullopt);
  PowerHelperStatus status = peek();
  EXPECT_EQ(status.heldBy, (HolderIdentity{1000, 4242}));
  EXPECT_EQ(status.reason, "First");
  EXPECT_EQ(status.since, Rig::kStart);
  // The latest call's limits apply, counted from the hold's start.
  EXPECT_EQ(status.until, Rig::kStart + 600);
  EXPECT_EQ(status.clients, 2);
}

TEST_F(ClientCallsTest, TheLoggedReasonIsCutAndEscaped) {
  auto alice = connect(kAlice);
  ASSERT_EQ(holdVia(*alice, "tab\there " + std::string(70, 'x')), std::nullopt);
  const std::string expected = "tab\\u{09}here " + std::string(51, 'x');
  EXPECT_EQ(peek().reason, expected);
  EXPECT_EQ(log.last(), "info: Holding: lid sleep off (" + expected + "), asked by uid 1000, pid 4242");
}

}  // namespace
}  // namespace orvale
