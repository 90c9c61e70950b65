// orvale-power end to end beside the daemon on its private system bus,
// where the stand-in logind plays logind (other programs' locks are its
// static ones) and the test authority plays polkit: what status says of
// other programs, what keep says when the daemon was stopped or died, and
// what a release says when nothing was held.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "Files.h"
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDir = STATE_DIR;
const std::string kSocketDir = SOCKET_DIR;
const std::string kBusDir = BUS_DIR;
const std::string kLogindRoot = kDir + "/logind";
const std::string kMarker = MARKER;
const std::string kDaemonLog = kDir + "/daemon.log";

// A started program whose stdout and stderr go to one file.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string output) : output_(std::move(output)) {
    test::ChildSetup setup;
    setup.outputFile = output_;
    pid_ = test::spawnChild(argv, setup);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return slurp(output_); }
  bool waitFor(const std::string& text) {
    return eventually([&] { return output().find(text) != std::string::npos; });
  }
  // The raw wait status, or none when it did not end within 20 s.
  std::optional<int> wait() {
    eventually(
        [&] {
          int raw = 0;
          if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = raw;
          return status_.has_value();
        },
        20);
    return status_;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Other programs' locks: two handle the lid switch (one of them blocks
// sleep too), one blocks sleep; a delay lock and an idle lock are not
// theirs to report. Their texts carry a C1 control, a bidi override and a
// zero-width space.
const char* kOtherLocks =
    "handle-lid-switch\tKDE \xc2\x9b" "2J PowerDevil\tKDE handles power events\tblock\t1000\t812\n"
    "sleep:handle-lid-switch\tGNOME\tdocked\tblock\t1000\t900\n"
    "sleep\tBackup\tcopying \xe2\x80\xae" "txt.exe\xe2\x80\x8b\tblock\t1001\t43\n"
    "sleep\tUpdater\twaits\tdelay\t0\t55\n"
    "idle\tVideo\tplaying\tblock\t1000\t66\n";

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    for (const std::string& dir : {kDir, kSocketDir, kBusDir}) fs::remove_all(dir);
    fs::create_directories(kLogindRoot);
    // Reachable by nobody too: the socket's and the bus's directories,
    // and the marker's.
    for (const std::string& dir : {kSocketDir, kBusDir}) {
      fs::create_directories(dir);
      ::chmod(fs::path(dir).parent_path().c_str(), 0755);
      ::chmod(dir.c_str(), 0755);
    }
    ::chmod(kDir.c_str(), 0755);
    // A laptop on mains at 80 %, lid open.
    const std::string sysfs = kDir + "/sysfs";
    writeFile(sysfs + "/sys/class/power_supply/AC/type", "Mains\n");
    writeFile(sysfs + "/sys/class/power_supply/AC/online", "1\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/type", "Battery\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/status", "Charging\n");
    writeFile(sysfs + "/sys/class/power_supply/BAT0/capacity", "80\n");
    writeFile(sysfs + "/proc/acpi/button/lid/LID0/state", "state:      open\n");
    ASSERT_TRUE(bus_.start(DBUS_DAEMON, kBusDir));
    ASSERT_EQ(bus_.address(), SYSTEM_BUS);
    ASSERT_TRUE(logind_.start({FAKE_LOGIND, bus_.address(), kLogindRoot, kDir + "/calls"}, "ready"));
  }

  void TearDown() override {
    stopDaemon(SIGTERM);
    authority_.stop();
    logind_.stop();
    bus_.stop();
    fs::remove_all(kSocketDir);
    fs::remove_all(kBusDir);
  }

  void startDaemon() {
    test::ChildSetup setup;
    setup.outputFile = kDaemonLog;
    daemon_ = test::spawnChild({DAEMON}, setup);
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(eventually([&] {
      return slurp(kDaemonLog).find("OrvalePowerHelper 1 ready\n") != std::string::npos &&
             fs::exists(kSocketDir + "/" SERVICE_NAME);
    })) << slurp(kDaemonLog);
  }

  void stopDaemon(int signal) {
    if (daemon_ <= 0) return;
    ::kill(daemon_, signal);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  ProcessResult client(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CLIENT);
    return runProcess(arguments);
  }

  ProcessResult clientAsNobody(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLIENT});
    return runProcess(arguments);
  }

  test::PrivateBus bus_;
  RunningProcess logind_;
  RunningProcess authority_;
  pid_t daemon_ = -1;
};

