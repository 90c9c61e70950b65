// The built test flavour of the power tool, run as the daemon runs it. Its
// root and busctl path are compiled into it (ORVALE_POWER_TOOL_TEST_ROOT).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "Command.h"
#include "DropIn.h"

namespace orvale::powertool {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = TEST_ROOT;
const std::string kDropInPath = kRoot + kDropInDirectory + "/" + kDropInName;

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

CommandResult tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOOL_PATH);
  return runCommand(arguments);
}

class PowerToolBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kRoot);
    fs::create_directories(kRoot);
  }
  void TearDown() override { fs::remove_all(kRoot); }
};

TEST_F(PowerToolBinaryTest, FourArgumentListsWithoutLogind) {
  CommandResult before = tool({"-g"});
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.output.find("\n SleepDisabled\t\t0\n"), std::string::npos) << before.output;

  CommandResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_EQ(on.output, "");
  EXPECT_EQ(slurp(kDropInPath), kDropInText);
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t1\n"), std::string::npos);

  CommandResult off = tool({"-a", "disablesleep", "0"});
  EXPECT_EQ(off.status, 0) << off.output;
  EXPECT_FALSE(fs::exists(kDropInPath));
  EXPECT_NE(tool({"-g"}).output.find("\n SleepDisabled\t\t0\n"), std::string::npos);

  CommandResult sleep = tool({"sleepnow"});
  EXPECT_EQ(sleep.status, 1);
  EXPECT_EQ(sleep.output,
            "orvale-pmset-test: couldn't ask systemd-logind to suspend: busctl could not be started\n");
}

TEST_F(PowerToolBinaryTest, UsersOwnSettingReadsAsDisabled) {
  writeFile(kRoot + "/etc/systemd/logind.conf", "[Login]\nHandleLidSwitch=ignore\n");
  CommandResult listing = tool({"-g"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.output.find("\n SleepDisabled\t\t1\n"), std::string::npos) << listing.output;
}

TEST_F(PowerToolBinaryTest, BadArguments) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"-a", "disablesleep", "yes"}, {"disablesleep", "1"}, {"-g", "-g"}}) {
    CommandResult r = tool(arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: orvale-pmset-test -g | -a disablesleep 0|1 | sleepnow\n"),
              std::string::npos) << r.output;
  }
  EXPECT_TRUE(fs::is_empty(kRoot));
}

// A stand-in busctl plays a running logind: it records each call and
// answers the properties from a state file that a KillUnit call (the
// reload) refreshes from whether the drop-in exists.
TEST_F(PowerToolBinaryTest, RunningLogindThroughBusctl) {
  const std::string log = kRoot + "/busctl.log";
  const std::string state = kRoot + "/logind-state";
  writeFile(state, "s \"suspend\"\ns \"\"\ns \"ignore\"\n");
  writeFile(kRoot + "/usr/bin/busctl",
            "#!/bin/sh\n"
            "echo \"$*\" >> '" + log + "'\n"
            "case \"$3\" in\n"
            "  get-property) cat '" + state + "' ;;\n"
            "  call) if [ \"$7\" = KillUnit ]; then\n"
            "          if [ -e '" + kDropInPath + "' ]; then printf 's \"ignore\"\\ns \"ignore\"\\ns \"ignore\"\\n';\n"
            "          else printf 's \"suspend\"\\ns \"\"\\ns \"ignore\"\\n'; fi > '" + state + "'\n"
            "        fi ;;\n"
            "esac\n");
  fs::permissions(kRoot + "/usr/bin/busctl", fs::perms::owner_all);

  EXPECT_NE(tool({"-g"}).output.find("(systemd-logind):\n SleepDisabled\t\t0\n"), std::string::npos);
  CommandResult on = tool({"-a", "disablesleep", "1"});
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_NE(tool({"-g"}).output.find("(systemd-logind):\n SleepDisabled\t\t1\n"), std::string::npos);
  EXPECT_EQ(tool({"sleepnow"}).status, 0);

  const std::string get =
      "--system --timeout=5 get-property org.freedesktop.login1 /org/freedesktop/login1 "
      "org.freedesktop.login1.Manager HandleLidSwitch HandleLidSwitchExternalPower HandleLidSwitchDocked\n";
  EXPECT_EQ(slurp(log),
            get +  // -g
            get +  // is logind running?
            "--system --timeout=5 call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
            "org.freedesktop.systemd1.Manager KillUnit ssi systemd-logind.service main 1\n" +
            get +  // did it take the setting?
            get +  // -g
            "--system --timeout=5 call org.freedesktop.login1 /org/freedesktop/login1 "
            "org.freedesktop.login1.Manager Suspend b false\n");
}

}  // namespace
}  // namespace orvale::powertool
