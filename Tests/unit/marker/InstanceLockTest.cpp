// The one-daemon lock beside the marker, in a temporary tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Marker/FileInstanceLock.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using Result = InstanceLock::Result;

// Checks the file lock that admits one daemon at a time, each test but the path check using its
// own temporary directory. tryAcquire() answers acquired, heldByAnother or unavailable and
// explains a refusal in `why`; destroying the lock object gives the lock up. The later tests also
// fork a child that keeps the descriptor from toolDescriptor() open, which shows that a new daemon
// waits for an earlier one's tools separately from the daemon's own hold.
TEST(InstanceLockTest, LivesBesideTheMarker) {
  EXPECT_EQ(lockPathBeside("/var/lib/orvale/PowerHelper.marker"), "/var/lib/orvale/PowerHelper.lock");
}

TEST(InstanceLockTest, OneHolderAtATime) {
  test::TempDir tmp("lock_test");
  // The two directories above the file do not exist yet, so acquiring the lock has to create them.
  const std::string path = tmp.path() + "/state/Orvale/PowerHelper.lock";
  std::string why;
  auto first = std::make_unique<FileInstanceLock>(path);
  ASSERT_EQ(first->tryAcquire(why), Result::acquired) << why;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Both locks live in one process and still exclude each other. POSIX record locks belong to the
  // process and would let the second one through.
  FileInstanceLock second(path);
  EXPECT_EQ(second.tryAcquire(why), Result::heldByAnother);
  first.reset();  // the holder ends
  EXPECT_EQ(second.tryAcquire(why), Result::acquired) << why;
}

TEST(InstanceLockTest, UnusablePathsAreUnavailable) {
  test::TempDir tmp("lock_test");
  const std::string target = tmp.path() + "/target";
  std::ofstream(target) << "precious";
  std::ofstream(tmp.path() + "/file") << "";
  // Neither path can hold a lock file, so the answer is unavailable with a reason, which is
  // different from finding a holder.
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a file where a directory belongs", tmp.path() + "/file/PowerHelper.lock"},
      {"relative", "state/PowerHelper.lock"},
  };
  for (const auto& c : cases) {
    std::string why;
    FileInstanceLock lock(c.path);
    EXPECT_EQ(lock.tryAcquire(why), Result::unavailable) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(InstanceLockTest, AnythingButARegularFileMeansAnotherDaemonMayRun) {
  // A second daemon must never take such a name for a free lock and run
  // recovery under the first one's hold.
  test::TempDir tmp("lock_test");
  const std::string target = tmp.path() + "/target";
  std::ofstream(target) << "precious";
  // The file behind link.lock is a valid lock that is already held, so its contents and its hold
  // must both survive the attempts below.
  FileInstanceLock first(target);
  std::string why;
  ASSERT_EQ(first.tryAcquire(why), Result::acquired) << why;
  ASSERT_EQ(::symlink(target.c_str(), (tmp.path() + "/link.lock").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/none").c_str(), (tmp.path() + "/dangling.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp.path() + "/fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/dir.lock").c_str(), 0700), 0);
  for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "dir.lock"}) {
    why.clear();
    FileInstanceLock lock(tmp.path() + "/" + name);
    EXPECT_EQ(lock.tryAcquire(why), Result::heldByAnother) << name;
    EXPECT_NE(why.find("another daemon may be running"), std::string::npos) << name << ": " << why;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/none"));  // nothing created through the link
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

// A child that keeps the tools' descriptor of `lock` for `milliseconds`,
// as a power tool that outlives its daemon does.
pid_t toolHolding(const FileInstanceLock& lock, int milliseconds) {
  // The pipe reports that the child is ready. The parent returns only after the byte arrives, so
  // the caller cannot drop its lock while the child still has copies of the other descriptors.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    // Like a tool after its exec: the tools' descriptor and nothing else.
    const int keep = lock.toolDescriptor();
    // The loop below spares 0 to 2, so the kept descriptor must lie above them. On this exit the
    // pipe closes without a byte, the parent's read returns 0 and the caller gets -1.
    if (keep < 3) ::_exit(1);
    // fork copies the open descriptors, including those of the daemon; left open here, they could
    // keep its own hold alive after it ends.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep && fd != ready[1]) ::close(fd);
    }
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  if (child < 0 || ::read(ready[0], &byte, 1) != 1) child = -1;
  ::close(ready[0]);
  return child;
}

TEST(InstanceLockTest, AToolOfAnEarlierDaemonKeepsTheNextOneWaiting) {
  test::TempDir tmp("lock_test");
  const std::string path = tmp.path() + "/PowerHelper.lock";
  std::string why;
  auto first = std::make_unique<FileInstanceLock>(path);
  ASSERT_EQ(first->tryAcquire(why), Result::acquired) << why;
  pid_t tool = toolHolding(*first, 300);
  ASSERT_GT(tool, 0);
  first.reset();  // the daemon dies; its tool runs on

  FileInstanceLock second(path);
  // This call blocks for up to about 300 ms, until the child exits and its descriptor closes.
  ASSERT_EQ(second.tryAcquire(why), Result::acquired) << why;
  int status = -1;
  // With WNOHANG, waitpid returns the child's pid only if it has already ended, and 0 if it still
  // runs. That proves the order without measuring time.
  EXPECT_EQ(::waitpid(tool, &status, WNOHANG), tool) << "taken while the tool still ran";
  EXPECT_GE(second.toolDescriptor(), 0);
}

TEST(InstanceLockTest, AToolThatNeverEndsIsWaitedForOnlySoLong) {
  test::TempDir tmp("lock_test");
  const std::string path = tmp.path() + "/PowerHelper.lock";
  std::string why;
  auto first = std::make_unique<FileInstanceLock>(path);
  ASSERT_EQ(first->tryAcquire(why), Result::acquired) << why;
  pid_t tool = toolHolding(*first, 5000);
  ASSERT_GT(tool, 0);
  first.reset();

  FileInstanceLock second(path);
  // The limit must be set before tryAcquire(). At 100 ms against a child that sleeps 5000 ms, the
  // wait runs out.
  second.toolWait = std::chrono::milliseconds(100);
  EXPECT_EQ(second.tryAcquire(why), Result::unavailable);
  EXPECT_NE(why.find("a power tool that an earlier daemon started still runs"), std::string::npos)
      << why;
  // Giving up on the tool does not give up the daemon lock: while `second` lives, a third daemon
  // is told heldByAnother, not unavailable.
  FileInstanceLock third(path);  // the daemon's own lock was kept
  EXPECT_EQ(third.tryAcquire(why), Result::heldByAnother);
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
}

}  // namespace
}  // namespace orvale
