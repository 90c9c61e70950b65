// The daemon's start-up order over fakes: refusals, recovery before the
// listener, and the ready line last.
#include "HelperFixture.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "Startup.h"

namespace orvale {
namespace {

// Checks the order in which the daemon starts, and what a refused start leaves untouched. ports()
// hands the fixture's fakes to startDaemon() or runDaemon(), and the fakes write to one shared
// journal, so comparing the whole list proves both the order and the absence of other recorded
// steps. The path is the root check, the instance lock, recovery, the team ID, the listener and
// the ready line, after which runDaemon() serves the main queue.
class StartupTest : public HelperFixture {
 protected:
  DaemonPorts ports() {
    // The ports refer to the fixture's own objects, which is why tests can set a fake before the
    // call and read it afterwards. The inner list is positional and must follow the member order
    // of HelperPorts.
    return DaemonPorts{
        .helper = HelperPorts{queue, clock, tool, readings, marker, log, process, observers, authorizer},
        .identity = identity,
        .lock = lock,
        .termination = termination,
        .listener = listener};
  }

  fakes::FakeIdentity identity;
  // Given the journal so that taking the lock appears in order among the other events.
  fakes::FakeInstanceLock lock{&journal};
  fakes::FakeTerminationRequests termination;
};

TEST_F(StartupTest, NotRootRefusesBeforeTouchingAnything) {
  identity.root = false;
  // There is a leftover hold to recover, so the absence of any pmset call, and of "lock", shows
  // that the root check comes first.
  marker.present = true;
  tool.sleepDisabled = true;
  EXPECT_EQ(runDaemon(ports()), kRefusedStartStatus);
  EXPECT_EQ(journal.events, (Events{"error: OrvalePowerHelper must run as root, started by systemd's socket unit or "
                             "orvale-power-helper-socket",
                                    "exit 3"}));
  EXPECT_TRUE(marker.present);
  EXPECT_FALSE(listener.resumed);
  EXPECT_EQ(queue.runs(), 0);
}

TEST_F(StartupTest, NoTeamRecoversThenRefusesToListen) {
  // A missing team and an empty one must be refused alike. Each pass builds a new Rig, so the
  // journal and the leftover hold start afresh.
  for (std::optional<std::string> team : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Rig rig;
    fakes::FakeIdentity self;
    self.team = team;
    // Built without a journal, so no "lock" event is expected below.
    fakes::FakeInstanceLock freeLock;
    fakes::FakeTerminationRequests requests;
    rig.marker.present = true;
    rig.tool.sleepDisabled = true;
    DaemonPorts ports{.helper = HelperPorts{rig.queue, rig.clock, rig.tool, rig.readings,
                                            rig.marker, rig.log, rig.process, rig.observers,
                                            rig.authorizer},
                      .identity = self,
                      .lock = freeLock,
                      .termination = requests,
                      .listener = rig.listener};
    EXPECT_EQ(runDaemon(ports), kRefusedStartStatus);
    // Recovery comes before the refusal; otherwise the process would exit with lid sleep still
    // off.
    EXPECT_EQ(rig.journal.events,
              (Events{"pmset -g", "pmset -a disablesleep 0", "pmset -g", "marker remove",
                      "info: Recovered: lid sleep was left off by an earlier hold, turned it back on",
                      "error: No team ID in the helper's signature; not accepting connections",
                      "exit 3"}));
    EXPECT_FALSE(rig.listener.resumed);
    EXPECT_TRUE(rig.listener.delegate.expired());
  }
}

TEST_F(StartupTest, ReadyAfterTheListenerAndTheObservers) {
  std::shared_ptr<Helper> started = startDaemon(ports());
  ASSERT_TRUE(started);
  // Lid sleep is already on here, so recovery only reads the state and removes the marker, without
  // a disablesleep call.
  EXPECT_EQ(journal.events,
            (Events{"lock", "pmset -g", "marker remove", "info: OrvalePowerHelper 1 ready"}));
  EXPECT_EQ(listener.requirement, PowerHelper::clientRequirement("TEAM123456"));
  // The listener holds the helper weakly, so the returned pointer has to stay alive for
  // connections to be served.
  EXPECT_EQ(listener.delegate.lock(), started);
  EXPECT_TRUE(listener.resumed);
  EXPECT_EQ(observers.powerSourceHandlers.size(), 1u);
  EXPECT_EQ(observers.thermalHandlers.size(), 1u);
  EXPECT_EQ(queue.pendingDeadlines(), std::vector<double>{60.0}) << "the idle exit is armed";
  EXPECT_TRUE(process.exits.empty());
}

TEST_F(StartupTest, SecondDaemonRefusesBeforeRecovery) {
  lock.result = InstanceLock::Result::heldByAnother;
  // This state belongs to the daemon already running; recovering it would end that daemon's hold.
  marker.present = true;  // the first daemon's hold
  tool.sleepDisabled = true;
  EXPECT_EQ(runDaemon(ports()), kRefusedStartStatus);
  EXPECT_EQ(journal.events,
            (Events{"lock", "error: Another OrvalePowerHelper is running; exiting", "exit 3"}));
  EXPECT_TRUE(marker.present);
  EXPECT_TRUE(tool.sleepDisabled);
  EXPECT_FALSE(listener.resumed);
}

TEST_F(StartupTest, LockThatCannotBeMadeStillRecovers) {
  // Unlike heldByAnother, this result is logged and start-up goes on.
  lock.result = InstanceLock::Result::unavailable;
  ASSERT_TRUE(startDaemon(ports()));
  EXPECT_EQ(journal.events,
            (Events{"lock",
                    "error: Couldn't take the one-daemon lock, going on without it: read-only "
                    "file system",
                    "pmset -g", "marker remove", "info: OrvalePowerHelper 1 ready"}));
}

TEST_F(StartupTest, NoSocketNoReady) {
  // The listener fails only after the lock and recovery, so both are in the journal, but no ready
  // line follows and the queue is never run.
  listener.canListen = false;
  EXPECT_EQ(runDaemon(ports()), kRefusedStartStatus);
  EXPECT_EQ(journal.events, (Events{"lock", "pmset -g", "marker remove", "exit 3"}));
  EXPECT_EQ(queue.runs(), 0);
}

TEST_F(StartupTest, TerminationRequestReleasesTheHoldAndExits) {
  // Replaces the fixture's helper so that connect() and hold() reach the started one. The
  // connection must come first, because a hold without a client ends at once.
  helper = startDaemon(ports());
  ASSERT_TRUE(helper);
  connect();
  ASSERT_EQ(hold(), std::nullopt);
  journal.clear();
  termination.request();
  // The queue is not run in between: the release finishes within the request itself, before the
  // exit.
  EXPECT_EQ(journal.events, (Events{"pmset -a disablesleep 0", "pmset -g", "marker remove",
                                    "info: Released: lid sleep back on (terminated)", "exit 0"}));
  EXPECT_FALSE(tool.sleepDisabled);
}

TEST_F(StartupTest, RunServesTheMainQueueAfterStartUp) {
  EXPECT_EQ(runDaemon(ports()), 0);  // the fake loop returns at once
  EXPECT_EQ(queue.runs(), 1);
}

}  // namespace
}  // namespace orvale
