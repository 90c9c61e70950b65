// The daemon, its command-line client and the real power tool together on
// Linux, with a private bus on which a stand-in logind holds or lacks
// another program's lid-switch lock: a hold is kept only where closing the
// lid really does nothing, and the client says what to check otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "PrivateBus.h"
#include "Process.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunningProcess;
using test::runProcess;
using ::testing::HasSubstr;

const std::string kToolRoot = TOOL_ROOT;
const std::string kDir = STATE_DIR;
const std::string kSocketDir = SOCKET_DIR;
const std::string kDropIn = kToolRoot + "/run/systemd/logind.conf.d/99-orvale-lid-switch.conf";
const std::string kMarker = kDir + "/state/PowerHelper.marker";

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DesktopLidLockTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    fs::remove_all(kToolRoot);
    fs::remove_all(kDir);
    fs::remove_all(kSocketDir);
    fs::create_directories(kToolRoot);
    fs::create_directories(kDir + "/state");
    fs::create_directories(kSocketDir);
    ::chmod(fs::path(kSocketDir).parent_path().c_str(), 0755);
    ::chmod(kSocketDir.c_str(), 0755);
    // A laptop on mains at 80 %, lid open.
    const std::string sysfs = kDir + "/sysfs";
    writeFile(sysfs + "/sys/class/power_supply/AC/type", "Mains\n");
    writeFile(sysfs + "/sys/class/power_supply/AC/online", "1\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/type", "Battery\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/status", "Charging\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/capacity", "80\n");
    writeFile(sysfs + "/proc/acpi/button/lid/LID0/state", "state:      open\n");

    ASSERT_TRUE(bus_.start(DBUS_DAEMON, busDir_.path()));
    const std::string address = bus_.address();
    ASSERT_TRUE(logind_.start({FAKE_LOGIND, address, kToolRoot, busDir_.path() + "/calls"}, "ready"));
    environment_ = {"ORVALE_TEST_SYSTEM_BUS=" + address};
  }

  void TearDown() override {
    daemon_.stop();
    logind_.stop();
    bus_.stop();
    fs::remove_all(kToolRoot);
    fs::remove_all(kSocketDir);
  }

  // The daemon, started directly (it binds its own socket) with the bus in
  // its environment, which its power tool inherits.
  void startDaemon() {
    ASSERT_TRUE(daemon_.start({DAEMON}, "", environment_));
    ASSERT_TRUE(eventually([] { return fs::exists(kSocketDir + "/" SERVICE_NAME); }));
  }

  ProcessResult client(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CLIENT);
    return runProcess(arguments);
  }

  std::string sleepDisabledLine() {
    ProcessResult listing = runProcess({TOOL, "-g"}, environment_);
    auto at = listing.output.find(" SleepDisabled\t\t");
    return at == std::string::npos ? "missing" : listing.output.substr(at + 16, 1);
  }

  test::TempDir busDir_{"orvale-bus"};
  test::PrivateBus bus_;
  RunningProcess logind_;
  RunningProcess daemon_;
  std::vector<std::string> environment_;
};

TEST_F(DesktopLidLockTest, AnotherProgramsLidLockRefusesTheHoldAndSaysWhatToCheck) {
  writeFile(kToolRoot + "/inhibitors",
            "handle-lid-switch\tPowerDevil\tKDE handles the laptop lid switch\tblock\t1000\t812\n");
  startDaemon();

  ProcessResult listing = runProcess({TOOL, "-g"}, environment_);
  EXPECT_THAT(listing.output, HasSubstr("\n SleepDisabled\t\t0\n"));
  EXPECT_THAT(listing.output,
              HasSubstr("\n LidSwitchHandledBy\tPowerDevil (uid 1000, pid 812): KDE handles the "
                        "laptop lid switch\n"));

  ProcessResult keep = client({"keep", "Film", "20", "600"});
  EXPECT_EQ(keep.status, 3) << keep.output;
  EXPECT_THAT(keep.output, HasSubstr("orvale-power: no hold: lid sleep could not be turned off\n"));
  EXPECT_THAT(keep.output, HasSubstr("pmset -g' shows who handles the lid"));
  EXPECT_THAT(keep.output, HasSubstr("journalctl -u orvale-power-helper"));
  // Nothing left behind: no drop-in nor its directory, no marker, lid sleep
  // as before.
  EXPECT_FALSE(fs::exists(fs::path(kDropIn).parent_path()));
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_EQ(sleepDisabledLine(), "0");

  ProcessResult status = client({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.output, HasSubstr("Holding:    no\n"));
  EXPECT_THAT(status.output, HasSubstr("\nLid sleep:  on\n"));

  // The desktop lets go of the lid: the same hold is kept.
  fs::remove(kToolRoot + "/inhibitors");
  RunningProcess keeping;
  ASSERT_TRUE(keeping.start({CLIENT, "keep", "Film", "20", "600"}, "holding: "));
  EXPECT_TRUE(fs::exists(kDropIn));
  EXPECT_EQ(sleepDisabledLine(), "1");
  ProcessResult holding = client({"status"});
  EXPECT_THAT(holding.output, HasSubstr("Holding:    yes\nWhy:        Film\n"));
  EXPECT_THAT(holding.output, HasSubstr("\nLid sleep:  off, by the hold\n"));
  keeping.stop();
  // The drop-in goes first, then logind re-reads; the directory the tool
  // made for it goes too.
  EXPECT_TRUE(eventually([&] { return !fs::exists(kDropIn) && sleepDisabledLine() == "0"; }));
  EXPECT_FALSE(fs::exists(fs::path(kDropIn).parent_path()));
}

// An administrator's drop-in that sorts after ours keeps the lid's action:
// the change does not take, and neither the drop-in nor the marker stays.
TEST_F(DesktopLidLockTest, AdministratorsLaterDropInRefusesTheHoldAndLeavesNothing) {
  writeFile(kToolRoot + "/etc/systemd/logind.conf.d/zz-admin.conf",
            "[Login]\nHandleLidSwitch=suspend\n");
  startDaemon();
  ProcessResult keep = client({"keep", "Film", "20", "600"});
  EXPECT_EQ(keep.status, 3) << keep.output;
  EXPECT_THAT(keep.output, HasSubstr("no hold: lid sleep could not be turned off"));
  EXPECT_FALSE(fs::exists(kDropIn));
  EXPECT_FALSE(fs::exists(kMarker));

  // Once the administrator's file goes, lid sleep is still on.
  fs::remove(kToolRoot + "/etc/systemd/logind.conf.d/zz-admin.conf");
  ASSERT_EQ(runProcess({TOOL, "-a", "disablesleep", "0"}, environment_).status, 0);  // reload
  EXPECT_EQ(sleepDisabledLine(), "0");
}

}  // namespace
}  // namespace orvale
