// The one spawner of the daemon and its tools, and the power-tool adapter
// over it, with shell scripts standing in for the programs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Posix/Pmset.h"
#include "Posix/Spawn.h"
#include "RecordingLog.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using posix::runProgram;

// Checks runProgram(), which starts a program without a shell and reports whether it started, its
// joined output and its exit status or launch error. The fixture writes shell scripts into a
// temporary directory, and the tests compare what they print, including what they see of their own
// descriptors and signals. The last test goes through PmsetTool, which reduces such a run to its
// text and logs a launch failure.
class SpawnTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Sets the execute bit, without which the launch fails with EACCES, as the launch-failure test
    // shows.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  test::TempDir tmp_{"spawn_test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SpawnTest, JoinsStdoutAndStderrAndReportsTheExitStatus) {
  auto tool = script("tool", "echo out1\necho err1 >&2\necho out2\nexit 3\n");
  posix::ProgramRun run = runProgram(tool, {"-g"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.output, "out1\nerr1\nout2\n");
  // The decoded exit code, not the raw status from wait, which would be 768 on Linux for an exit
  // of 3.
  EXPECT_EQ(run.exitStatus, 3);
}

TEST_F(SpawnTest, PassesArgumentsUnchangedWithoutShell) {
  auto tool = script("tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::string planted = (dir_ / "pwned").string();
  // The text must come back literally: a shell in between would split "a b", run the touch and
  // drop the empty argument.
  EXPECT_EQ(runProgram(tool, {"a b", "$(touch " + planted + ")", "; rm -rf /", ""}).output,
            "[a b][$(touch " + planted + ")][; rm -rf /][]");
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(SpawnTest, LaunchFailureSaysWhy) {
  auto notExecutable = script("plain", "echo hi\n");
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  // launchError is an errno value: ENOENT for a path with no file, EACCES for a file without the
  // execute bit.
  const struct {
    std::string path;
    int error;
  } cases[] = {{(dir_ / "missing").string(), ENOENT}, {notExecutable, EACCES}};
  for (const auto& c : cases) {
    posix::ProgramRun run = runProgram(c.path, {});
    EXPECT_FALSE(run.started) << c.path;
    EXPECT_EQ(run.launchError, c.error) << c.path;
    EXPECT_EQ(run.output, "") << c.path;
  }
}

TEST_F(SpawnTest, ReadsEverythingBeforeWaiting) {
  // Far more than a pipe buffer: a wait before reading would deadlock.
  auto tool = script("tool", "head -c 2000000 /dev/zero | tr '\\0' 'x'\necho done >&2\n");
  const std::string out = runProgram(tool, {}).output;
  // The 2000000 bytes from head and the five of "done\n"; a smaller total would mean that reading
  // stopped early.
  ASSERT_EQ(out.size(), 2000005u);
  EXPECT_EQ(out.substr(out.size() - 5), "done\n");
}

TEST_F(SpawnTest, ChildGetsNullInputAndNoOtherDescriptor) {
  // A descriptor left open without close-on-exec by someone else, at a number
  // the shell does not use for its own pipes.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  constexpr int kLeaked = 57;
  // The copy made by dup2 has close-on-exec off, so only the spawner can keep it from the program.
  // The script names 57 literally and must match this constant.
  ASSERT_EQ(::dup2(opened, kLeaked), kLeaked);
  ::close(opened);
  auto tool = script("tool",
                     "[ -e /proc/$$/fd/57 ] && echo leaked || echo clean\n"
                     "readlink /proc/$$/fd/0\n");
  const std::string out = runProgram(tool, {}).output;
  ::close(kLeaked);
  // The second line is where the script's descriptor 0 points, so the program cannot read the
  // daemon's own input.
  EXPECT_EQ(out, "clean\n/dev/null\n");
}

TEST_F(SpawnTest, ChildGetsDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  sigset_t blocked;
  sigset_t old;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGHUP);
  // Both a blocked mask and an ignored signal pass through exec, so the spawner has to undo each
  // of them for the child.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  // exec: the tool reads its own status, not a shell's that may be forking.
  auto tool = script("tool", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status\n");
  // The mask and the action are put back right after the run and before the checks, so a failed
  // ASSERT cannot leave them changed for later tests.
  const std::string out = runProgram(tool, {}).output;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
  // SIGHUP is signal 1 (bit 0), SIGTERM 15 (bit 14).
  const auto blk = out.find("SigBlk:");
  const auto ign = out.find("SigIgn:");
  ASSERT_NE(blk, std::string::npos) << out;
  ASSERT_NE(ign, std::string::npos) << out;
  // The 7 steps over the label, and the rest is read as hex. A blocked SIGHUP would set the lowest
  // bit, and an ignored SIGTERM would set 4000 in the other mask.
  EXPECT_EQ(std::stoull(out.substr(blk + 7), nullptr, 16) & 1u, 0u) << out;
  EXPECT_EQ(std::stoull(out.substr(ign + 7), nullptr, 16) & (1ull << 14), 0u) << out;
}

TEST_F(SpawnTest, PowerToolReturnsOutputWhateverTheStatusAndLogsALaunchFailure) {
  fakes::RecordingLog log;
  PmsetTool failing(script("tool", "echo SleepDisabled 1\nexit 3\n"), log);
  // The exit status 3 is neither returned nor logged; only a program that never started counts as
  // an error here.
  EXPECT_EQ(failing.run({"-g"}), "SleepDisabled 1\n");
  EXPECT_TRUE(log.lines().empty());

  const std::string missing = (dir_ / "missing").string();
  PmsetTool absent(missing, log);
  EXPECT_EQ(absent.run({"-g"}), "");
  // The whole line is compared: the level the log puts in front, the path, and the system's text
  // for ENOENT.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error: pmset couldn't run: " + missing +
                                                  ": No such file or directory"});
}

}  // namespace
}  // namespace orvale
