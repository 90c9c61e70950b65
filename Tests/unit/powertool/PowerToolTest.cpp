#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <gtest/gtest.h>

#include "../sysfs/FixtureTree.h"
#include "DropIn.h"
#include "LogindConfig.h"
#include "Logind.h"
#include "PowerTool.h"

namespace orvale::powertool {
namespace {

using test::Files;
using test::FixtureTree;
namespace fs = std::filesystem;

const std::string kDropIn = std::string("run/systemd/logind.conf.d/") + kDropInName;

// A logind that records what it is asked. When running, a reload makes it
// read the tree's configuration files, as the real one does on SIGHUP,
// unless `reloadTakesEffect` is off.
class FakeLogind final : public Logind {
 public:
  explicit FakeLogind(std::string root = "") : root_(std::move(root)) {
    if (!root_.empty()) settings_ = readLogindConfig(root_);
  }
  std::optional<LidSwitchSettings> lidSwitchSettings() override {
    calls.push_back("get");
    return settings_;
  }
  bool reloadConfiguration(std::string& error) override {
    calls.push_back("reload");
    if (!reloadError.empty()) {
      error = reloadError;
      return false;
    }
    if (reloadTakesEffect) settings_ = readLogindConfig(root_);
    return true;
  }
  std::optional<std::vector<Inhibitor>> inhibitors(std::string& error) override {
    calls.push_back("inhibitors");
    if (!inhibitorsError.empty()) {
      error = inhibitorsError;
      return std::nullopt;
    }
    return locks;
  }
  bool suspend(std::string& error) override {
    calls.push_back("suspend");
    if (suspendError.empty()) return true;
    error = suspendError;
    return false;
  }

  std::vector<std::string> calls;
  std::string reloadError;
  std::string suspendError;
  std::string inhibitorsError;
  std::vector<Inhibitor> locks;
  bool reloadTakesEffect = true;

 private:
  std::string root_;
  std::optional<LidSwitchSettings> settings_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::string& root, Logind& logind, std::vector<std::string> arguments,
        int* pauses = nullptr) {
  PowerToolSetup setup;
  setup.root = root;
  setup.reloadChecks = 3;
  setup.version = "9.8.7";
  setup.pause = [pauses] {
    if (pauses) ++*pauses;
  };
  Outcome result;
  result.status = runPowerTool(arguments, setup, logind, result.out, result.err);
  return result;
}

// The second field of the first "SleepDisabled" line, as the daemon reads it.
std::string sleepDisabledField(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (first == "SleepDisabled") return second;
  }
  return "missing";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogindConfigTest, AssignmentsOfOneFile) {
  const struct {
    const char* name;
    const char* text;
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
    LidSwitchSettings settings;
    applyLogindConf(c.text, settings);
    EXPECT_EQ(settings, c.expected) << c.name;
  }
}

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
  FixtureTree tree({{"etc/systemd/logind.conf", "[Login]\n"},
                    {"usr/lib/systemd/logind.conf.d/10-vendor.conf", ""},
                    {"run/systemd/logind.conf.d/20-runtime.conf", ""},
                    {"etc/systemd/logind.conf.d/30-admin.conf", ""},
                    {"usr/lib/systemd/logind.conf.d/30-admin.conf", ""},
                    {"etc/systemd/logind.conf.d/40-not-a-dropin.conf.bak", ""},
                    {"etc/systemd/logind.conf.d/.50-hidden.conf", ""}});
  const std::string r = tree.root();
  EXPECT_EQ(logindConfigFiles(r),
            (std::vector<std::string>{r + "/etc/systemd/logind.conf",
                                      r + "/usr/lib/systemd/logind.conf.d/10-vendor.conf",
                                      r + "/run/systemd/logind.conf.d/20-runtime.conf",
                                      r + "/etc/systemd/logind.conf.d/30-admin.conf"}));
}

