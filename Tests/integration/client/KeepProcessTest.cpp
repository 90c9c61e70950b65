// keep's supervision over the real system: each case runs it in a process
// of its own, started as whoever runs keep may start it (SIGCHLD ignored or
// blocked), with a real command and real signals and a hold that always
// holds; that process then ends as keep does. The daemon plays no part.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

#include "Files.h"
#include "Keep.h"
#include "KeepProcess.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using cli::KeepHold;

enum class Entry { asIs, childIgnored, childBlocked };

const char* name(Entry entry) {
  switch (entry) {
    case Entry::asIs:
      return "SIGCHLD as is";
    case Entry::childIgnored:
      return "SIGCHLD ignored";
    case Entry::childBlocked:
      return "SIGCHLD blocked";
  }
  return "";
}

constexpr Entry kEntries[] = {Entry::asIs, Entry::childIgnored, Entry::childBlocked};

// Holds for ever; each heartbeat is a line in `beats`.
class HoldingHold final : public KeepHold {
 public:
  explicit HoldingHold(std::string beats) : beats_(std::move(beats)) {}
  Beat heartbeat() override {
    std::ofstream(beats_, std::ios::app) << "beat\n";
    return Beat::holding;
  }
  std::string endedBecause() override { return "never"; }
  std::string afterLoss() override { return "never"; }
  void leave() override {}

 private:
  std::string beats_;
};

class KeepProcessTest : public testing::Test {
 protected:
  // Runs keep with `command` in a child process entered as `entry` says;
  // `during` runs meanwhile with the child's pid. Returns the child's wait
  // status, or none when it did not end within 20 s (it is killed then).
  std::optional<int> runKeep(Entry entry, std::vector<std::string> command,
                             const std::function<void(pid_t)>& during = {}) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      // The commands' core files are not wanted here.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (entry == Entry::childIgnored) ::signal(SIGCHLD, SIG_IGN);
      if (entry == Entry::childBlocked) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGCHLD);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
      }
      cli::Ending ending;
      {
        KeepSignals signals(true);
        if (!signals.ok()) ::_exit(99);
        CommandProcess system(command, signals, [] { return -1; });
        HoldingHold hold(beats());
        cli::KeepSettings settings;
        settings.heartbeatInterval = std::chrono::milliseconds(200);
        settings.command = command;
        std::ostringstream out;
        std::ofstream err(dir_.path() + "/err");
        ending = cli::superviseKeep(settings, system, hold, out, err);
      }
      ::_exit(finish(ending));
    }
    if (during) during(child);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    return status;
  }

  std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }
  std::string beats() const { return dir_.path() + "/beats"; }
  std::string ready() const { return dir_.path() + "/ready"; }
  std::string err() const {
    std::ifstream in(dir_.path() + "/err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t beatCount() const {
    std::ifstream in(beats());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  test::TempDir dir_{"orvale-keep"};
};

// Its exit status passed on, or its signal taken: keep dies by the signal
// that killed the command, with no core file of its own. Ignored on entry,
// SIGCHLD would once have had the kernel reap the command unseen, and keep
// wait on it for ever.
TEST_F(KeepProcessTest, KeepEndsAsItsCommandDid) {
  for (Entry entry : kEntries) {
    SCOPED_TRACE(name(entry));
    for (int code : {0, 1, 3, 255}) {
      SCOPED_TRACE(code);
      const auto status = runKeep(entry, shell("exit " + std::to_string(code)));
      ASSERT_TRUE(status) << "keep did not end";
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      EXPECT_EQ(WEXITSTATUS(*status), code);
    }
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGSEGV, SIGPIPE, SIGALRM,
                       SIGTERM, SIGUSR1, SIGUSR2}) {
      SCOPED_TRACE(strsignal(signal));
      const auto status = runKeep(entry, shell("kill -" + std::to_string(signal) + " $$"));
      ASSERT_TRUE(status) << "keep did not end";
      ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
      EXPECT_EQ(WTERMSIG(*status), signal);
      EXPECT_FALSE(WCOREDUMP(*status));
    }
  }
}

TEST_F(KeepProcessTest, ACommandThatCannotStart) {
  const std::string notExecutable = dir_.path() + "/script";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  const struct {
    std::vector<std::string> command;
    int status;
    std::string err;
  } cases[] = {
      {{dir_.path() + "/none"}, 127, dir_.path() + "/none: No such file or directory"},
      {{"no-such-command-anywhere"}, 127, "no-such-command-anywhere: No such file or directory"},
      {{notExecutable}, 126, notExecutable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    const auto status = runKeep(Entry::asIs, c.command);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(err(), "orvale-power: " + c.err + "\n");
  }
}

// A signal sent to keep reaches the command, which decides what it means.
TEST_F(KeepProcessTest, SignalsSentToKeepReachTheCommand) {
  const struct {
    int signal;
    std::string trap;
    bool killed;
    int value;
  } cases[] = {
      {SIGTERM, "trap 'exit 42' TERM", false, 42},
      {SIGHUP, "trap 'exit 43' HUP", false, 43},
      {SIGINT, "trap 'exit 44' INT", false, 44},
      {SIGQUIT, "trap 'exit 45' QUIT", false, 45},
      {SIGUSR2, "trap 'exit 46' USR2", false, 46},
      {SIGUSR1, "true", true, SIGUSR1},  // not caught: it kills the command, then keep
  };
  for (Entry entry : kEntries) {
    SCOPED_TRACE(name(entry));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.trap);
      fs::remove(ready());
      const auto status = runKeep(
          entry,
          shell(c.trap + "; touch '" + ready() + "'; while :; do sleep 0.02; done"),
          [&](pid_t keep) {
            ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
            ::kill(keep, c.signal);
          });
      ASSERT_TRUE(status) << "keep did not end";
      if (c.killed) {
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.value);
      } else {
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.value);
      }
    }
  }
}

// Signals every 10 ms hold no heartbeat back: three go out (one per 200 ms)
// while they keep coming, and each signal reached the command.
TEST_F(KeepProcessTest, HeartbeatsGoOutWhileSignalsKeepComing) {
  const std::string stop = dir_.path() + "/stop";
  const std::string received = dir_.path() + "/received";
  const auto status = runKeep(
      Entry::asIs,
      shell("trap 'echo >> " + received + "' USR2; touch '" + ready() + "'; while [ ! -e '" +
            stop + "' ]; do sleep 0.01; done"),
      [&](pid_t keep) {
        ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
        int sent = 0;
        const bool beat = eventually([&] {
          ::kill(keep, SIGUSR2);
          ++sent;
          return beatCount() >= 3;
        });
        std::ofstream(stop).flush();
        EXPECT_TRUE(beat) << "no heartbeat while " << sent << " signals came";
      });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(fs::exists(received)) << "the signals did not reach the command";
}

}  // namespace
}  // namespace orvale
