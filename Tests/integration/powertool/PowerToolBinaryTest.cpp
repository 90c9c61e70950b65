// The built test flavour of the power tool, as an administrator runs it: it
// reads lid sleep as the power helper sees it and suspends politely; it
// changes nothing. Its bus is the one named by ORVALE_TEST_SYSTEM_BUS: none,
// or a private dbus-daemon with a stand-in logind on it, whose files live
// under ORVALE_POWER_TOOL_TEST_ROOT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Files.h"
#include "PrivateBus.h"
#include "Process.h"
#include "SilentSocket.h"
#include "TempDir.h"

namespace orvale::powertool {
namespace {

namespace fs = std::filesystem;
using test::writeFile;
using test::slurp;
using test::ProcessResult;
using test::runProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRoot = TEST_ROOT;
const std::string kLogindConf = kRoot + "/etc/systemd/logind.conf";
const std::string kInhibitors = kRoot + "/inhibitors";
const std::string kUsage = "usage: orvale-pmset-test -g | sleepnow\n";

class PowerToolBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kRoot);
    fs::create_directories(kRoot);
  }
  void TearDown() override { fs::remove_all(kRoot); }

  ProcessResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOOL_PATH);
    return runProcess(arguments, environment_);
  }

  std::vector<std::string> environment_;
};

TEST_F(PowerToolBinaryTest, WithoutLogindNothingCanHoldLidSleepOff) {
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output,
            "Lid sleep: systemd-logind is not running (no system bus); nothing can hold lid "
            "sleep off\n"
            " SleepDisabled\t\t0\n"
            " HeldByPowerHelper\t0\n");

  ProcessResult sleep = tool({"sleepnow"});
  EXPECT_EQ(sleep.status, 1);
  EXPECT_EQ(sleep.output, "orvale-pmset-test: Couldn't suspend: no system bus\n");
  EXPECT_TRUE(fs::is_empty(kRoot));
}

// A logind that takes every call and answers none in time cannot keep a
// run going call after call: the whole run has one deadline (one second in
// this flavour) and fails clearly.
TEST_F(PowerToolBinaryTest, TheWholeRunHasOneDeadline) {
  test::TempDir dir{"orvale-pt"};
  test::SilentSocket stalled(dir.path() + "/stalled");
  ASSERT_TRUE(stalled.listening());

  for (const std::string argument : {"sleepnow", "-g"}) {
    ProcessResult r = runProcess({DEADLINE_TOOL_PATH, argument},
                                 {"ORVALE_TEST_SYSTEM_BUS=" + stalled.address()});
    EXPECT_EQ(r.status, 1) << argument;
    EXPECT_NE(r.output.find("orvale-pmset-test-deadline: gave up after 1 s: logind did not "
                            "finish in time\n"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(PowerToolBinaryTest, BadArguments) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"disablesleep", "1"}, {"-g", "-g"}, {"-g", "sleepnow"}, {"sleep"}}) {
    ProcessResult r = tool(arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, HasSubstr("orvale-pmset-test: unsupported arguments:"));
    EXPECT_THAT(r.output, HasSubstr(kUsage));
  }
  EXPECT_TRUE(fs::is_empty(kRoot));
}

// A private dbus-daemon with the stand-in logind on it.
class PowerToolOverDBusTest : public PowerToolBinaryTest {
 protected:
  void SetUp() override {
    PowerToolBinaryTest::SetUp();
    ASSERT_TRUE(bus_.start(DBUS_DAEMON, dir_.path()));
    const std::string address = bus_.address();
    ASSERT_TRUE(logind_.start({FAKE_LOGIND, address, kRoot, calls_}, "ready"));
    environment_ = {"ORVALE_TEST_SYSTEM_BUS=" + address};
  }

  void TearDown() override {
    logind_.stop();
    bus_.stop();
    PowerToolBinaryTest::TearDown();
  }

  std::string calls() {
    std::string recorded = slurp(calls_);
    fs::remove(calls_);
    return recorded;
  }

  test::TempDir dir_{"orvale-pt"};
  std::string calls_ = dir_.path() + "/calls";
  test::PrivateBus bus_;
  test::RunningProcess logind_;
};

