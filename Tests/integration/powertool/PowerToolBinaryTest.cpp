// The built test flavour of the power tool, run as the daemon runs it. Its
// root is compiled into it (ORVALE_POWER_TOOL_TEST_ROOT); its bus is the one
// named by ORVALE_TEST_SYSTEM_BUS: none, or a private dbus-daemon with a
// stand-in logind and systemd on it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "DropIn.h"
#include "PrivateBus.h"
#include "Process.h"
#include "SilentSocket.h"
#include "TempDir.h"

namespace orvale::powertool {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::runProcess;

const std::string kRoot = TEST_ROOT;
const std::string kDropInPath = kRoot + kDropInDirectory + "/" + kDropInName;
const std::string kAdminDropIn = kRoot + "/etc/systemd/logind.conf.d/zz-admin.conf";

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

TEST_F(PowerToolBinaryTest, FourArgumentListsWithoutLogind) {
  ProcessResult before = tool({"-g"});
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.output.find("\n SleepDisabled\t\t0\n"), std::string::npos) << before.output;

  ProcessResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_EQ(on.output, "");
  EXPECT_EQ(slurp(kDropInPath), std::string(kDropInText) + kMadeDirectoryLine);
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t1\n"), std::string::npos);

  ProcessResult off = tool({"-a", "disablesleep", "0"});
  EXPECT_EQ(off.status, 0) << off.output;
  EXPECT_FALSE(fs::exists(kDropInPath));
  // The directory was made for the drop-in, and goes with it.
  EXPECT_FALSE(fs::exists(kRoot + kDropInDirectory));
  EXPECT_TRUE(fs::is_directory(kRoot + "/run/systemd"));
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t0\n"), std::string::npos);

  ProcessResult sleep = tool({"sleepnow"});
  EXPECT_EQ(sleep.status, 1);
  EXPECT_EQ(sleep.output, "orvale-pmset-test: couldn't ask systemd-logind to suspend: no system bus\n");
}

TEST_F(PowerToolBinaryTest, UsersOwnSettingReadsAsDisabled) {
  writeFile(kRoot + "/etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n");
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.output.find("\n SleepDisabled\t\t1\n"), std::string::npos) << listing.output;
}

// An administrator's drop-in that sorts after ours wins: the change cannot
// take, so the tool takes its own drop-in away again and fails.
TEST_F(PowerToolBinaryTest, AdministratorsLaterDropInLeavesNothingBehind) {
  writeFile(kAdminDropIn, "[Login]\nHandleLidSwitch=suspend\n");
  ProcessResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.output,
            "orvale-pmset-test: lid sleep stays on: a logind setting that sorts after ours overrides "
            "it (HandleLidSwitch=suspend, HandleLidSwitchExternalPower=ignore, "
            "HandleLidSwitchDocked=ignore); removed our drop-in\n");
  EXPECT_FALSE(fs::exists(kDropInPath));
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t0\n"), std::string::npos);
}

// Whether `pid` runs: there, and not a zombie left for a reaper.
bool running(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// A tool that outlived the daemon that ran it could turn lid sleep off behind
// the next daemon's recovery: it dies with the process that ran it.
TEST_F(PowerToolBinaryTest, DiesWithTheProcessThatRanIt) {
  test::TempDir dir{"orvale-pt"};
  // A bus that takes the connection and never answers keeps the tool waiting
  // for its whole call timeout.
  test::SilentSocket silent(dir.path() + "/silent");
  ASSERT_TRUE(silent.listening());

  test::RunningProcess parent;
  ASSERT_TRUE(parent.start({"/bin/sh", "-c",
                            std::string(TOOL_PATH) +
                                " -a disablesleep 1 >/dev/null 2>&1 & echo \"tool $!\"; exec sleep 60"},
                           "tool ", {"ORVALE_TEST_SYSTEM_BUS=" + silent.address()}));
  const pid_t tool = std::stoi(parent.firstLine().substr(5));
  // Once it has connected, the tool runs its own code, past its start.
  pollfd waiting{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
  const UniqueFd connection(::accept4(silent.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection.valid());
  ::kill(parent.pid(), SIGKILL);
  parent.stop();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running(tool) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running(tool)) << "the tool outlived the process that ran it";
}

// A logind that takes every call and answers none in time cannot keep a
// run going call after call: the whole run has one deadline (one second in
// this flavour) and fails clearly.
TEST_F(PowerToolBinaryTest, TheWholeRunHasOneDeadline) {
  test::TempDir dir{"orvale-pt"};
  test::SilentSocket stalled(dir.path() + "/stalled");
  ASSERT_TRUE(stalled.listening());

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "disablesleep", "1"}, std::vector<std::string>{"-g"}}) {
    std::vector<std::string> argv = {DEADLINE_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult r = runProcess(argv, {"ORVALE_TEST_SYSTEM_BUS=" + stalled.address()});
    EXPECT_EQ(r.status, 1) << arguments[0];
    EXPECT_NE(r.output.find("orvale-pmset-test-deadline: gave up after 1 s: logind did not "
                            "finish in time\n"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(PowerToolBinaryTest, BadArguments) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"-a", "disablesleep", "yes"}, {"disablesleep", "1"}, {"-g", "-g"}}) {
    ProcessResult r = tool(arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: orvale-pmset-test -g | -a disablesleep 0|1 | sleepnow\n"),
              std::string::npos) << r.output;
  }
  EXPECT_TRUE(fs::is_empty(kRoot));
}

