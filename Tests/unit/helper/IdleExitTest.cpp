// Connection bookkeeping and the idle exit on virtual monotonic time.
#include "HelperFixture.h"

namespace orvale {
namespace {

class IdleExitTest : public HelperFixture {
 protected:
  // The idle exit has fired at queue time `t`.
  void expectExitAt(double t) {
    queue.advance(t - queue.now() - 0.001);
    EXPECT_TRUE(process.exits.empty()) << "exited before " << t;
    queue.advance(0.001);
    EXPECT_EQ(process.exits, std::vector<int>{0});
    EXPECT_EQ(log.last(), "info: Idle, exiting");
  }
  void expectNoExitWithin(double seconds) {
    queue.advance(seconds);
    EXPECT_TRUE(process.exits.empty());
  }
};

TEST_F(IdleExitTest, AcceptingConfiguresExportsAndQueuesTheRecording) {
  helper->start();
  auto c = std::make_shared<fakes::FakeConnection>();
  EXPECT_TRUE(helper->shouldAcceptNewConnection(listener, c));
  EXPECT_EQ(c->steps, (Events{"setExportedObject", "setInvalidationHandler",
                              "setInterruptionHandler", "resume"}));
  ASSERT_TRUE(c->exported);
  EXPECT_TRUE(c->interruption) << "the invalidation handler, read back";
  // Nothing is recorded until the main queue runs.
  EXPECT_EQ(queue.queuedTasks(), 1u);
  EXPECT_TRUE(idleExitArmed());
  queue.runUntilIdle();
  EXPECT_FALSE(idleExitArmed()) << "recording the connection cancels the exit";
  // The export serves this Helper: a hold through it is this Helper's hold.
  c->exported->hold("Through the export", 20, 3600, nullptr);
  queue.runUntilIdle();
  EXPECT_TRUE(holding());
}

TEST_F(IdleExitTest, EndHandlersOnlyQueueWork) {
  auto c = connect();
  c->invalidate();
  EXPECT_EQ(queue.queuedTasks(), 1u);
  EXPECT_FALSE(idleExitArmed());
  queue.runUntilIdle();
  EXPECT_TRUE(idleExitArmed()) << "the last client is gone";
}

TEST_F(IdleExitTest, EndHandlerKeepsNeitherTheHelperNorTheConnectionAlive) {
  auto c = connect();
  std::weak_ptr<fakes::FakeConnection> weakConnection = c;
  std::weak_ptr<Helper> weakHelper = helper;
  auto handler = c->invalidation;
  helper.reset();
  EXPECT_TRUE(weakHelper.expired());
  c.reset();
  EXPECT_TRUE(weakConnection.expired());
  handler();  // a late event after both are gone
  queue.runUntilIdle();
  EXPECT_TRUE(journal.events.empty());
}

TEST_F(IdleExitTest, NoClientAfterStartUpExitsAfter60Seconds) {
  helper->start();
  expectExitAt(60);
  EXPECT_EQ(journal.events, (Events{"info: Idle, exiting", "exit 0"}));
}

TEST_F(IdleExitTest, ClientWithinTheFirstMinuteKeepsTheDaemon) {
  helper->start();
  queue.advance(30);
  auto c = connect();
  expectNoExitWithin(3600);
  EXPECT_EQ(queue.cancelledItems(), 1);
}

TEST_F(IdleExitTest, ConnectAndDisconnectRearmsFromTheDisconnection) {
  helper->start();
  queue.advance(10);
  auto c = connect();
  queue.advance(10);
  c->invalidate();
  queue.runUntilIdle();
  expectExitAt(80);
  EXPECT_EQ(queue.afterCalls(), (std::vector<std::pair<double, double>>{{0, 60}, {20, 60}}));
}

TEST_F(IdleExitTest, LastClientLeavingWhileHoldingReleasesThenArms) {
  helper->start();
  auto c = connect();
  hold();
  queue.advance(100);
  journal.clear();
  c->invalidate();
  queue.runUntilIdle();
  EXPECT_EQ(lastRelease(), HelperRelease::clientGone);
  EXPECT_EQ(journal.events, ownReleaseEvents("clientGone"));
  expectExitAt(160);
  EXPECT_EQ(journal.events, concat(ownReleaseEvents("clientGone"),
                                   Events{"info: Idle, exiting", "exit 0"}));
}

TEST_F(IdleExitTest, OneOfTwoClientsLeavingKeepsTheHold) {
  helper->start();
  auto first = connect();
  auto second = connect();
  hold();  // asked over the first connection; all share one hold
  first->invalidate();
  queue.runUntilIdle();
  EXPECT_TRUE(holding());
  EXPECT_FALSE(idleExitArmed());
  // The other rules still apply: no heartbeat comes.
  queue.advance(180);
  EXPECT_EQ(lastRelease(), HelperRelease::noHeartbeat);
  expectNoExitWithin(600);
  second->invalidate();
  queue.runUntilIdle();
  expectExitAt(queue.now() + 60);
}

TEST_F(IdleExitTest, RemovalIsByIdentityAndKeepsTheOthersInOrder) {
  auto a = connect();
  auto b = connect();
  auto c = connect();
  b->invalidate();
  queue.runUntilIdle();
  hold();
  // Ending a and c in turn: only the last one ends the hold.
  a->invalidate();
  queue.runUntilIdle();
  EXPECT_TRUE(holding());
  c->invalidate();
  queue.runUntilIdle();
  EXPECT_FALSE(holding());
  EXPECT_EQ(lastRelease(), HelperRelease::clientGone);
}

TEST_F(IdleExitTest, InterruptionThenInvalidationRemovesOnce) {
  helper->start();
  auto stay = connect();
  auto c = connect();
  c->interrupt();
  queue.runUntilIdle();
  EXPECT_FALSE(idleExitArmed());
  c->invalidate();
  queue.runUntilIdle();
  EXPECT_FALSE(idleExitArmed()) << "the other connection stays";
  stay->invalidate();
  queue.runUntilIdle();
  EXPECT_TRUE(idleExitArmed());
}

TEST_F(IdleExitTest, InvalidationAfterInterruptionRearmsFromItsOwnMoment) {
  helper->start();
  auto c = connect();
  hold();
  journal.clear();
  c->interrupt();
  queue.runUntilIdle();
  EXPECT_EQ(journal.events, ownReleaseEvents("clientGone"));
  queue.advance(20);
  c->invalidate();
  queue.runUntilIdle();
  EXPECT_EQ(journal.events, ownReleaseEvents("clientGone")) << "released once";
  // Armed by the release at 0, re-armed at the invalidation at 20.
  expectExitAt(80);
}

TEST_F(IdleExitTest, RuleEndingAHoldWithAClientConnectedArmsNothing) {
  helper->start();
  auto c = connect();
  hold();
  readings.thermalCritical = true;
  queue.advance(30);
  EXPECT_EQ(lastRelease(), HelperRelease::heat);
  EXPECT_FALSE(idleExitArmed());
  expectNoExitWithin(3600);
  c->invalidate();
  queue.runUntilIdle();
  expectExitAt(queue.now() + 60);
}

TEST_F(IdleExitTest, HoldEndedWithNoClientArms) {
  helper->start();
  hold();  // no client: ends at once with clientGone
  EXPECT_EQ(lastRelease(), HelperRelease::clientGone);
  EXPECT_TRUE(idleExitArmed());
  expectExitAt(60);
}

TEST_F(IdleExitTest, ExitIsKeptOffWhileHolding) {
  // A hold whose client is recorded keeps the daemon, even past many minutes.
  helper->start();
  auto c = connect();
  hold();
  for (int i = 0; i < 20; ++i) {
    queue.advance(60);
    EXPECT_TRUE(heartbeat());
  }
  EXPECT_TRUE(process.exits.empty());
  EXPECT_FALSE(idleExitArmed());
}

TEST_F(IdleExitTest, WallClockJumpEndsTheHoldButDoesNotMoveTheIdleExit) {
  helper->start();
  auto c = connect();
  hold();
  queue.advance(10);
  clock.jump(3600);  // the wall clock is set forward
  EXPECT_TRUE(holding());
  queue.advance(20);  // the next check, at 30 s of monotonic time
  EXPECT_FALSE(holding());
  EXPECT_EQ(lastRelease(), HelperRelease::noHeartbeat);

  queue.advance(15);
  c->invalidate();
  queue.runUntilIdle();  // armed at 45 s for 105 s
  clock.jump(-7200);      // and set back
  expectExitAt(105);
}

TEST_F(IdleExitTest, WallClockSetBackPostponesTheLimits) {
  auto c = connect();
  hold("x", 20, 120);
  clock.jump(-600);
  queue.advance(150);
  EXPECT_TRUE(holding()) << "heartbeat and time limit count from the wall clock";
}

}  // namespace
}  // namespace orvale