TEST_F(PowerToolOverDBusTest, ListsWhatLogindUses) {
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output,
            "Lid sleep (systemd-logind):\n"
            " SleepDisabled\t\t0\n"
            " HeldByPowerHelper\t0\n"
            " HandleLidSwitch\t\tsuspend\n"
            " HandleLidSwitchExternalPower\t(as HandleLidSwitch)\n"
            " HandleLidSwitchDocked\tignore\n"
            " LidSwitchHandledBy\tsystemd-logind\n");
  EXPECT_EQ(calls(), "ListInhibitors\n");
}

// Other programs' locks: one line each for those that handle the lid or
// block sleep, in logind's order, their text escaped whatever it holds; the
// power helper's lock is a flag, and only root's counts as the helper's.
TEST_F(PowerToolOverDBusTest, NamesOtherProgramsLocksEscaped) {
  writeFile(kLogindConf, "[Login]\nHandleLidSwitchExternalPower=lock\nHandleLidSwitchDocked=suspend\n");
  writeFile(kInhibitors,
            "sleep:handle-lid-switch\tOrvale power helper\tFilm (uid 1000, pid 5, until "
            "2026-12-18 01:30 UTC)\tblock\t0\t600\n"
            "handle-lid-switch\tlaptop-mode\tlate\tdelay\t0\t9\n"
            "idle\tgnome-shell\tidle\tblock\t1000\t77\n"
            "handle-power-key:handle-lid-switch\tPowerDevil\tKDE handles\x1b[2Jthe lid\tblock\t1000\t812\n"
            "sleep\tBackup\u202e\u200b\tcopying\xc2\x9b" "1m\tblock\t1000\t43\n"
            "sleep:handle-lid-switch\tOrvale power helper\tnot really\tblock\t1000\t66\n");
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output,
            "Lid sleep (systemd-logind):\n"
            " SleepDisabled\t\t1\n"
            " HeldByPowerHelper\t1\n"
            " HandleLidSwitch\t\tsuspend\n"
            " HandleLidSwitchExternalPower\tlock\n"
            " HandleLidSwitchDocked\tsuspend\n"
            " LidSwitchHandledBy\tPowerDevil (uid 1000, pid 812): KDE handles\\u{1B}[2Jthe lid\n"
            " LidSwitchHandledBy\tOrvale power helper (uid 1000, pid 66): not really\n"
            " SleepBlockedBy\tBackup\\u{202E}\\u{200B} (uid 1000, pid 43): copying\\u{9B}1m\n"
            " SleepBlockedBy\tOrvale power helper (uid 1000, pid 66): not really\n");
}

