// keep's supervision over fakes: a command, signals and a connection whose
// events come at scripted times of a virtual clock, and a hold that records
// what it was asked. Each case asserts everything recorded, in order.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <sstream>

#include "CommandLine.h"
#include "Keep.h"

namespace orvale::cli {
namespace {

using Beat = KeepHold::Beat;
using std::chrono::milliseconds;

// Given to the supervision as its heartbeat interval, which is why the expected records have
// heartbeats at 5000, 10000 and so on.
constexpr milliseconds kInterval{5000};

// An event due at `at` milliseconds of virtual time.
struct Scripted {
  // A point on the virtual clock, not a delay after the previous event. Scripts must be in
  // ascending order, because the fake looks at the front entry alone.
  long at;
  KeepEvent event;
};

Scripted exitsAt(long at, int status) { return {at, KeepEvent::ended({Ending::exited, status})}; }
// The number next to killed is the signal, where next to exited it is the exit status.
Scripted killedAt(long at, int signal) { return {at, KeepEvent::ended({Ending::killed, signal})}; }
// Pass false for a signal from the terminal. Ctrl-C reaches the whole foreground process group, so
// the command has it already and passing it on would deliver it twice.
Scripted signalAt(long at, int signal, bool sentByProcess = true) {
  return {at, KeepEvent::signalled(signal, sentByProcess)};
}
Scripted closedAt(long at) { return {at, KeepEvent::closed()}; }

// Everything asked of the system and the hold, each line with its time.
class Record {
 public:
  // Starts at 0 and is moved by FakeSystem::wait. The fake system and the fake hold write to the
  // same record, so their lines share one clock and one order.
  KeepClock::time_point now{};
  std::vector<std::string> lines;
  void add(const std::string& what) {
    // Gives lines such as "5000 heartbeat": the virtual time in milliseconds, a space, and what
    // was asked.
    lines.push_back(std::to_string(
                        std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count()) +
                    " " + what);
  }
};

class FakeSystem final : public KeepSystem {
 public:
  // startFailure is the errno that starting the command reports; 0 lets it start.
  FakeSystem(Record& record, std::vector<Scripted> script, int startFailure = 0)
      : record_(record), script_(script.begin(), script.end()), startFailure_(startFailure) {}

  KeepClock::time_point now() override { return record_.now; }
  int startCommand() override {
    record_.add(startFailure_ == 0 ? "start" : "start failed");
    return startFailure_;
  }
  // Returns the next scripted event if it is due by the deadline, otherwise moves the clock to the
  // deadline and reports a timeout. With an event at 7000 and a deadline of 5000 the first call
  // times out at 5000, and a second call with 10000 returns the event at 7000. When both fall on
  // the same moment, the event wins.
  KeepEvent wait(std::optional<KeepClock::time_point> until, bool watchConnection) override {
    // A closed connection that is not watched is never seen.
    while (!script_.empty() && script_.front().event.kind == KeepEvent::connectionClosed &&
           !watchConnection) {
      // The event is dropped for good, so a later wait that does watch the connection would not
      // get it either.
      script_.pop_front();
    }
    if (!script_.empty()) {
      const KeepClock::time_point due{milliseconds(script_.front().at)};
      if (!until || due <= *until) {
        // The clock does not run backwards: an event that is already overdue is delivered at the
        // present time.
        record_.now = std::max(record_.now, due);
        KeepEvent event = script_.front().event;
        script_.pop_front();
        return event;
      }
    }
    // With no deadline and no event left a real wait would block for ever. The failure is
    // recorded, and a made-up ending is returned so that the supervision can finish and the test
    // does not hang.
    if (!until) {
      ADD_FAILURE() << "waits for ever at " << record_.lines.size() << " lines";
      return KeepEvent::ended({Ending::exited, -1});
    }
    record_.now = std::max(record_.now, *until);
    return KeepEvent::timeout();
  }
  void signalCommand(int signal) override { record_.add("signal " + std::to_string(signal)); }

 private:
  Record& record_;
  std::deque<Scripted> script_;
  int startFailure_;
};

class FakeHold final : public KeepHold {
 public:
  FakeHold(Record& record, std::vector<Beat> beats) : record_(record), beats_(beats.begin(), beats.end()) {}

  Beat heartbeat() override {
    record_.add("heartbeat");
    // Once the scripted answers are used up the hold goes on, so an empty list means a hold that
    // does not end by itself.
    if (beats_.empty()) return Beat::holding;
    const Beat beat = beats_.front();
    beats_.pop_front();
    return beat;
  }
  // Leaves no line in the record, unlike the loss text below; the expected records therefore show
  // no question about the reason.
  std::string endedBecause() override { return "it reached its time limit"; }
  std::string afterLoss() override {
    record_.add("after loss");
    return "the hold has ended: the power helper was stopped; lid sleep is back on";
  }
  // Recorded so that its absence counts as well: after the daemon has ended the hold or the
  // connection is lost, the expected records contain no leave.
  void leave() override { record_.add("leave"); }