TEST_F(ClientTest, StatusNamesTheOtherProgramsHoldingTheLidSwitchOrBlockingSleep) {
  writeFile(kLogindRoot + "/inhibitors", kOtherLocks);
  startDaemon();
  // The daemon's own lock, during a hold, is not another program's.
  Child keep({CLIENT, "keep", "Film", "20", "600"}, kDir + "/keep.out");
  ASSERT_TRUE(keep.waitFor("holding: ")) << keep.output();

  const ProcessResult text = client({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.output, HasSubstr("\nLid sleep:  off, by the hold\n"));
  EXPECT_THAT(text.output,
              EndsWith("\nLid switch: handled by KDE \\u{9B}2J PowerDevil (uid 1000, pid 812): KDE "
                       "handles power events\n"
                       "Lid switch: handled by GNOME (uid 1000, pid 900): docked\n"
                       "Sleep:      blocked by GNOME (uid 1000, pid 900): docked\n"
                       "Sleep:      blocked by Backup (uid 1001, pid 43): copying "
                       "\\u{202E}txt.exe\\u{200B}\n"));

  const ProcessResult json = client({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  // Nothing a terminal would act on comes raw; a JSON reader gets the text.
  for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\x8b"}) {
    EXPECT_EQ(json.output.find(raw), std::string::npos) << json.output;
  }
  const auto record = nlohmann::json::parse(json.output);
  EXPECT_EQ(record["holding"], true);
  EXPECT_EQ(record["lidSwitchHandledBy"],
            nlohmann::json::parse(R"([{"who":"KDE \u009b2J PowerDevil","why":"KDE handles power events","uid":1000,"pid":812},
                                      {"who":"GNOME","why":"docked","uid":1000,"pid":900}])"));
  EXPECT_EQ(record["sleepBlockedBy"],
            nlohmann::json::parse(R"([{"who":"GNOME","why":"docked","uid":1000,"pid":900},
                                      {"who":"Backup","why":"copying \u202etxt.exe\u200b","uid":1001,"pid":43}])"));
}

TEST_F(ClientTest, WithoutOthersOrWithoutLogindStatusSaysNothingOfThem) {
  startDaemon();
  const ProcessResult none = client({"status", "--json"});
  EXPECT_EQ(none.status, 0);
  const auto record = nlohmann::json::parse(none.output);
  EXPECT_EQ(record["lidSwitchHandledBy"], nlohmann::json::array());
  EXPECT_EQ(record["sleepBlockedBy"], nlohmann::json::array());
  EXPECT_THAT(client({"status"}).output, Not(HasSubstr("Lid switch:")));

  // logind gone: no keys at all, and status still works.
  writeFile(kLogindRoot + "/inhibitors", kOtherLocks);
  logind_.stop();
  const ProcessResult text = client({"status"});
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Holding:    no\n"));
  EXPECT_THAT(text.output, Not(HasSubstr("Lid switch:")));
  EXPECT_THAT(text.output, Not(HasSubstr("Sleep:")));
  const ProcessResult json = client({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_FALSE(nlohmann::json::parse(json.output).contains("lidSwitchHandledBy")) << json.output;
  EXPECT_FALSE(nlohmann::json::parse(json.output).contains("sleepBlockedBy")) << json.output;
}

// A stop (SIGTERM, SIGINT or SIGHUP: systemctl stop, a package's removal)
// ends the hold as a release does, marker removed; a crash leaves the
// marker. keep says which, and reads lid sleep from logind.
TEST_F(ClientTest, KeepTellsAStopFromACrash) {
  const struct {
    int signal;
    std::vector<std::string> keep;
    const char* told;
  } cases[] = {
      {SIGTERM, {"keep", "Film", "20", "600"},
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on\n"},
      {SIGHUP, {"keep", "--reason", "Build", "--", "/bin/sh", "-c", "echo running; sleep 2"},
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on; "
       "/bin/sh goes on without the hold\n"},
      {SIGKILL, {"keep", "Film", "20", "600"},
       "orvale-power: the power helper stopped unexpectedly; lid sleep is back on\n"},
      {SIGKILL, {"keep", "--reason", "Build", "--", "/bin/sh", "-c", "echo running; sleep 2"},
       "orvale-power: the power helper stopped unexpectedly; lid sleep is back on; /bin/sh goes "
       "on without the hold\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal) + (" " + c.keep.back()));
    fs::remove(kMarker);
    startDaemon();
    std::vector<std::string> argv{CLIENT};
    argv.insert(argv.end(), c.keep.begin(), c.keep.end());
    Child keep(argv, kDir + "/keep.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(kMarker) && keep.output() != ""; }))
        << keep.output();
    stopDaemon(c.signal);
    const auto status = keep.wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << keep.output();
    // Plain keep: the connection is lost (1); with a command, its status.
    EXPECT_EQ(WEXITSTATUS(*status), c.keep.size() == 4 ? 1 : 0);
    EXPECT_THAT(keep.output(), HasSubstr(c.told));
  }
}

// A setting of the machine's own keeps lid sleep off: the hold takes no
// lock and writes no marker, so nothing tells a stop from a crash, and keep
// says only what it knows.
TEST_F(ClientTest, KeepSaysWhatItCannotTell) {
  writeFile(kLogindRoot + "/etc/systemd/logind.conf",
            "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=ignore\n"
            "HandleLidSwitchDocked=ignore\n");
  startDaemon();
  Child keep({CLIENT, "keep", "Film", "20", "600"}, kDir + "/keep.out");
  ASSERT_TRUE(keep.waitFor("holding: ")) << keep.output();
  ASSERT_FALSE(fs::exists(kMarker));
  stopDaemon(SIGTERM);
  const auto status = keep.wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_THAT(keep.output(),
              HasSubstr("orvale-power: the connection to the power helper was lost; lid sleep "
                        "stays off by the system's own setting\n"));
}

// With nothing held a release changes nothing either way: whether it was
// allowed is asked as the daemon asks it, so a refused one says so.
TEST_F(ClientTest, AReleaseSaysWhetherItWasAllowedHoldOrNoHold) {
  const struct {
    const char* authority;  // none: no authority on the bus
    int status;
    const char* told;
  } cases[] = {
      {"deny", 1,
       "orvale-power: release not allowed: this user may not end a hold (polkit action "
       "com.orvale.Orvale.PowerHelper.hold; without a polkit authority only root may); no hold "
       "was active\n"},
      {"challenge", 1, "orvale-power: release not allowed: "},
      {"allow", 0, "nothing to release: no hold was active\n"},
      {nullptr, 1, "orvale-power: release not allowed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority ? c.authority : "no authority");
    const std::string calls = kDir + "/polkit.calls";
    fs::remove(calls);
    if (c.authority) {
      ASSERT_TRUE(authority_.start({TEST_AUTHORITY, bus_.address(), c.authority, calls}, "ready"));
    }
    startDaemon();
    const ProcessResult nobody = clientAsNobody({"release"});
    EXPECT_EQ(nobody.status, c.status) << nobody.output;
    EXPECT_THAT(nobody.output, HasSubstr(c.told));
    // Root may without asking.
    const ProcessResult root = client({"release"});
    EXPECT_EQ(root.status, 0) << root.output;
    EXPECT_EQ(root.output, "nothing to release: no hold was active\n");
    if (c.authority) {
      // The daemon's question about nobody's release, then the client's.
      EXPECT_THAT(slurp(calls), ::testing::MatchesRegex(
                                    "(com\\.orvale\\.Orvale\\.PowerHelper\\.hold unix-process "
                                    "pid=[0-9]+u start-time=[1-9][0-9]*t uid=65534i flags=0\n){2}"));
    }
    stopDaemon(SIGTERM);
    authority_.stop();
  }

  // During a hold the status tells: nobody's refused release leaves it on.
  ASSERT_TRUE(authority_.start({TEST_AUTHORITY, bus_.address(), "deny", kDir + "/calls2"}, "ready"));
  startDaemon();
  Child keep({CLIENT, "keep", "Film", "20", "600"}, kDir + "/keep.out");
  ASSERT_TRUE(keep.waitFor("holding: ")) << keep.output();
  const ProcessResult refused = clientAsNobody({"release"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, HasSubstr("orvale-power: the hold goes on: this user may not end it"));
  const ProcessResult released = client({"release"});
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(released.output, "released\n");
}

}  // namespace
}  // namespace orvale
