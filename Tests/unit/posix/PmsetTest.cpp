/*
 * Runs small shell scripts through pmset() in place of the real tool and checks the returned text
 * and the logged lines. The text is stdout and stderr joined, and it comes back whatever the exit
 * status. Output that is not valid UTF-8 gives an empty string and no log line, while a program
 * that cannot be started gives an empty string and one error. The fixture supplies the script
 * directory and a log that records its lines, and a last test checks that PmsetTool forwards to
 * the same runner.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Pmset.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;

struct Line {
  bool error;
  std::string text;
};

class RecordingLog final : public Log {
 public:
  void info(const std::string& m) override { lines.push_back({false, m}); }
  void error(const std::string& m) override { lines.push_back({true, m}); }
  std::vector<Line> lines;
};

// A scratch directory with executable shell scripts standing in for the tool.
class PmsetTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The stream is a temporary and closes here. Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  test::TempDir tmp_{"pmset_test"};
  fs::path dir_ = tmp_.path();
  RecordingLog log_;
};

TEST_F(PmsetTest, ReturnsStdoutAndStderrJoined) {
  auto tool = script("tool", "echo out1\necho err1 >&2\necho out2\n");
  // The err1 line keeps its place between the two stdout lines, so the streams must share one
  // channel; reading them one after the other would lose that order.
  EXPECT_EQ(pmset(tool, {"-g"}, log_), "out1\nerr1\nout2\n");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PmsetTest, PassesArgumentsUnchangedWithoutShell) {
  auto tool = script("tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::string marker = (dir_ / "pwned").string();
  EXPECT_EQ(pmset(tool, {"-a", "disablesleep", "1"}, log_), "[-a][disablesleep][1]");
  // A shell would run the touch and create the marker file. The empty last argument must arrive as
  // an argument of its own, seen as the final [].
  EXPECT_EQ(pmset(tool, {"a b", "$(touch " + marker + ")", "; rm -rf /", ""}, log_),
            "[a b][$(touch " + marker + ")][; rm -rf /][]");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PmsetTest, NonZeroExitStillYieldsText) {
  auto tool = script("tool", "echo SleepDisabled 1\nexit 3\n");
  EXPECT_EQ(pmset(tool, {"-g"}, log_), "SleepDisabled 1\n");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PmsetTest, InvalidUtf8GivesEmptyString) {
  // The doubled backslashes leave octal escapes in the script, which its printf turns into bytes:
  // \377 becomes the single byte FF.
  struct Case {
    const char* printf;
    bool valid;
  } cases[] = {
      {"SleepDisabled 1\\n\\377\\n", false},
      {"\\300\\200", false},          // overlong NUL
      {"\\355\\240\\200", false},     // a surrogate
      {"caf\\303", false},            // cut sequence
      {"caf\\303\\251 \\342\\202\\254\\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto tool = script("tool", std::string("printf '") + c.printf + "'\n");
    const std::string out = pmset(tool, {}, log_);
    if (c.valid) {
      std::string expected;
      // The expected bytes come from running the same printf through popen, so the escapes need
      // not be decoded a second time here.
      std::FILE* p = ::popen((std::string("printf '") + c.printf + "'").c_str(), "r");
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, n);
      ::pclose(p);
      EXPECT_EQ(out, expected) << c.printf;
    } else {
      // One bad byte discards the whole output, even the readable "SleepDisabled 1" before it.
      EXPECT_EQ(out, "") << c.printf;
    }
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PmsetTest, LaunchFailureLogsOneErrorAndReturnsEmpty) {
  const std::string missing = (dir_ / "missing").string();
  auto notExecutable = script("plain", "echo hi\n");
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  for (const std::string& path : {missing, std::string(notExecutable)}) {
    // Both rounds share the fixture's log, so it is emptied for the count of one to hold.
    log_.lines.clear();
    EXPECT_EQ(pmset(path, {"-g"}, log_), "") << path;
    ASSERT_EQ(log_.lines.size(), 1u) << path;
    EXPECT_TRUE(log_.lines[0].error);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the size
    // check after it requires a reason behind the prefix.
    EXPECT_EQ(log_.lines[0].text.rfind("pmset couldn't run: ", 0), 0u) << log_.lines[0].text;
    EXPECT_GT(log_.lines[0].text.size(), std::string("pmset couldn't run: ").size());
  }
}

TEST_F(PmsetTest, ReadsEverythingBeforeWaiting) {
  // Far more than a pipe buffer: a wait before reading would deadlock.
  auto tool = script("tool", "head -c 2000000 /dev/zero | tr '\\0' 'x'\necho done >&2\n");
  const std::string out = pmset(tool, {}, log_);
  // 2000000 bytes of x and the five of "done\n".
  ASSERT_EQ(out.size(), 2000005u);
  EXPECT_EQ(out.substr(out.size() - 5), "done\n");
}

TEST_F(PmsetTest, ChildInheritsNoOtherDescriptor) {
  // A descriptor left open without close-on-exec by someone else, at a number
  // the shell does not use for its own pipes.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  constexpr int kLeaked = 57;
  // dup2 leaves close-on-exec off on the new descriptor, so it would reach the program unless the
  // spawner closes it. The script spells out the same number 57, and the two must change together.
  ASSERT_EQ(::dup2(opened, kLeaked), kLeaked);
  ::close(opened);
  auto tool = script("tool",
                     "[ -e /proc/$$/fd/57 ] && echo leaked || echo clean\n"
                     "[ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] && echo stdio\n");
  const std::string out = pmset(tool, {}, log_);
  ::close(kLeaked);
  EXPECT_EQ(out, "clean\nstdio\n");
}

TEST_F(PmsetTest, ChildGetsDefaultSignalHandling) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // An ignored signal stays ignored across exec, so the child sees the default only if the spawner
  // resets it.
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  auto tool = script("tool", "grep SigIgn /proc/$$/status\n");
  const std::string out = pmset(tool, {}, log_);
  ::sigaction(SIGTERM, &previous, nullptr);
  // SIGTERM is signal 15: bit 14 of the ignored mask must be clear.
  ASSERT_EQ(out.rfind("SigIgn:", 0), 0u) << out;
  // Skips the seven characters of "SigIgn:"; stoull passes over the blank that follows and reads
  // the mask as hex. An ignored SIGTERM would show as 4000. The old action is already restored
  // above, so a failed check does not leave the signal ignored for later tests.
  const unsigned long long mask = std::stoull(out.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 14), 0u) << out;
}

TEST(PmsetToolTest, ForwardsToTheRunner) {
  RecordingLog log;
  PmsetTool tool("/bin/echo", log);
  // The newline comes from echo itself; run() returns the output untrimmed.
  EXPECT_EQ(tool.run({"sleepnow"}), "sleepnow\n");
}

}  // namespace
}  // namespace orvale
