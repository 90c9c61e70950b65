// The daemon and its command-line client on Linux, with the daemon's own
// logind adapter on a private bus on which a stand-in logind plays logind:
// a hold is a block lock of the daemon's, taken beside a desktop's lock on
// the lid switch, dropped at release and the instant the daemon dies; a
// release with the lid closed suspends unless another program blocks sleep.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "DBus/Bus.h"
#include "Files.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "PrivateBus.h"
#include "Process.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using test::writeFile;
using test::slurp;
using test::eventually;
using test::ProcessResult;
using test::RunningProcess;
using test::runProcess;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kDir = STATE_DIR;
const std::string kSocketDir = SOCKET_DIR;
const std::string kBusDir = BUS_DIR;
// The stand-in logind's root: its configuration files and other programs'
// locks.
const std::string kLogindRoot = kDir + "/logind";
const std::string kCalls = kDir + "/calls";
const std::string kDaemonLog = kDir + "/daemon.log";
const std::string kMarker = kDir + "/state/PowerHelper.marker";
const std::string kLid = kDir + "/sysfs/proc/acpi/button/lid/LID0/state";

struct Lock {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// logind's locks as any program on the bus reads them.
std::vector<Lock> listLocks(const std::string& address) {
  std::string error;
  dbus::Bus bus = dbus::connect({.kind = dbus::BusKind::Address, .address = address},
                                std::chrono::seconds(5), error);
  if (!bus) {
    ADD_FAILURE() << error;
    return {};
  }
  dbus::Error callError;
  dbus::Message reply;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "ListInhibitors", callError.get(),
                             reply.out(), "");
  if (r < 0) {
    ADD_FAILURE() << "ListInhibitors: " << callError.text(r);
    return {};
  }
  std::vector<Lock> locks;
  r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)");
  for (;;) {
    const char* fields[4] = {};
    Lock lock;
    r = sd_bus_message_read(reply.get(), "(ssssuu)", &fields[0], &fields[1], &fields[2], &fields[3],
                            &lock.uid, &lock.pid);
    if (r <= 0) break;
    lock.what = fields[0];
    lock.who = fields[1];
    lock.why = fields[2];
    lock.mode = fields[3];
    locks.push_back(lock);
  }
  EXPECT_GE(r, 0) << "ListInhibitors' reply";
  return locks;
}

// logind's BlockInhibited property.
std::string blockInhibited(const std::string& address) {
  std::string error;
  dbus::Bus bus = dbus::connect({.kind = dbus::BusKind::Address, .address = address},
                                std::chrono::seconds(5), error);
  char* value = nullptr;
  dbus::Error callError;
  const int r = bus ? sd_bus_get_property_string(bus.get(), "org.freedesktop.login1",
                                                 "/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager",
                                                 "BlockInhibited", callError.get(), &value)
                    : -1;
  if (r < 0) return "unreadable: " + (bus ? callError.text(r) : error);
  std::string text = value;
  std::free(value);
  return text;
}

// `when` as the daemon writes a lock's end: local time to the minute.
std::string minuteOf(double when) {
  const auto seconds = static_cast<std::time_t>(std::floor(when));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local);
  return text;
}

// The daemon, started directly (it binds its own socket), its log in a file.
class Daemon {
 public:
  ~Daemon() { stop(SIGTERM); }

  bool start() {
    test::ChildSetup setup;
    setup.outputFile = kDaemonLog + ".part";
    pid_ = test::spawnChild({DAEMON}, setup);
    return pid_ > 0;
  }
  // Ends it with `signal` and reaps it.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Each run's log follows the earlier ones'.
    std::ofstream(kDaemonLog, std::ios::app) << slurp(kDaemonLog + ".part");
    fs::remove(kDaemonLog + ".part");
  }
  pid_t pid() const { return pid_; }
  // What it has logged so far, earlier runs included.
  std::string log() const { return slurp(kDaemonLog) + slurp(kDaemonLog + ".part"); }

 private:
  pid_t pid_ = -1;
};

class DesktopLidLockTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    for (const std::string& dir : {kDir, kSocketDir, kBusDir}) fs::remove_all(dir);
    fs::create_directories(kDir + "/state");
    fs::create_directories(kLogindRoot);
    // The socket's and the bus's directories: short, under /tmp, root's.
    for (const std::string& dir : {kSocketDir, kBusDir}) {
      fs::create_directories(dir);
      ::chmod(fs::path(dir).parent_path().c_str(), 0755);
      ::chmod(dir.c_str(), 0755);
    }
    // A laptop on mains at 80 %, lid open.
    const std::string sysfs = kDir + "/sysfs";
    writeFile(sysfs + "/sys/class/power_supply/AC/type", "Mains\n");
    writeFile(sysfs + "/sys/class/power_supply/AC/online", "1\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/type", "Battery\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/status", "Charging\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/capacity", "80\n");
    writeFile(kLid, "state:      open\n");

    // The address the daemon was built with.
    ASSERT_TRUE(bus_.start(DBUS_DAEMON, kBusDir));
    ASSERT_EQ(bus_.address(), SYSTEM_BUS);
  }

  void TearDown() override {
    keeping_.stop();
    daemon_.stop(SIGTERM);
    logind_.stop();
    bus_.stop();
    fs::remove_all(kSocketDir);
    fs::remove_all(kBusDir);
  }

  void startLogind() {
    ASSERT_TRUE(logind_.start({FAKE_LOGIND, bus_.address(), kLogindRoot, kCalls}, "ready"));
  }

  void startDaemon() {
    ASSERT_TRUE(daemon_.start());
    ASSERT_TRUE(eventually([&] {
      return daemon_.log().find("OrvalePowerHelper 1 ready\n") != std::string::npos &&
             fs::exists(kSocketDir + "/" SERVICE_NAME);
    })) << daemon_.log();
  }

  // A client that holds until it is stopped.
  void keep(const std::string& reason) {
    ASSERT_TRUE(keeping_.start({CLIENT, "keep", reason, "20", "600"}, "holding: "))
        << daemon_.log();
  }

  ProcessResult client(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CLIENT);
    return runProcess(arguments);
  }

  PowerHelperStatus status() {
    ProcessResult r = client({"status", "--json"});
    std::string error;
    auto decoded = PowerHelperStatus::decode(r.output, &error);
    EXPECT_TRUE(decoded) << error << ": " << r.output;
    return decoded.value_or(PowerHelperStatus{});
  }

  std::vector<Lock> locks() { return listLocks(bus_.address()); }

  // The calls that change something, in order: all but the reads.
  std::vector<std::string> changes() {
    std::vector<std::string> result;
    std::stringstream in(slurp(kCalls));
    for (std::string line; std::getline(in, line);) {
      if (line != "ListInhibitors") result.push_back(line);
    }
    return result;
  }

  test::PrivateBus bus_;
  RunningProcess logind_;
  Daemon daemon_;
  RunningProcess keeping_;
};

