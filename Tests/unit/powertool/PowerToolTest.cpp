/*
 * Tests how lid sleep is read, held off and reported through systemd-logind, with a fake in place
 * of the real service. Settings parsed from logind's configuration files and the list of inhibitor
 * locks are combined into one state, which is printed as a listing that the tests read back by
 * key. LogindLidSleep is the daemon's side: it takes and drops the lock and logs its failures.
 * runPowerTool is the command-line side, which reads the same state and may ask for sleep but
 * refuses to change the hold. Both talk to the fake, whose recorded calls show what was asked and,
 * just as often, that nothing was.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "../sysfs/FixtureTree.h"
#include "LidSleep.h"
#include "Logind.h"
#include "LogindConfig.h"
#include "PowerTool.h"
#include "RecordingLog.h"

namespace orvale::powertool {
namespace {

using test::FixtureTree;

// The fake lists the locks it grants under this pid, and the adapter is told that it is its own.
// This match is what separates its locks from those of other programs.
constexpr std::uint32_t kOwnPid = 4242;

// A logind that records what it is asked. A lock it grants is a pipe: the
// caller gets the write end, and the lock is listed, as logind lists it,
// until every copy of that end is closed. `listClosedLocks` plays a logind
// that has not noticed the close yet.
class FakeLogind final : public Logind {
 public:
  // The fake owns the read ends only. The write ends belong to whoever was granted the lock, and
  // closing one of them is how a lock is released.
  ~FakeLogind() override {
    for (const auto& lock : granted_) ::close(lock.readEnd);
  }
  std::optional<LidSwitchSettings> lidSwitchSettings(std::string& error) override {
    calls.push_back("settings");
    if (!running) error = "no system bus";
    if (!running) return std::nullopt;
    return settings;
  }
  std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) override {
    calls.push_back("list");
    if (!inhibitorsError.empty()) {
      error = inhibitorsError;
      return std::nullopt;
    }
    // Other programs' locks come first, then those granted here that are still open. With
    // listClosedLocks set, released ones stay listed as well.
    std::vector<Inhibitor> all = locks;
    for (const auto& lock : granted_) {
      if (listClosedLocks || isOpen(lock.readEnd)) all.push_back(lock.inhibitor);
    }
    return all;
  }
  UniqueFd inhibit(const Inhibitor& lock, std::string& error) override {
    // Recorded before the outcome is decided, so a refused request appears in the calls too. The
    // fields are joined by bars in the order what, who, why, mode.
    calls.push_back("inhibit " + lock.what + "|" + lock.who + "|" + lock.why + "|" + lock.mode);
    if (!running || !inhibitError.empty()) {
      // A logind that is not running takes precedence over a scripted refusal, so a test can set
      // both and still get the bus error.
      error = running ? inhibitError : "no system bus";
      return UniqueFd();
    }
    int ends[2];
    // Close-on-exec keeps the write end out of programs started later; an inherited copy would
    // hold the lock open after its owner had closed it.
    if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
    Inhibitor listed = lock;
    // The request does not say who is asking. The real service takes that from the caller, so the
    // fake fills in root and the adapter's pid.
    listed.uid = 0;
    listed.pid = kOwnPid;
    granted_.push_back({listed, ends[0]});
    // The returned descriptor is the one write end, so the lock lasts as long as the caller keeps
    // this object.
    return UniqueFd(ends[1]);
  }
  bool suspend(std::uint64_t flags, std::string& error) override {
    // Noted before the answer is chosen: a refused suspend still counts as asked, which the
    // sleepnow tests rely on.
    calls.push_back("suspend " + std::to_string(flags));
    if (suspendError.empty()) return true;
    error = suspendError;
    return false;
  }
  // How many granted locks are still held open by their holder.
  int openLocks() const {
    int open = 0;
    for (const auto& lock : granted_) open += isOpen(lock.readEnd) ? 1 : 0;
    return open;
  }

  bool running = true;
  LidSwitchSettings settings;
  std::vector<Inhibitor> locks;  // other programs'
  // Every request in order, as text. Tests clear it between steps to see what one step alone
  // asked.
  std::vector<std::string> calls;
  std::string inhibitorsError;
  std::string inhibitError;
  std::string suspendError;
  // Separates what the adapter knows from what logind reports: the list then still shows a lock
  // whose descriptor is already closed.
  bool listClosedLocks = false;

 private:
  struct Granted {
    Inhibitor inhibitor;
    int readEnd;
  };
  // Nothing is ever written to the pipe, so poll returns 0 at once while a write end is open.
  // After the last one is closed, poll reports a hang-up, which it does even when not asked for
  // it, and returns 1.
  static bool isOpen(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // a closed write end reads as hang-up
  }
  std::vector<Granted> granted_;
};

// The value of the first line whose first field is `key`.
std::string field(const std::string& listing, const std::string& key) {
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    // The last line may lack a line feed. The search then gives npos, substr takes the rest, and
    // setting the position to the size ends the loop.
    at = end == std::string::npos ? listing.size() : end + 1;
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const auto keyEnd = line.find_first_of(" \t", start);
    // The entire first field is compared, so HandleLidSwitch does not match the line of
    // HandleLidSwitchDocked. A line with a key but nothing after it is passed over.
    if (keyEnd == std::string::npos || line.substr(start, keyEnd - start) != key) continue;
    return line.substr(line.find_first_not_of(" \t", keyEnd));
  }
  // A word instead of an empty string, so a test can assert that a line is absent.
  return "missing";
}

// The lock's end time in UTC while it lives.
class UtcTimeZone {
 public:
  UtcTimeZone() {
    const char* zone = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe): one thread
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // that follows.
    if (zone) saved_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcTimeZone() {
    // A zone that was not set before is unset again, which is not the same as setting it to an
    // empty text.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would put the old zone back a second time, possibly while the original still needs UTC.
  UtcTimeZone(const UtcTimeZone&) = delete;
  UtcTimeZone& operator=(const UtcTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The order is HandleLidSwitch, then external power, then docked.
const LidSwitchSettings kIgnored{"ignore", "ignore", "ignore"};
// The order is what, who, why, mode, uid, pid. Four strings and two numbers in a row are easy to
// mix up.
const Inhibitor kPowerDevil{"handle-lid-switch", "PowerDevil", "KDE handles the lid", "block", 1000, 812};
const Inhibitor kBackup{"sleep", "Backup", "copying", "block", 1000, 900};

TEST(LogindConfigTest, AssignmentsOfOneFile) {
  const struct {
    const char* name;
    const char* text;
    // Defaults are suspend, empty and ignore. Rows where an assignment must be passed over expect
    // these back, or the last valid value when one came before.
    LidSwitchSettings expected;
  } cases[] = {
      {"empty file keeps defaults", "", {"suspend", "", "ignore"}},
      {"commented defaults", "[Login]\n#HandleLidSwitch=ignore\n;HandleLidSwitch=lock\n", {"suspend", "", "ignore"}},
      {"all three", "[Login]\nHandleLidSwitch=lock\nHandleLidSwitchExternalPower=ignore\nHandleLidSwitchDocked=poweroff\n",
       {"lock", "ignore", "poweroff"}},
      {"white space around key and value", "[Login]\n  HandleLidSwitch =  ignore \r\n", {"ignore", "", "ignore"}},
      {"later assignment wins", "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitch=hibernate\n",
       {"hibernate", "", "ignore"}},
      {"unknown value keeps the earlier one", "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitch=nap\n",
       {"ignore", "", "ignore"}},
      {"empty value keeps the earlier one", "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitch=\n",
       {"ignore", "", "ignore"}},
      {"case matters", "[Login]\nhandlelidswitch=ignore\nHandleLidSwitch=Ignore\n", {"suspend", "", "ignore"}},
      {"outside [Login]", "HandleLidSwitch=ignore\n[Other]\nHandleLidSwitch=lock\n", {"suspend", "", "ignore"}},
      {"back in [Login]", "[Other]\n[Login]\nHandleLidSwitch=lock\n", {"lock", "", "ignore"}},
      {"continued line", "[Login]\nHandleLidSwitch=\\\nignore\n", {"ignore", "", "ignore"}},
      {"no final line feed", "[Login]\nHandleLidSwitchDocked=suspend", {"suspend", "", "suspend"}},
      {"longer key is another key", "[Login]\nHandleLidSwitchX=ignore\n", {"suspend", "", "ignore"}},
  };
  for (const auto& c : cases) {
    // Fresh for each row, as applyLogindConf changes the settings it is given and leaves
    // unassigned keys alone. That is also what lets several files be applied one after another.
    LidSwitchSettings settings;
    applyLogindConf(c.text, settings);
    EXPECT_EQ(settings, c.expected) << c.name;
  }
}

// One action other than ignore is enough to make the answer no, because the lid may be closed on
// battery, on external power or in a dock.
TEST(LogindConfigTest, SleepIsDisabledOnlyWhenEveryLidActionIsIgnore) {
  const struct {
    LidSwitchSettings settings;
    bool disabled;
  } cases[] = {
      {{"suspend", "", "ignore"}, false},
      {{"ignore", "", "ignore"}, true},   // external power follows HandleLidSwitch
      {{"ignore", "ignore", "ignore"}, true},
      {{"ignore", "suspend", "ignore"}, false},
      {{"ignore", "", "suspend"}, false},
      {{"lock", "ignore", "ignore"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lidSleepDisabled(c.settings), c.disabled)
        << c.settings.handleLidSwitch << "/" << c.settings.externalPower << "/" << c.settings.docked;
  }
}

TEST(LogindConfigTest, DropInOrderAndMasking) {
  // Names and directories are what is tested here; the contents do not matter. The same
  // 30-admin.conf exists in two directories on purpose.
  FixtureTree tree({{"etc/systemd/logind.conf", "[Login]\n"},
                    {"usr/lib/systemd/logind.conf.d/10-vendor.conf", ""},
                    {"run/systemd/logind.conf.d/20-runtime.conf", ""},
                    {"etc/systemd/logind.conf.d/30-admin.conf", ""},
                    {"usr/lib/systemd/logind.conf.d/30-admin.conf", ""},
                    {"etc/systemd/logind.conf.d/40-not-a-dropin.conf.bak", ""},
                    {"etc/systemd/logind.conf.d/.50-hidden.conf", ""}});
  const std::string r = tree.root();
  // The main file comes first, then the drop-ins sorted by file name and not by directory: 10 from
  // usr/lib, 20 from run, 30 from etc. Of the two files named 30-admin.conf the one in etc
  // replaces the other. The hidden file and the one ending in .bak are left out. Order matters
  // because a later assignment wins.
  EXPECT_EQ(logindConfigFiles(r),
            (std::vector<std::string>{r + "/etc/systemd/logind.conf",
                                      r + "/usr/lib/systemd/logind.conf.d/10-vendor.conf",
                                      r + "/run/systemd/logind.conf.d/20-runtime.conf",
                                      r + "/etc/systemd/logind.conf.d/30-admin.conf"}));
}

TEST(InhibitorTest, BlocksOnlyItsKindsInBlockMode) {
  const struct {
    // A list of kinds separated by colons. Whole items are compared: xhandle-lid-switch:sleepy
    // contains both names as parts but blocks neither kind.
    const char* what;
    // A delay lock merely postpones sleep for a while, so it does not count as blocking for either
    // kind.
    const char* mode;
    bool lid;
    bool sleep;
  } cases[] = {
      {"handle-lid-switch", "block", true, false},
      {"sleep:handle-lid-switch", "block", true, true},
      {"handle-lid-switch:idle", "block", true, false},
      {"sleep", "block", false, true},
      {"shutdown:sleep", "block", false, true},
      {"sleep:handle-lid-switch", "delay", false, false},
      {"handle-lid-switch-x", "block", false, false},
      {"xhandle-lid-switch:sleepy", "block", false, false},
      {"", "block", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.mode);
    const Inhibitor lock{c.what, "who", "why", c.mode, 1000, 42};
    EXPECT_EQ(blocks(lock, "handle-lid-switch"), c.lid);
    EXPECT_EQ(blocks(lock, "sleep"), c.sleep);
  }
}

TEST(LidSleepTest, ListingOfEachState) {
  const struct {
    const char* name;
    LidSwitchSettings settings;
    std::vector<Inhibitor> locks;
    // Ignoring the lid in logind's settings gives 1 only while logind is the one handling the lid.
    // With PowerDevil's block lock it becomes 0, since what that program does on closing the lid
    // is not known from the settings.
    const char* disabled;
    // The last row carries the helper's own name but pid 77. A name is not enough: without the
    // matching pid, 4242, it is listed like any other program's lock.
    const char* lidLine;  // the first LidSwitchHandledBy
  } cases[] = {
      {"logind's defaults", {}, {}, "0", "systemd-logind"},
      {"an administrator's ignore in all three", kIgnored, {}, "1", "systemd-logind"},
      {"ignore on battery only", {"ignore", "suspend", "ignore"}, {}, "0", "systemd-logind"},
      {"ignore, but a desktop handles the lid", kIgnored, {kPowerDevil}, "0",
       "PowerDevil (uid 1000, pid 812): KDE handles the lid"},
      {"ignore, and a delay lock only", kIgnored,
       {{"handle-lid-switch", "x", "y", "delay", 1, 2}}, "1", "systemd-logind"},
      {"another root program's look-alike lock is another program's", {},
       {{"sleep:handle-lid-switch", "Orvale power helper", "forged", "block", 0, 77}}, "0",
       "Orvale power helper (uid 0, pid 77): forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogind logind;
    logind.settings = c.settings;
    logind.locks = c.locks;
    const std::string listing = lidSleepListing(readLidSleep(logind, kOwnPid, false));
    EXPECT_EQ(field(listing, "SleepDisabled"), c.disabled) << listing;
    EXPECT_EQ(field(listing, "HeldByPowerHelper"), "0") << listing;
    EXPECT_EQ(field(listing, "LidSwitchHandledBy"), c.lidLine) << listing;
  }
}

TEST(LidSleepTest, OtherProgramsAreNamedEscaped) {
  FakeLogind logind;
  // The reason contains a line feed followed by a listing key. Printed raw it would start a line
  // of its own that reads as a second SleepDisabled; escaped, it stays inside its value. The first
  // lock covers two kinds and appears under both, while the idle lock appears under neither.
  logind.locks = {{"sleep:handle-lid-switch", "gsd\x1b[2J-power", "monitor\nSleepDisabled 1", "block", 120, 1503},
                  {"sleep", "Back\xE2\x80\xAEup", "copy\xC2\x9B", "block", 1000, 900},
                  {"idle", "screen", "film", "block", 1000, 901}};
  EXPECT_EQ(lidSleepListing(readLidSleep(logind, kOwnPid, false)),
            "Lid sleep (systemd-logind):\n"
            " SleepDisabled\t\t0\n"
            " HeldByPowerHelper\t0\n"
            " HandleLidSwitch\t\tsuspend\n"
            " HandleLidSwitchExternalPower\t(as HandleLidSwitch)\n"
            " HandleLidSwitchDocked\tignore\n"
            " LidSwitchHandledBy\tgsd\\u{1B}[2J-power (uid 120, pid 1503): monitor\\u{0A}SleepDisabled 1\n"
            " SleepBlockedBy\tgsd\\u{1B}[2J-power (uid 120, pid 1503): monitor\\u{0A}SleepDisabled 1\n"
            " SleepBlockedBy\tBack\\u{202E}up (uid 1000, pid 900): copy\\u{9B}\n");
}

TEST(LidSleepTest, WhatCannotBeReadPromisesNothing) {
  FakeLogind logind;
  // These settings alone would give SleepDisabled 1. Since a program on the lid switch cannot be
  // ruled out when the list fails, the answer must fall back to 0.
  logind.settings = kIgnored;
  logind.inhibitorsError = "couldn't list systemd-logind's inhibitors: Timeout";
  const std::string unknown = lidSleepListing(readLidSleep(logind, kOwnPid, false));
  EXPECT_EQ(field(unknown, "SleepDisabled"), "0") << unknown;
  EXPECT_EQ(field(unknown, "LidSwitchHandledBy"),
            "unknown (couldn't list systemd-logind's inhibitors: Timeout)");

  // The list error from above is still set, yet the text speaks of logind not running: the
  // settings come first, and without them the locks are not reported.
  logind.running = false;
  EXPECT_EQ(lidSleepListing(readLidSleep(logind, kOwnPid, false)),
            "Lid sleep: systemd-logind is not running (no system bus); nothing can hold lid sleep off\n"
            " SleepDisabled\t\t0\n"
            " HeldByPowerHelper\t0\n");
}

class LogindLidSleepTest : public ::testing::Test {
 protected:
  // The adapter under test, with the fake's pid as its own.
  std::string run(std::vector<std::string> arguments) { return tool_.run(arguments); }
  std::string listing() { return run({"-g"}); }

  // Declared before the adapter, which refers to it and to the log. Members are destroyed in
  // reverse order, so the adapter goes first and any lock it holds is closed while the fake still
  // exists.
  FakeLogind logind_;
  fakes::RecordingLog log_;
  LogindLidSleep tool_{logind_, log_, kOwnPid};
};

TEST_F(LogindLidSleepTest, TheLocksAreTheHold) {
  UtcTimeZone utc;
  // The description has to be given before the lock is taken, because it becomes the lock's reason
  // and a granted lock's text stays as it is. An end of 0 is the epoch, printed as 1970-01-01
  // 00:00.
  tool_.describeHold({.reason = "watching a film", .holder = Caller{.pid = 812, .uid = 1000}, .until = 0});
  // An empty text means success; failures come back as a message that starts with "pmset:".
  EXPECT_EQ(run({"-a", "disablesleep", "1"}), "");
  EXPECT_EQ(logind_.calls.back(), "inhibit sleep:handle-lid-switch|Orvale power helper|"
                                  "watching a film (uid 1000, pid 812, until 1970-01-01 00:00 UTC)|block");
  // One lock covers both sleep and the lid switch, so the two are gained and lost together.
  EXPECT_EQ(logind_.openLocks(), 1);
  const std::string held = listing();
  EXPECT_EQ(field(held, "SleepDisabled"), "1") << held;
  EXPECT_EQ(field(held, "HeldByPowerHelper"), "1") << held;
  // Its own locks are not another program's.
  EXPECT_EQ(field(held, "LidSwitchHandledBy"), "systemd-logind") << held;
  EXPECT_EQ(field(held, "SleepBlockedBy"), "missing") << held;

  // Taking it again takes nothing more.
  logind_.calls.clear();
  // The adapter knows that it holds the lock, so it asks logind neither for a second one nor for
  // the list.
  EXPECT_EQ(run({"-a", "disablesleep", "1"}), "");
  EXPECT_TRUE(logind_.calls.empty());

  EXPECT_EQ(run({"-a", "disablesleep", "0"}), "");
  EXPECT_EQ(logind_.openLocks(), 0);
  // Closed is off, even before logind has noticed.
  logind_.listClosedLocks = true;
  // The list still contains the lock under the adapter's pid. The adapter has to go by its own
  // closed descriptor, and must not take the stale entry for another program's lock either.
  const std::string released = listing();
  EXPECT_EQ(field(released, "SleepDisabled"), "0") << released;
  EXPECT_EQ(field(released, "HeldByPowerHelper"), "0") << released;
  EXPECT_EQ(field(released, "LidSwitchHandledBy"), "systemd-logind") << released;
}

TEST_F(LogindLidSleepTest, AnotherProgramOnTheLidSwitchDoesNotStopAHold) {
  logind_.locks = {kPowerDevil};
  EXPECT_EQ(run({"-a", "disablesleep", "1"}), "");
  const std::string held = listing();
  // Unlike an ignore setting, the helper's own lock gives 1 even with another program on the lid
  // switch, because it blocks sleep itself. That program is still named.
  EXPECT_EQ(field(held, "SleepDisabled"), "1") << held;
  EXPECT_EQ(field(held, "LidSwitchHandledBy"), "PowerDevil (uid 1000, pid 812): KDE handles the lid");
}

TEST_F(LogindLidSleepTest, AnAdministratorsSettingTellsItselfApart) {
  logind_.settings = kIgnored;
  EXPECT_EQ(run({"-a", "disablesleep", "1"}), "");
  EXPECT_EQ(run({"-a", "disablesleep", "0"}), "");
  const std::string after = listing();
  // The setting keeps lid sleep off after the release. Only HeldByPowerHelper falls back to 0, so
  // both values are needed to tell a hold from an administrator's choice.
  EXPECT_EQ(field(after, "SleepDisabled"), "1") << after;
  EXPECT_EQ(field(after, "HeldByPowerHelper"), "0") << after;
}

TEST_F(LogindLidSleepTest, ALockThatCannotBeTakenSaysWhy) {
  logind_.inhibitError = "Access denied";
  EXPECT_EQ(run({"-a", "disablesleep", "1"}), "pmset: couldn't take systemd-logind's lock: Access denied\n");
  EXPECT_EQ(field(listing(), "SleepDisabled"), "0");
  // The refusal is still scripted, but a logind that is not running is reported in its own words,
  // not as a lock that could not be taken.
  logind_.running = false;
  EXPECT_EQ(run({"-a", "disablesleep", "1"}),
            "pmset: systemd-logind is not running (no system bus): nothing can hold lid sleep off\n");
  EXPECT_EQ(logind_.openLocks(), 0);
}

TEST_F(LogindLidSleepTest, SleepNowRespectsOtherProgramsLocks) {
  const struct {
    const char* name;
    std::vector<Inhibitor> locks;
    std::string inhibitorsError;
    std::string suspendError;
    // Whether logind was asked to suspend, not whether the machine slept: in the row where logind
    // refuses, this is true and an error is logged.
    bool suspends;
    // All blocking programs are named, one line each. Being blocked is logged as information,
    // while a failed list or a refused suspend is an error.
    std::vector<std::string> log;
  } cases[] = {
      {"nobody blocks", {}, "", "", true, {}},
      {"its own lock is not in the way", {{"sleep:handle-lid-switch", "Orvale power helper", "x", "block", 0, kOwnPid}},
       "", "", true, {}},
      {"a lid-switch lock and a delay lock are not either",
       {kPowerDevil, {"sleep", "updater", "x", "delay", 0, 5}}, "", "", true, {}},
      {"a user's block lock on sleep", {kBackup}, "", "", false,
       {"info: Not sleeping: Backup (uid 1000, pid 900): copying blocks sleep"}},
      {"root's too, which logind would not count",
       {kBackup, {"shutdown:sleep", "apt", "upgrading", "block", 0, 31}}, "", "", false,
       {"info: Not sleeping: Backup (uid 1000, pid 900): copying blocks sleep",
        "info: Not sleeping: apt (uid 0, pid 31): upgrading blocks sleep"}},
      {"an unreadable list", {}, "couldn't list systemd-logind's inhibitors: Timeout", "", false,
       {"error: Couldn't suspend: couldn't list systemd-logind's inhibitors: Timeout"}},
      {"logind refuses", {}, "", "Operation denied due to active block inhibitor", true,
       {"error: Couldn't suspend: Operation denied due to active block inhibitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogind logind;
    fakes::RecordingLog log;
    LogindLidSleep tool(logind, log, kOwnPid);
    logind.locks = c.locks;
    logind.inhibitorsError = c.inhibitorsError;
    logind.suspendError = c.suspendError;
    // The result is empty in every row, even when nothing was suspended; here the log is the one
    // place where the reason appears.
    EXPECT_EQ(tool.run({"sleepnow"}), "");
    // Suspending has to be the last call. If the locks cannot be read, it must not be asked for,
    // since a blocking program could not be ruled out.
    const bool asked = !logind.calls.empty() && logind.calls.back() == "suspend 1";
    EXPECT_EQ(asked, c.suspends);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(LockReasonTest, SaysWhatTheHoldIsFor) {
  UtcTimeZone utc;
  // 20833 whole days of 86400 seconds and 28800 more, so 08:00 UTC on 2027-01-15.
  const double until = 1'800'000'000;
  const struct {
    const char* name;
    // Parts that are absent drop out along with their punctuation. Without a holder just the end
    // stands in brackets, and with an infinite end, which has no date, the brackets vanish too. An
    // empty reason becomes "a hold".
    HoldDescription hold;
    std::string expected;
  } cases[] = {
      {"reason, holder and end", {"watching a film", Caller{.pid = 812, .uid = 1000}, until},
       "watching a film (uid 1000, pid 812, until 2027-01-15 08:00 UTC)"},
      {"no holder", {"backup", std::nullopt, until}, "backup (until 2027-01-15 08:00 UTC)"},
      {"no reason", {"", Caller{.pid = 1, .uid = 0}, until},
       "a hold (uid 0, pid 1, until 2027-01-15 08:00 UTC)"},
      {"an end that cannot be told", {"x", std::nullopt, std::numeric_limits<double>::infinity()}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogindLidSleep::lockReason(c.hold), c.expected);
  }
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool once and collects its status and both outputs, which it fills through references.
// The version is an invented one that the version test looks for.
Outcome runTool(Logind& logind, std::vector<std::string> arguments) {
  PowerToolSetup setup;
  setup.version = "9.8.7";
  Outcome result;
  result.status = runPowerTool(arguments, setup, logind, result.out, result.err);
  return result;
}

// The tool reads what the daemon holds: any power helper lock is the helper's.
TEST(PowerToolTest, ListingShowsTheDaemonsLocks) {
  FakeLogind logind;
  // Here a helper lock with pid 77 counts, although the adapter above treats the same pid as a
  // stranger. The tool runs as another process than the daemon, so it cannot go by its own pid.
  logind.locks = {{"sleep:handle-lid-switch", "Orvale power helper", "film", "block", 0, 77}, kBackup};
  const Outcome r = runTool(logind, {"-g"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(field(r.out, "SleepDisabled"), "1") << r.out;
  EXPECT_EQ(field(r.out, "HeldByPowerHelper"), "1") << r.out;
  // The helper's lock blocks sleep as well and comes first in the list, yet the first line names
  // Backup: the helper's own lock is left out of the other programs.
  EXPECT_EQ(field(r.out, "SleepBlockedBy"), "Backup (uid 1000, pid 900): copying") << r.out;
}

TEST(PowerToolTest, SleepNowIsPolite) {
  FakeLogind logind;
  EXPECT_EQ(runTool(logind, {"sleepnow"}).status, 0);
  EXPECT_EQ(logind.calls.back(), "suspend 1");
  logind.locks = {kBackup};
  logind.calls.clear();
  const Outcome blocked = runTool(logind, {"sleepnow"});
  EXPECT_EQ(blocked.status, 1);
  // The same sentence the daemon's side logs, here on the error output after the tool's name.
  EXPECT_EQ(blocked.err, "pmset: Not sleeping: Backup (uid 1000, pid 900): copying blocks sleep\n");
  // The locks are read before anything else, and with one in the way the request to suspend is not
  // made. Status 1 stands for this, while wrong arguments give 2.
  EXPECT_EQ(logind.calls, std::vector<std::string>{"list"});
}

TEST(PowerToolTest, ItChangesNothing) {
  const std::vector<std::string> cases[] = {
      {"-a", "disablesleep", "1"},
      {"-a", "disablesleep", "0"},
  };
  for (const auto& arguments : cases) {
    FakeLogind logind;
    const Outcome r = runTool(logind, arguments);
    // The same arguments work in the adapter. The tool must refuse them, because a lock lasts only
    // while its holder keeps the descriptor open, and a short-lived command would lose it on exit.
    EXPECT_EQ(r.status, 2) << arguments[2];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("only by OrvalePowerHelper's own logind locks"), std::string::npos) << r.err;
    EXPECT_TRUE(logind.calls.empty());
  }
}

TEST(PowerToolTest, BadArgumentsAskNothing) {
  // Words are matched exactly, in case and number: -G, SLEEPNOW and an extra word after a known
  // command are all refused.
  const std::vector<std::string> cases[] = {
      {}, {"-g", "extra"}, {"-G"}, {"-a", "disablesleep"}, {"-a", "disablesleep", "1", "1"},
      {"-b", "disablesleep", "1"}, {"sleepnow", "now"}, {"SLEEPNOW"}, {"--help", "-g"},
      {"--version", "1"}, {"-version"},
  };
  for (const auto& arguments : cases) {
    FakeLogind logind;
    const Outcome r = runTool(logind, arguments);
    // Builds the arguments as the message shows them, each quoted after a space: -g and extra give
    // " '-g' 'extra'". With no arguments the message says none instead.
    std::string shown;
    for (const auto& a : arguments) shown += " '" + a + "'";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("unsupported arguments:" + (arguments.empty() ? std::string(" none") : shown)),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pmset -g | sleepnow"), std::string::npos) << r.err;
    // Wrong arguments are found before logind is contacted, so a mistyped command has no effect
    // and works the same without a bus.
    EXPECT_TRUE(logind.calls.empty()) << shown;
  }
}

TEST(PowerToolTest, HelpAndVersionAskNothing) {
  const struct {
    std::vector<std::string> arguments;
    // Fragments looked up separately in the output. The leading line feeds tie the options to the
    // start of their lines.
    std::vector<std::string> printed;
  } cases[] = {
      {{"--help"},
       {"usage: pmset -g | sleepnow\n", "\n  -g ", "\n  sleepnow ", "\n  --version ", "Exit status: 0 done;"}},
      {{"--version"}, {"pmset 9.8.7\n"}},
  };
  for (const auto& c : cases) {
    FakeLogind logind;
    const Outcome r = runTool(logind, c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments[0];
    EXPECT_EQ(r.err, "") << c.arguments[0];
    for (const auto& text : c.printed) EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // Help and version must also work on a machine where logind is not running, so they may not
    // ask it anything.
    EXPECT_TRUE(logind.calls.empty()) << c.arguments[0];
  }
}

}  // namespace
}  // namespace orvale::powertool