// A private dbus-daemon with the stand-in logind and systemd on it.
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

TEST_F(PowerToolOverDBusTest, HoldAndReleaseThroughLogind) {
  ProcessResult listing = tool({"-g"});
  EXPECT_EQ(listing.output,
            "Lid-switch settings (systemd-logind):\n"
            " SleepDisabled\t\t0\n"
            " HandleLidSwitch\t\tsuspend\n"
            " HandleLidSwitchExternalPower\t(as HandleLidSwitch)\n"
            " HandleLidSwitchDocked\tignore\n"
            " LidSwitchHandledBy\tsystemd-logind\n");
  EXPECT_EQ(calls(), "ListInhibitors\n");

  ProcessResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_EQ(calls(), "KillUnit systemd-logind.service main 1\nListInhibitors\n");
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t1\n"), std::string::npos);

  ProcessResult off = tool({"-a", "disablesleep", "0"});
  EXPECT_EQ(off.status, 0) << off.output;
  EXPECT_FALSE(fs::exists(kDropInPath));
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t0\n"), std::string::npos);

  calls();
  EXPECT_EQ(tool({"sleepnow"}).status, 0);
  EXPECT_EQ(calls(), "Suspend false\n");
}

// A desktop that takes logind's lid lock decides what the lid does: -g says
// so and names it, and a change to the setting does not take.
TEST_F(PowerToolOverDBusTest, AnotherProgramHandlingTheLidMakesSleepDisabledFalse) {
  writeFile(kRoot + "/etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n");
  // The fake read the files at start; make it read them again.
  ASSERT_EQ(tool({"-a", "disablesleep", "0"}).status, 0);
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t1\n"), std::string::npos);

  // A delay lock, or one of another kind, leaves the lid to logind. The
  // holder's text is shown on one line whatever it holds.
  writeFile(kRoot + "/inhibitors",
            "sleep\tgnome-shell\tlocking first\tblock\t1000\t77\n"
            "handle-lid-switch\tlaptop-mode\tlate\tdelay\t0\t9\n"
            "handle-power-key:handle-lid-switch\tPowerDevil\tKDE handles\x1bthe lid\tblock\t1000\t812\n");
  ProcessResult listing = tool({"-g"});
  EXPECT_NE(listing.output.find("\n SleepDisabled\t\t0\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(
                "\n LidSwitchHandledBy\tPowerDevil (uid 1000, pid 812): KDE handles the lid\n"),
            std::string::npos)
      << listing.output;
  EXPECT_EQ(listing.output.find("gnome-shell"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("laptop-mode"), std::string::npos) << listing.output;

  fs::remove(kRoot + "/etc/systemd/logind.conf");
  ASSERT_EQ(tool({"-a", "disablesleep", "0"}).status, 0);
  calls();
  ProcessResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.output,
            "orvale-pmset-test: lid sleep stays on: PowerDevil (uid 1000, pid 812): KDE handles the "
            "lid handles the lid switch itself; removed our drop-in\n");
  EXPECT_FALSE(fs::exists(kDropInPath));
  // Read, reload, checked; then taken back and reloaded again.
  EXPECT_EQ(calls(),
            "KillUnit systemd-logind.service main 1\nListInhibitors\n"
            "KillUnit systemd-logind.service main 1\n");
  EXPECT_NE(tool({"-g"}).output.find(" HandleLidSwitch\t\tsuspend\n"), std::string::npos);
}

TEST_F(PowerToolOverDBusTest, AChangeThatDoesNotTakeLeavesNothingBehind) {
  writeFile(kRoot + "/reload-refused", "");
  ProcessResult refused = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output.rfind("orvale-pmset-test: couldn't make systemd-logind re-read its "
                                 "configuration: Access denied\n",
                                 0),
            0u)
      << refused.output;
  EXPECT_FALSE(fs::exists(kDropInPath));

  fs::remove(kRoot + "/reload-refused");
  writeFile(kRoot + "/reload-ignored", "");
  ProcessResult ignored = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.output.rfind("orvale-pmset-test: systemd-logind did not take the new "
                                 "lid-switch setting\n",
                                 0),
            0u)
      << ignored.output;
  EXPECT_FALSE(fs::exists(kDropInPath));
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t0\n"), std::string::npos);
}

// logind gone from the bus: the files decide, as without a bus.
TEST_F(PowerToolOverDBusTest, LogindNotOnTheBus) {
  logind_.stop();
  ProcessResult listing = tool({"-g"});
  EXPECT_NE(listing.output.find("(logind configuration files; systemd-logind is not running):\n"
                                " SleepDisabled\t\t0\n"),
            std::string::npos)
      << listing.output;
  EXPECT_EQ(tool({"-a", "disablesleep", "1"}).status, 0);
  EXPECT_TRUE(fs::exists(kDropInPath));
  ProcessResult sleep = tool({"sleepnow"});
  EXPECT_EQ(sleep.status, 1);
  EXPECT_NE(sleep.output.find("couldn't ask systemd-logind to suspend: "), std::string::npos);
}

}  // namespace
}  // namespace orvale::powertool