TEST_F(DesktopLidLockTest, AHoldIsALockOfTheDaemonsNamedForItsHolder) {
  startLogind();
  startDaemon();
  ASSERT_THAT(locks(), IsEmpty());

  // Client text reaches other users' screens through the lock: escaped.
  keep("Film \x1b[2J night");
  const PowerHelperStatus held = status();
  ASSERT_TRUE(held.until);
  std::vector<Lock> during = locks();
  ASSERT_EQ(during.size(), 1u);
  const Lock& lock = during[0];
  EXPECT_EQ(lock.what, "sleep:handle-lid-switch");
  EXPECT_EQ(lock.who, "Orvale power helper");
  EXPECT_EQ(lock.mode, "block");
  EXPECT_EQ(lock.uid, 0u);
  EXPECT_EQ(lock.pid, static_cast<std::uint32_t>(daemon_.pid()));
  // The lock's end was reckoned just before the hold began.
  const std::string holder = "Film \\u{1B}[2J night (uid 0, pid " +
                             std::to_string(keeping_.pid()) + ", until ";
  EXPECT_THAT(lock.why, ::testing::AnyOf(holder + minuteOf(*held.until) + ")",
                                         holder + minuteOf(*held.until - 1) + ")"));
  EXPECT_THAT(changes(),
              ElementsAre("Inhibit sleep:handle-lid-switch\tOrvale power helper\t" + lock.why +
                          "\tblock"));
  EXPECT_EQ(blockInhibited(bus_.address()), "sleep:handle-lid-switch");
  EXPECT_TRUE(held.holding);
  EXPECT_TRUE(held.sleepDisabled);
  EXPECT_FALSE(held.userDisabled);
  EXPECT_TRUE(fs::exists(kMarker));
  EXPECT_THAT(client({"status"}).output, HasSubstr("\nLid sleep:  off, by the hold\n"));

  ProcessResult released = client({"release"});
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(released.output, "released\n");
  EXPECT_THAT(locks(), IsEmpty());
  EXPECT_EQ(blockInhibited(bus_.address()), "");
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_THAT(daemon_.log(), HasSubstr("Released: lid sleep back on (asked"));
  const PowerHelperStatus after = status();
  EXPECT_FALSE(after.holding);
  EXPECT_FALSE(after.sleepDisabled);
  // The lid was open: no suspend. Nothing of logind's was written or
  // reloaded.
  EXPECT_THAT(changes(), ElementsAre(HasSubstr("Inhibit ")));
  EXPECT_FALSE(fs::exists(kLogindRoot + "/run"));
}

// The kernel closes a dead daemon's descriptors: its lock goes with it, with
// no restart and nothing watching. The next daemon finds nothing to undo.
TEST_F(DesktopLidLockTest, ACrashDropsTheLockAtOnce) {
  startLogind();
  startDaemon();
  keep("Backup");
  ASSERT_EQ(locks().size(), 1u);

  daemon_.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return locks().empty(); }));
  EXPECT_EQ(blockInhibited(bus_.address()), "");
  // The marker stays for the next daemon's recovery, as after any crash.
  EXPECT_TRUE(fs::exists(kMarker));

  keeping_.stop();
  startDaemon();
  EXPECT_TRUE(eventually([] { return !fs::exists(kMarker); })) << daemon_.log();
  EXPECT_THAT(daemon_.log(), Not(HasSubstr("Recovered:")));
  EXPECT_THAT(locks(), IsEmpty());
  EXPECT_THAT(changes(), ElementsAre(HasSubstr("Inhibit ")));
}

// A desktop's power manager holds the lid switch (KDE always, GNOME and
// Cinnamon docked): the hold is granted beside it, and -g names both.
TEST_F(DesktopLidLockTest, AHoldIsGrantedBesideADesktopsLidLock) {
  writeFile(kLogindRoot + "/inhibitors",
            "handle-power-key:handle-lid-switch\tPowerDevil\tKDE handles the laptop lid "
            "switch\tblock\t1000\t812\n");
  startLogind();
  startDaemon();

  keep("Film");
  std::vector<Lock> during = locks();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0].who, "Orvale power helper");
  EXPECT_EQ(during[0].pid, static_cast<std::uint32_t>(daemon_.pid()));
  EXPECT_EQ(during[1].who, "PowerDevil");
  EXPECT_TRUE(status().sleepDisabled);

  ProcessResult listing = runProcess({TOOL, "-g"}, {"ORVALE_TEST_SYSTEM_BUS=" + bus_.address()});
  EXPECT_EQ(listing.status, 0);
  EXPECT_THAT(listing.output, HasSubstr("\n SleepDisabled\t\t1\n HeldByPowerHelper\t1\n"));
  EXPECT_THAT(listing.output,
              HasSubstr("\n LidSwitchHandledBy\tPowerDevil (uid 1000, pid 812): KDE handles the "
                        "laptop lid switch\n"));

  ASSERT_EQ(client({"release"}).status, 0);
  during = locks();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].who, "PowerDevil");
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_THAT(daemon_.log(), HasSubstr("Released: lid sleep back on (asked"));
}