TEST(PowerToolTest, ListingFromConfigurationFilesWhenLogindIsNotRunning) {
  const struct {
    const char* name;
    Files files;
    const char* sleepDisabled;
  } cases[] = {
      {"no configuration at all", {}, "0"},
      {"distribution defaults", {{"etc/systemd/logind.conf", "[Login]\n#HandleLidSwitch=suspend\n"}}, "0"},
      {"user's own HandleLidSwitch=ignore", {{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n"}}, "1"},
      {"user's own drop-in", {{"etc/systemd/logind.conf.d/lid.conf", "[Login]\nHandleLidSwitch=ignore\n"}}, "1"},
      {"ignore, but suspend on external power",
       {{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=suspend\n"}}, "0"},
      {"a later drop-in undoes the main file",
       {{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n"},
        {"usr/lib/systemd/logind.conf.d/10-vendor.conf", "[Login]\nHandleLidSwitch=suspend\n"}},
       "0"},
      {"our drop-in", {{kDropIn, kDropInText}}, "1"},
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.files);
    FakeLogind logind;
    Outcome r = run(tree.root(), logind, {"-g"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(sleepDisabledField(r.out), c.sleepDisabled) << c.name << ":\n" << r.out;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(PowerToolTest, DisableAndEnableWithoutLogind) {
  FixtureTree tree;
  FakeLogind logind;
  const std::string dropIn = tree.root() + "/" + kDropIn;

  Outcome on = run(tree.root(), logind, {"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out + on.err, "");
  EXPECT_EQ(slurp(dropIn), std::string(kDropInText) + kMadeDirectoryLine);
  struct stat info {};
  ASSERT_EQ(::stat(dropIn.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), "1");
  // Writing twice replaces the file and leaves no temporary behind.
  EXPECT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "1"}).status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dropIn).parent_path()), {}), 1);

  Outcome off = run(tree.root(), logind, {"-a", "disablesleep", "0"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(fs::exists(dropIn));
  EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), "0");
  // Nothing to remove is no failure.
  EXPECT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "0"}).status, 0);
  EXPECT_EQ(logind.calls, (std::vector<std::string>{"get", "get", "get", "get", "get", "get"}));
}

// The drop-in's directory goes with the drop-in only when the tool made it
// for the drop-in and nobody else has put anything in it since.
TEST(PowerToolTest, DropInDirectoryGoesOnlyWhenMadeForIt) {
  const std::string directory = "run/systemd/logind.conf.d";
  const struct {
    const char* name;
    Files before;
    int disables;         // runs of -a disablesleep 1
    Files during;         // written between the last disable and the enable
    bool expectMadeLine;  // in the drop-in after the disables
    bool directoryStays;
  } cases[] = {
      {"made by the tool", {}, 1, {}, true, false},
      {"made by the tool, written twice", {}, 2, {}, true, false},
      {"there before, empty", {{directory + "/.keep", ""}}, 1, {}, false, true},
      {"there before, with a file of the administrator's",
       {{directory + "/10-admin.conf", "[Login]\n"}}, 1, {}, false, true},
      {"made by the tool, a file added during the hold", {}, 1,
       {{directory + "/10-admin.conf", "[Login]\n"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree(c.before);
    // An empty directory is all that .keep stands for.
    fs::remove(tree.root() + "/" + directory + "/.keep");
    FakeLogind logind;
    for (int i = 0; i < c.disables; ++i) {
      ASSERT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "1"}).status, 0);
    }
    EXPECT_EQ(slurp(tree.root() + "/" + kDropIn),
              std::string(kDropInText) + (c.expectMadeLine ? kMadeDirectoryLine : ""));
    tree.write(c.during);

    Outcome off = run(tree.root(), logind, {"-a", "disablesleep", "0"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(tree.root() + "/" + kDropIn));
    EXPECT_EQ(fs::exists(tree.root() + "/" + directory), c.directoryStays);
    EXPECT_TRUE(fs::is_directory(tree.root() + "/run/systemd"));
    for (const auto& [path, content] : c.before) {
      if (fs::path(path).filename() != ".keep") {
        EXPECT_EQ(slurp(tree.root() + "/" + path), content);
      }
    }
    for (const auto& [path, content] : c.during) EXPECT_EQ(slurp(tree.root() + "/" + path), content);
  }

  // A change that does not take leaves no directory behind either.
  FixtureTree refused(Files{{"etc/systemd/logind.conf.d/zz-admin.conf", "[Login]\nHandleLidSwitch=suspend\n"}});
  FakeLogind logind;
  EXPECT_EQ(run(refused.root(), logind, {"-a", "disablesleep", "1"}).status, 1);
  EXPECT_FALSE(fs::exists(refused.root() + "/" + directory));
}

TEST(PowerToolTest, EnablingLeavesTheUsersOwnSettingAlone) {
  FixtureTree tree(Files{{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n"}});
  FakeLogind logind;
  ASSERT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "1"}).status, 0);
  ASSERT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "0"}).status, 0);
  EXPECT_EQ(slurp(tree.root() + "/etc/systemd/logind.conf"), "[Login]\nHandleLidSwitch=ignore\n");
  EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), "1");
}