 private:
  Record& record_;
  std::deque<Beat> beats_;
};

struct Outcome {
  Ending ending;
  std::vector<std::string> record;
  std::string out;
  std::string err;
};

// Runs one supervision to its end over fresh fakes, with no real time passing. An empty command
// selects the mode that just holds.
Outcome supervise(std::vector<std::string> command, std::vector<Scripted> script,
              std::vector<Beat> beats = {}, int startFailure = 0) {
  // Declared before the two fakes because they keep references to it.
  Record record;
  FakeSystem system(record, std::move(script), startFailure);
  FakeHold hold(record, std::move(beats));
  std::ostringstream out;
  std::ostringstream err;
  KeepSettings settings;
  settings.heartbeatInterval = kInterval;
  settings.command = std::move(command);
  Outcome run;
  run.ending = superviseKeep(settings, system, hold, out, err);
  run.record = record.lines;
  run.out = out.str();
  run.err = err.str();
  return run;
}

using Lines = std::vector<std::string>;
// Messages name the command by its first word, make, without its arguments.
const std::vector<std::string> kCommand = {"make", "-j8"};

TEST(KeepTest, ACommandRunsUnderTheHoldAndKeepEndsAsItDid) {
  const struct {
    const char* name;
    std::vector<Scripted> script;
    std::vector<Beat> beats;
    Ending ending;
    // Everything asked, in order, compared exactly: a late heartbeat or an extra signal fails the
    // row. Signals appear by number; 15 is SIGTERM, and 10 is SIGUSR1 on Linux for x86 and Arm.
    Lines record;
    std::string err;
  } cases[] = {
      {"exits 0 after two heartbeats",
       {exitsAt(12000, 0)}, {},
       {Ending::exited, 0},
       {"0 start", "5000 heartbeat", "10000 heartbeat", "12000 leave"}, ""},
      {"its exit status is keep's",
       {exitsAt(300, 3)}, {},
       {Ending::exited, 3},
       {"0 start", "300 leave"}, ""},
      {"status 255 too",
       {exitsAt(300, 255)}, {},
       {Ending::exited, 255},
       {"0 start", "300 leave"}, ""},
      {"killed by a signal: keep dies by it",
       {killedAt(6000, SIGINT)}, {},
       {Ending::killed, SIGINT},
       {"0 start", "5000 heartbeat", "6000 leave"}, ""},
      {"a signal a process sent is passed on; one from the terminal is not",
       {signalAt(1000, SIGTERM), signalAt(2000, SIGINT, false), signalAt(3000, SIGUSR1),
        killedAt(3500, SIGUSR1)}, {},
       {Ending::killed, SIGUSR1},
       {"0 start", "1000 signal 15", "3000 signal 10", "3500 leave"}, ""},
      {"the daemon ends the hold: the command goes on, without heartbeats",
       {exitsAt(30000, 0)}, {Beat::holding, Beat::ended},
       {Ending::exited, 0},
       {"0 start", "5000 heartbeat", "10000 heartbeat"},
       "orvale-power: the hold has ended: it reached its time limit; make goes on without it\n"},
      {"the connection drops: what is true is said, the command goes on",
       {closedAt(7000), exitsAt(30000, 2)}, {},
       {Ending::exited, 2},
       {"0 start", "5000 heartbeat", "7000 after loss"},
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on; "
       "make goes on without the hold\n"},
      {"a heartbeat fails: the same",
       {exitsAt(30000, 0)}, {Beat::lost},
       {Ending::exited, 0},
       {"0 start", "5000 heartbeat", "5000 after loss"},
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on; "
       "make goes on without the hold\n"},
      {"signals after the hold ended still reach the command",
       {signalAt(12000, SIGHUP), exitsAt(13000, 1)}, {Beat::ended},
       {Ending::exited, 1},
       {"0 start", "5000 heartbeat", "12000 signal 1"},
       "orvale-power: the hold has ended: it reached its time limit; make goes on without it\n"},
      {"a command whose status was lost",
       {{400, KeepEvent::ended({Ending::exited, kFailure}, "its exit status could not be read")}}, {},
       {Ending::exited, kFailure},
       {"0 start", "400 leave"},
       "orvale-power: make: its exit status could not be read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = supervise(kCommand, c.script, c.beats);
    EXPECT_EQ(run.ending, c.ending);
    EXPECT_EQ(run.record, c.record);
    EXPECT_EQ(run.err, c.err);
    // Standard output belongs to the command, so keep's own messages must go to the error stream
    // in this mode.
    EXPECT_EQ(run.out, "") << "the command's output is its own";
  }
}

TEST(KeepTest, EachCommonSignalThatKillsTheCommandKillsKeep) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGSEGV, SIGPIPE, SIGALRM, SIGTERM,
                     SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(signal);
    const Outcome run = supervise(kCommand, {killedAt(100, signal)});
    // The brackets around the braces are needed, since the macro would otherwise take the comma
    // inside them for an argument separator.
    EXPECT_EQ(run.ending, (Ending{Ending::killed, signal}));
    EXPECT_EQ(run.record, (Lines{"0 start", "100 leave"}));
  }
}

TEST(KeepTest, ACommandThatCannotStartLeavesTheHold) {
  const struct {
    // ENOENT means that the program was not found. The other two mean that it was found but could
    // not be run, which has its own exit status.
    int failure;
    int status;
  } cases[] = {{ENOENT, kCommandNotFound}, {EACCES, kCommandNotRunnable}, {ENOEXEC, kCommandNotRunnable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // The script is empty, so supervision that went on to wait after the failed start would get
    // the fake's timeouts and leave extra lines in the record.
    const Outcome run = supervise(kCommand, {}, {}, c.failure);
    EXPECT_EQ(run.ending, (Ending{Ending::exited, c.status}));
    // The hold was taken before the start was tried, so it has to be left although nothing ran.
    EXPECT_EQ(run.record, (Lines{"0 start failed", "0 leave"}));
    EXPECT_EQ(run.err, "orvale-power: make: " + std::system_category().message(c.failure) + "\n");
  }
}

// Signals three times a second for 16 s: the heartbeats still go out every
// 5 s, and every signal reaches the command.
TEST(KeepTest, HeartbeatsGoOutOnTimeHoweverOftenSignalsArrive) {
  std::vector<Scripted> script;
  Lines expected = {"0 start"};
  // The signals come at 300, 600 and so on up to 15900, much closer together than the heartbeats.
  // If each signal started the interval anew, no heartbeat would go out at all.
  for (long at = 300; at < 16000; at += 300) {
    script.push_back(signalAt(at, SIGUSR1));
    // A heartbeat due between two signals goes out on time; one due with a
    // signal goes out right after it.
    for (long beat : {5000L, 10000L, 15000L}) {
      // 5000 falls between the signals at 4800 and 5100, and 10000 between 9900 and 10200, so
      // their heartbeats stand before the later signal.
      if (beat > at - 300 && beat < at) expected.push_back(std::to_string(beat) + " heartbeat");
    }
    expected.push_back(std::to_string(at) + " signal " + std::to_string(SIGUSR1));
    // True at 15000 alone, the one time below 16000 that is a multiple of both 300 and 5000. The
    // fake lets the event win the tie, so the signal's line comes first.
    if (at % 5000 == 0) expected.push_back(std::to_string(at) + " heartbeat");
  }
  script.push_back(exitsAt(16000, 0));
  expected.push_back("16000 leave");
  const Outcome run = supervise(kCommand, script);
  EXPECT_EQ(run.record, expected);
  EXPECT_EQ(run.ending, (Ending{Ending::exited, 0}));
}

// keep REASON FLOOR MAX-SECONDS: holds until a signal, the hold's end or
// the connection's loss.
TEST(KeepTest, WithoutACommandItHoldsUntilTold) {
  const struct {
    const char* name;
    std::vector<Scripted> script;
    std::vector<Beat> beats;
    // A signal is the normal way to stop and gives success, wherever it came from. An end decided
    // by the daemon and a lost connection have different statuses, so a calling script can tell
    // them apart.
    Ending ending;
    // There is no start line in this mode, and a signal is answered by leaving, not by passing it
    // on.
    Lines record;
    // The holding line is printed in all these cases, the stopped line after a signal alone; the
    // other endings are explained on the error stream.
    std::string out;
    std::string err;
  } cases[] = {
      {"a signal: leaves, status 0",
       {signalAt(7000, SIGINT, false)}, {},
       {Ending::exited, kSuccess},
       {"5000 heartbeat", "7000 leave"},
       "holding: lid sleep is off until this command ends (Ctrl-C)\n"
       "stopped: the hold ends unless another client keeps it\n",
       ""},
      {"SIGTERM from a process: the same",
       {signalAt(100, SIGTERM)}, {},
       {Ending::exited, kSuccess},
       {"100 leave"},
       "holding: lid sleep is off until this command ends (Ctrl-C)\n"
       "stopped: the hold ends unless another client keeps it\n",
       ""},
      {"the daemon ends the hold: status 4",
       {}, {Beat::holding, Beat::ended},
       {Ending::exited, kHoldEnded},
       {"5000 heartbeat", "10000 heartbeat"},
       "holding: lid sleep is off until this command ends (Ctrl-C)\n",
       "orvale-power: the hold has ended: it reached its time limit\n"},
      {"the connection drops: status 1",
       {closedAt(2000)}, {},
       {Ending::exited, kFailure},
       {"2000 after loss"},
       "holding: lid sleep is off until this command ends (Ctrl-C)\n",
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on\n"},
      {"a heartbeat fails: status 1",
       {}, {Beat::lost},
       {Ending::exited, kFailure},
       {"5000 heartbeat", "5000 after loss"},
       "holding: lid sleep is off until this command ends (Ctrl-C)\n",
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = supervise({}, c.script, c.beats);
    EXPECT_EQ(run.ending, c.ending);
    EXPECT_EQ(run.record, c.record);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace orvale::cli