// A release with the lid closed sleeps at once, unless another program's
// block lock on sleep says not to: root's own suspend would not see another
// root program's lock, so the daemon reads the list itself.
struct LidClosedCase {
  const char* name;
  const char* inhibitors;  // other programs' locks
  bool suspendRefused;
  bool suspends;
  const char* logged;  // none: neither "Not sleeping" nor "Couldn't suspend"
};

void PrintTo(const LidClosedCase& c, std::ostream* out) { *out << c.name; }

class ReleaseWithTheLidClosedTest : public DesktopLidLockTest,
                                    public testing::WithParamInterface<LidClosedCase> {};

TEST_P(ReleaseWithTheLidClosedTest, SleepsUnlessAnotherProgramBlocksSleep) {
  const LidClosedCase& c = GetParam();
  writeFile(kLogindRoot + "/inhibitors", c.inhibitors);
  if (c.suspendRefused) writeFile(kLogindRoot + "/suspend-refused", "");
  startLogind();
  startDaemon();
  keep("Film");

  writeFile(kLid, "state:      closed\n");
  ASSERT_EQ(client({"release"}).status, 0);
  EXPECT_THAT(daemon_.log(), HasSubstr("Lid is closed: sleeping now\n"));
  if (c.suspends) {
    EXPECT_THAT(changes(), ElementsAre(HasSubstr("Inhibit "), "SuspendWithFlags 1"));
  } else {
    EXPECT_THAT(changes(), ElementsAre(HasSubstr("Inhibit ")));
  }
  if (c.logged) {
    EXPECT_THAT(daemon_.log(), HasSubstr(c.logged));
  } else {
    EXPECT_THAT(daemon_.log(), Not(HasSubstr("Not sleeping")));
    EXPECT_THAT(daemon_.log(), Not(HasSubstr("Couldn't suspend")));
  }
  // The hold ended all the same.
  EXPECT_FALSE(status().holding);
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_THAT(locks(), Not(Contains(Field(&Lock::who, "Orvale power helper"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseWithTheLidClosedTest,
    testing::Values(
        // Only locks that cannot stop a suspend: a delay lock on sleep, a
        // block lock on the lid switch alone.
        LidClosedCase{"NothingBlocksSleep",
                      "sleep\tNetworkManager\tNetworkManager needs to turn off networks\tdelay\t0\t700\n"
                      "handle-lid-switch\tPowerDevil\tKDE handles the lid\tblock\t1000\t812\n",
                      false, true, nullptr},
        LidClosedCase{"AUsersProgramBlocksSleep", "sleep\tBackup\tcopying\tblock\t1000\t43\n",
                      false, false, "<6>Not sleeping: Backup (uid 1000, pid 43): copying blocks sleep\n"},
        LidClosedCase{"AnotherRootProgramBlocksSleep",
                      "shutdown:sleep\tunattended-upgrades\tinstalling\tblock\t0\t51\n", false,
                      false,
                      "<6>Not sleeping: unattended-upgrades (uid 0, pid 51): installing blocks sleep\n"},
        LidClosedCase{"LogindRefuses", "", true, true,
                      "Couldn't suspend: Interactive authentication required."}),
    [](const testing::TestParamInfo<LidClosedCase>& c) { return std::string(c.param.name); });

// An administrator's HandleLidSwitch*=ignore is never the daemon's to undo:
// made before the hold, the daemon takes no lock; made during it, the
// release closes the lock, says lid sleep stays off, and leaves nothing to
// retry.
class AdministratorsSettingTest : public DesktopLidLockTest,
                                  public testing::WithParamInterface<bool> {};

TEST_P(AdministratorsSettingTest, StaysAndTheReleaseEndsCleanly) {
  static const std::string kIgnore =
      "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=ignore\n"
      "HandleLidSwitchDocked=ignore\n";
  const std::string conf = kLogindRoot + "/etc/systemd/logind.conf";
  const bool beforeTheHold = GetParam();
  if (beforeTheHold) writeFile(conf, kIgnore);
  startLogind();
  startDaemon();
  keep("Film");
  EXPECT_EQ(locks().size(), beforeTheHold ? 0u : 1u);
  EXPECT_EQ(status().userDisabled, beforeTheHold);
  if (!beforeTheHold) writeFile(conf, kIgnore);

  ASSERT_EQ(client({"release"}).status, 0);
  EXPECT_THAT(daemon_.log(),
              HasSubstr("<6>Released: lid sleep stays off by the user's own setting (asked"));
  EXPECT_THAT(daemon_.log(), Not(HasSubstr("keeping the marker")));
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_THAT(locks(), IsEmpty());
  EXPECT_EQ(changes().size(), beforeTheHold ? 0u : 1u);
  const PowerHelperStatus after = status();
  EXPECT_FALSE(after.holding);
  EXPECT_TRUE(after.sleepDisabled);
  // The setting is as the administrator wrote it.
  EXPECT_EQ(slurp(conf), kIgnore);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdministratorsSettingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& c) {
                           return c.param ? "SetBeforeTheHold" : "SetDuringTheHold";
                         });

// Nothing to hold lid sleep off with: the hold is refused, the log says
// why, and nothing is left behind.
struct RefusalCase {
  const char* name;
  bool bus;
  bool logind;
  bool refuses;
  const char* logged;
  const char* loggedEnd;  // the end of the same line, when its middle varies
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedHoldTest : public DesktopLidLockTest,
                        public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedHoldTest, LeavesNothingBehind) {
  const RefusalCase& c = GetParam();
  if (c.refuses) writeFile(kLogindRoot + "/inhibit-refused", "");
  if (c.logind) startLogind();
  if (!c.bus) bus_.stop();
  startDaemon();

  ProcessResult keep = client({"keep", "Film", "20", "600"});
  EXPECT_EQ(keep.status, 3) << keep.output;
  EXPECT_THAT(keep.output, HasSubstr("orvale-power: no hold: lid sleep could not be turned off\n"));
  EXPECT_THAT(keep.output, HasSubstr("journalctl -u orvale-power-helper"));
  EXPECT_THAT(daemon_.log(), HasSubstr(c.logged));
  if (c.loggedEnd) {
    EXPECT_THAT(daemon_.log(), HasSubstr(c.loggedEnd));
  }
  EXPECT_FALSE(fs::exists(kMarker));
  const PowerHelperStatus after = status();
  EXPECT_FALSE(after.holding);
  EXPECT_FALSE(after.sleepDisabled);
  if (c.logind) {
    EXPECT_THAT(locks(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHoldTest,
    testing::Values(
        RefusalCase{"LogindRefusesTheLock", true, true, true,
                    "<3>pmset didn't turn lid sleep off: pmset: couldn't take systemd-logind's lock: "
                    "Permission denied\n",
                    nullptr},
        RefusalCase{"NoLogindOnTheBus", true, false, false,
                    "<3>pmset didn't turn lid sleep off: pmset: systemd-logind is not running (",
                    "): nothing can hold lid sleep off\n"},
        RefusalCase{"NoBus", false, false, false,
                    "<3>pmset didn't turn lid sleep off: pmset: systemd-logind is not running (",
                    "): nothing can hold lid sleep off\n"}),
    [](const testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace orvale