TEST(PowerToolTest, DropInPrecedence) {
  // A setting that wins over ours makes the change fail and leaves no
  // drop-in behind, with or without a running logind.
  const struct {
    const char* name;
    Files files;
    bool takes;
  } cases[] = {
      {"ours overrides the main file", {{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=suspend\n"}}, true},
      {"ours overrides an earlier drop-in",
       {{"etc/systemd/logind.conf.d/50-admin.conf", "[Login]\nHandleLidSwitchDocked=suspend\n"}}, true},
      {"a drop-in sorting after ours wins",
       {{"etc/systemd/logind.conf.d/zz-admin.conf", "[Login]\nHandleLidSwitchExternalPower=suspend\n"}}, false},
      {"the same name in /etc masks ours",
       {{std::string("etc/systemd/logind.conf.d/") + kDropInName, "[Login]\n"}}, false},
  };
  for (bool running : {false, true}) {
    for (const auto& c : cases) {
      FixtureTree tree(c.files);
      FakeLogind logind(running ? tree.root() : "");
      Outcome r = run(tree.root(), logind, {"-a", "disablesleep", "1"});
      EXPECT_EQ(r.status, c.takes ? 0 : 1) << c.name << r.err;
      EXPECT_EQ(fs::exists(tree.root() + "/" + kDropIn), c.takes) << c.name;
      EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), c.takes ? "1" : "0") << c.name;
      if (!c.takes) {
        EXPECT_NE(r.err.find("pmset: lid sleep stays on: a logind setting that sorts after ours overrides it"),
                  std::string::npos) << r.err;
        // logind never saw our drop-in, so nothing was reloaded.
        EXPECT_EQ(std::count(logind.calls.begin(), logind.calls.end(), "reload"), 0) << c.name;
      }
    }
  }
}

TEST(PowerToolTest, FollowsNoSymbolicLinks) {
  FixtureTree tree;
  FixtureTree elsewhere;
  // A symlinked directory on the way is refused.
  fs::create_directories(tree.root() + "/run");
  fs::create_directory_symlink(elsewhere.root(), tree.root() + "/run/systemd");
  FakeLogind logind;
  Outcome r = run(tree.root(), logind, {"-a", "disablesleep", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("couldn't open the directory"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere.root()));

  // A symlink at the drop-in's own name is replaced, its target untouched.
  FixtureTree second({{"target", "keep\n"}, {"run/systemd/logind.conf.d/.keep", ""}});
  fs::create_symlink(second.root() + "/target", second.root() + "/" + kDropIn);
  EXPECT_EQ(run(second.root(), logind, {"-a", "disablesleep", "1"}).status, 0);
  EXPECT_FALSE(fs::is_symlink(second.root() + "/" + kDropIn));
  EXPECT_EQ(slurp(second.root() + "/target"), "keep\n");
  EXPECT_EQ(slurp(second.root() + "/" + kDropIn), kDropInText);
}

TEST(PowerToolTest, WriteFailureIsReportedAndLeavesNoTemporary) {
  // A directory in the drop-in's place cannot be replaced by the file.
  FixtureTree tree(Files{{kDropIn + "/occupied", ""}});
  FakeLogind logind;
  Outcome r = run(tree.root(), logind, {"-a", "disablesleep", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pmset: couldn't write " + tree.root() + "/" + kDropIn + ": ", 0), 0u) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(tree.root() + "/" + kDropIn).parent_path()), {}), 1);
  EXPECT_TRUE(logind.calls.empty());

  Outcome off = run(tree.root(), logind, {"-a", "disablesleep", "0"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err.rfind("pmset: couldn't remove " + tree.root() + "/" + kDropIn + ": ", 0), 0u) << off.err;
}

TEST(PowerToolTest, RunningLogindIsAskedAndReloaded) {
  FixtureTree tree(Files{{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitchDocked=suspend\n"}});
  FakeLogind logind(tree.root());

  Outcome g = run(tree.root(), logind, {"-g"});
  EXPECT_EQ(sleepDisabledField(g.out), "0");
  EXPECT_NE(g.out.find("(systemd-logind)"), std::string::npos) << g.out;

  logind.calls.clear();
  Outcome on = run(tree.root(), logind, {"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.err;
  // Running? Reload, until it took; then what the lid really does.
  EXPECT_EQ(logind.calls, (std::vector<std::string>{"get", "reload", "get", "get", "inhibitors"}));
  EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), "1");

  logind.calls.clear();
  EXPECT_EQ(run(tree.root(), logind, {"-a", "disablesleep", "0"}).status, 0);
  EXPECT_EQ(logind.calls, (std::vector<std::string>{"get", "reload", "get"}));
  EXPECT_EQ(sleepDisabledField(run(tree.root(), logind, {"-g"}).out), "0");
}

TEST(PowerToolTest, LogindThatDoesNotReloadIsAFailure) {
  FixtureTree tree;
  FakeLogind logind(tree.root());
  logind.reloadTakesEffect = false;
  int pauses = 0;
  Outcome r = run(tree.root(), logind, {"-a", "disablesleep", "1"}, &pauses);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pmset: systemd-logind did not take the new lid-switch setting\n");
  // Three checks, then our drop-in goes and logind is made to re-read.
  EXPECT_EQ(logind.calls,
            (std::vector<std::string>{"get", "reload", "get", "get", "get", "reload", "get"}));
  EXPECT_EQ(pauses, 2);
  EXPECT_FALSE(fs::exists(tree.root() + "/" + kDropIn));

  FakeLogind refusing(tree.root());
  refusing.reloadError = "Access denied";
  r = run(tree.root(), refusing, {"-a", "disablesleep", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pmset: couldn't make systemd-logind re-read its configuration: Access denied\n");
}

TEST(LidSwitchBlockersTest, OnlyBlockLocksOnTheLidSwitchCount) {
  const struct {
    const char* what;
    const char* mode;
    bool blocks;
  } cases[] = {
      {"handle-lid-switch", "block", true},
      {"sleep:handle-lid-switch", "block", true},
      {"handle-lid-switch:idle", "block", true},
      {"handle-lid-switch", "delay", false},
      {"sleep:idle", "block", false},
      {"handle-lid-switch-x", "block", false},
      {"xhandle-lid-switch", "block", false},
      {"", "block", false},
  };
  for (const auto& c : cases) {
    Inhibitor lock{c.what, "who", "why", c.mode, 1000, 42};
    EXPECT_EQ(lidSwitchBlockers({lock}).size(), c.blocks ? 1u : 0u) << c.what << " " << c.mode;
  }
}

// Every lid action ignore, but another program holds the lid lock: closing
// the lid does what that program says, so lid sleep does not read as off.
TEST(PowerToolTest, ListingNamesWhoHandlesTheLid) {
  FixtureTree tree(Files{{"etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n"}});
  FakeLogind logind(tree.root());
  Outcome free = run(tree.root(), logind, {"-g"});
  EXPECT_EQ(sleepDisabledField(free.out), "1");
  EXPECT_NE(free.out.find("\n LidSwitchHandledBy\tsystemd-logind\n"), std::string::npos) << free.out;

  logind.locks = {{"handle-lid-switch", "PowerDevil", "KDE handles the lid\nSleepDisabled 1", "block", 1000, 812},
                  {"sleep:handle-lid-switch", "gsd-power", "External monitor attached", "block", 120, 1503}};
  Outcome held = run(tree.root(), logind, {"-g"});
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out,
            "Lid-switch settings (systemd-logind):\n"
            " SleepDisabled\t\t0\n"
            " HandleLidSwitch\t\tignore\n"
            " HandleLidSwitchExternalPower\t(as HandleLidSwitch)\n"
            " HandleLidSwitchDocked\tignore\n"
            " LidSwitchHandledBy\tPowerDevil (uid 1000, pid 812): KDE handles the lid SleepDisabled 1\n"
            " LidSwitchHandledBy\tgsd-power (uid 120, pid 1503): External monitor attached\n");

  // A list that cannot be read promises nothing.
  logind.locks.clear();
  logind.inhibitorsError = "couldn't list systemd-logind's inhibitors: Timeout";
  Outcome unknown = run(tree.root(), logind, {"-g"});
  EXPECT_EQ(sleepDisabledField(unknown.out), "0");
  EXPECT_NE(unknown.out.find("\n LidSwitchHandledBy\tunknown (couldn't list systemd-logind's inhibitors: Timeout)\n"),
            std::string::npos) << unknown.out;
}

TEST(PowerToolTest, DisablingUnderAnotherProgramsLidLockIsUndone) {
  const struct {
    const char* name;
    std::vector<Inhibitor> locks;
    std::string inhibitorsError;
    std::string err;
  } cases[] = {
      {"a lock holder",
       {{"handle-lid-switch", "PowerDevil", "KDE handles the lid", "block", 1000, 812}},
       "",
       "pmset: lid sleep stays on: PowerDevil (uid 1000, pid 812): KDE handles the lid handles the "
       "lid switch itself; removed our drop-in\n"},
      {"an unreadable list", {}, "couldn't list systemd-logind's inhibitors: Access denied",
       "pmset: couldn't list systemd-logind's inhibitors: Access denied; removed our drop-in\n"},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    FakeLogind logind(tree.root());
    logind.locks = c.locks;
    logind.inhibitorsError = c.inhibitorsError;
    Outcome r = run(tree.root(), logind, {"-a", "disablesleep", "1"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(fs::exists(tree.root() + "/" + kDropIn)) << c.name;
    // Taken back, and logind made to forget it.
    EXPECT_EQ(logind.calls, (std::vector<std::string>{"get", "reload", "get", "get", "inhibitors",
                                                      "reload", "get"}))
        << c.name;
    EXPECT_EQ(logind.lidSwitchSettings()->handleLidSwitch, "suspend") << c.name;
  }
}

TEST(PowerToolTest, SleepNow) {
  FixtureTree tree;
  FakeLogind logind;
  Outcome ok = run(tree.root(), logind, {"sleepnow"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(logind.calls, std::vector<std::string>{"suspend"});

  logind.suspendError = "Access denied";
  Outcome failed = run(tree.root(), logind, {"sleepnow"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "pmset: couldn't ask systemd-logind to suspend: Access denied\n");
}

TEST(PowerToolTest, BadArgumentsChangeNothing) {
  const std::vector<std::string> cases[] = {
      {},
      {"-g", "extra"},
      {"-G"},
      {"-a", "disablesleep"},
      {"-a", "disablesleep", "2"},
      {"-a", "disablesleep", "01"},
      {"-a", "disablesleep", "1", "1"},
      {"-b", "disablesleep", "1"},
      {"-a", "sleep", "1"},
      {"sleepnow", "now"},
      {"SLEEPNOW"},
      {"--help", "-g"},
      {"--version", "1"},
      {"-version"},
  };
  for (const auto& arguments : cases) {
    FixtureTree tree;
    FakeLogind logind;
    Outcome r = run(tree.root(), logind, arguments);
    std::string shown;
    for (const auto& a : arguments) shown += " '" + a + "'";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("unsupported arguments:" + (arguments.empty() ? std::string(" none") : shown)),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pmset -g | -a disablesleep 0|1 | sleepnow"), std::string::npos) << r.err;
    EXPECT_TRUE(logind.calls.empty()) << shown;
    EXPECT_TRUE(fs::is_empty(tree.root())) << shown;
  }
}

// --help and --version answer on stdout and touch neither logind nor a file.
TEST(PowerToolTest, HelpAndVersionChangeNothing) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> printed;
  } cases[] = {
      {{"--help"},
       {"usage: pmset -g | -a disablesleep 0|1 | sleepnow\n", "\n  -g ", "\n  -a disablesleep 1 ",
        "\n  -a disablesleep 0 ", "\n  sleepnow ", "\n  --version ", "Exit status: 0 done;"}},
      {{"--version"}, {"pmset 9.8.7\n"}},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    FakeLogind logind;
    Outcome r = run(tree.root(), logind, c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments[0];
    EXPECT_EQ(r.err, "") << c.arguments[0];
    for (const auto& text : c.printed) EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_TRUE(logind.calls.empty()) << c.arguments[0];
    EXPECT_TRUE(fs::is_empty(tree.root())) << c.arguments[0];
  }
}

}  // namespace
}  // namespace orvale::powertool