// What "lid sleep is off" means: the helper's own locks, or logind's three
// settings all "ignore" with no other program handling the lid.
TEST_F(PowerToolOverDBusTest, SleepDisabledAndHeldByPowerHelper) {
  static const std::string kAllIgnore = "[Login]\nHandleLidSwitch=ignore\n";
  static const std::string kHelper =
      "sleep:handle-lid-switch\tOrvale power helper\tFilm\tblock\t0\t600\n";
  static const std::string kDesktop =
      "handle-lid-switch\tPowerDevil\tKDE handles the lid\tblock\t1000\t812\n";
  static const struct {
    const char* name;
    std::string conf;
    std::string inhibitors;
    const char* flags;  // SleepDisabled, HeldByPowerHelper
  } cases[] = {
      {"defaults", "", "", "0 0"},
      {"administrator ignores the lid", kAllIgnore, "", "1 0"},
      {"ignored on battery only", "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=suspend\n",
       "", "0 0"},
      {"ignored, but a desktop handles the lid", kAllIgnore, kDesktop, "0 0"},
      {"ignored, a delay lock on the lid", kAllIgnore,
       "handle-lid-switch\tlaptop-mode\tlate\tdelay\t0\t9\n", "1 0"},
      {"the helper's lock", "", kHelper, "1 1"},
      {"the helper's lock beside a desktop's", "", kHelper + kDesktop, "1 1"},
      {"a user's lock under the helper's name", "",
       "sleep:handle-lid-switch\tOrvale power helper\tFilm\tblock\t1000\t600\n", "0 0"},
      {"root's lock under the helper's name on sleep alone", "",
       "sleep\tOrvale power helper\tFilm\tblock\t0\t600\n", "0 0"},
      {"root's delay lock under the helper's name", "",
       "sleep\tOrvale power helper\tFilm\tdelay\t0\t600\n", "0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kRoot);
    if (!c.conf.empty()) writeFile(kLogindConf, c.conf);
    if (!c.inhibitors.empty()) writeFile(kInhibitors, c.inhibitors);
    ProcessResult listing = tool({"-g"});
    EXPECT_EQ(listing.status, 0);
    const std::string flags = c.flags;
    EXPECT_THAT(listing.output, HasSubstr(std::string("\n SleepDisabled\t\t") + flags[0] +
                                          "\n HeldByPowerHelper\t" + flags[2] + "\n"))
        << listing.output;
  }
}

// sleepnow suspends through logind, which checks other users' locks; the
// tool itself checks every block lock on sleep (root's too, the power
// helper's included: a hold keeps the machine awake).
TEST_F(PowerToolOverDBusTest, SleepNowIsPolite) {
  static const struct {
    const char* name;
    const char* inhibitors;
    bool refused;
    int status;
    const char* calls;
    const char* output;
  } cases[] = {
      {"nothing blocks sleep",
       "sleep\tNetworkManager\tturning off networks\tdelay\t0\t700\n"
       "handle-lid-switch\tPowerDevil\tKDE handles the lid\tblock\t1000\t812\n",
       false, 0, "ListInhibitors\nSuspendWithFlags 1\n", ""},
      {"a user's block lock", "sleep\tBackup\tcopying\tblock\t1000\t43\n", false, 1,
       "ListInhibitors\n", "orvale-pmset-test: Not sleeping: Backup (uid 1000, pid 43): copying blocks sleep\n"},
      {"the power helper's hold",
       "sleep:handle-lid-switch\tOrvale power helper\tFilm\tblock\t0\t600\n", false, 1,
       "ListInhibitors\n",
       "orvale-pmset-test: Not sleeping: Orvale power helper (uid 0, pid 600): Film blocks sleep\n"},
      {"two blockers, escaped",
       "shutdown:sleep\tupdater\x1b]0;owned\x07\tinstalling\tblock\t0\t51\n"
       "sleep\tBackup\tcopying\tblock\t1000\t43\n",
       false, 1, "ListInhibitors\n",
       "orvale-pmset-test: Not sleeping: updater\\u{1B}]0;owned\\u{07} (uid 0, pid 51): installing "
       "blocks sleep\n"
       "orvale-pmset-test: Not sleeping: Backup (uid 1000, pid 43): copying blocks sleep\n"},
      {"logind refuses", "", true, 1, "ListInhibitors\nSuspendWithFlags 1\n",
       "orvale-pmset-test: Couldn't suspend: Interactive authentication required.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kRoot);
    writeFile(kInhibitors, c.inhibitors);
    if (c.refused) writeFile(kRoot + "/suspend-refused", "");
    calls();
    ProcessResult sleep = tool({"sleepnow"});
    EXPECT_EQ(sleep.status, c.status);
    EXPECT_EQ(sleep.output, c.output);
    EXPECT_EQ(calls(), c.calls);
  }
}

// Only the power helper holds lid sleep off: the tool says so and asks
// logind for nothing.
TEST_F(PowerToolOverDBusTest, ChangesAreNotItsToMake) {
  for (const char* value : {"1", "0"}) {
    ProcessResult r = tool({"-a", "disablesleep", value});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output,
              "orvale-pmset-test: lid sleep is turned off only by OrvalePowerHelper's own logind "
              "locks, for as long as a client holds it (orvale-power keep)\n" +
                  kUsage);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(fs::is_empty(kRoot));
}

// logind gone from the bus: nothing can hold lid sleep off, and nothing
// suspends.
TEST_F(PowerToolOverDBusTest, LogindNotOnTheBus) {
  logind_.stop();
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_THAT(listing.output, StartsWith("Lid sleep: systemd-logind is not running ("));
  EXPECT_THAT(listing.output, HasSubstr("); nothing can hold lid sleep off\n"
                                        " SleepDisabled\t\t0\n"
                                        " HeldByPowerHelper\t0\n"));
  ProcessResult sleep = tool({"sleepnow"});
  EXPECT_EQ(sleep.status, 1);
  EXPECT_THAT(sleep.output, StartsWith("orvale-pmset-test: Couldn't suspend: "));
}

}  // namespace
}  // namespace orvale::powertool
