// Admission of peers whose executable reads slowly, as one on a file system
// its owner controls can. This program replaces pread(): reads of one chosen
// file wait until the test lets them go, so it is a test binary of its own.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "ListenerFixture.h"
#include "Process.h"

namespace {

std::mutex slowMutex;
std::condition_variable slowChanged;
// Reads of the file with this inode wait while `slowHeld`.
dev_t slowDevice = 0;
ino_t slowInode = 0;
bool slowHeld = false;
int slowReaders = 0;

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    std::unique_lock lock(slowMutex);
    if (slowHeld && status.st_ino == slowInode && status.st_dev == slowDevice) {
      ++slowReaders;
      slowChanged.notify_all();
      slowChanged.wait(lock, [] { return !slowHeld; });
    }
  }
  return ::syscall(SYS_pread64, fd, buffer, size, offset);
}

namespace orvale {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace listener_test;

class SlowExecutableTest : public ListenerFixture {
 protected:
  void SetUp() override {
    ListenerFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start peers as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::filesystem::copy_file(IPC_TEST_PEER, slowPeer_);
    ASSERT_EQ(::chmod(slowPeer_.c_str(), 0755), 0);
    struct stat status {};
    ASSERT_EQ(::stat(slowPeer_.c_str(), &status), 0);
    std::lock_guard lock(slowMutex);
    slowDevice = status.st_dev;
    slowInode = status.st_ino;
    slowHeld = true;
    slowReaders = 0;
  }
  void TearDown() override {
    letGo();
    peers_.clear();
    ListenerFixture::TearDown();
  }

  // Starts the slow program as `uid`; true once it has connected.
  bool startSlowPeer(uid_t uid) {
    const std::string id = std::to_string(uid);
    peers_.push_back(std::make_unique<test::RunningProcess>());
    return peers_.back()->start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                 "--clear-groups", slowPeer_, path_},
                                "connected");
  }
  // Waits until `count` reads of the slow program are held.
  bool held(int count) {
    std::unique_lock lock(slowMutex);
    return slowChanged.wait_for(lock, std::chrono::seconds(10),
                                [&] { return slowReaders >= count; });
  }
  int readers() {
    std::lock_guard lock(slowMutex);
    return slowReaders;
  }
  void letGo() {
    std::lock_guard lock(slowMutex);
    slowHeld = false;
    slowChanged.notify_all();
  }
  // Refusals of the slow program, once their reading went on.
  size_t unsignedRefusals() {
    auto lines = log_.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("): executable is not signed") != std::string::npos;
    }));
  }

  std::string slowPeer_ = dir_ + "/slow-peer";
  std::vector<std::unique_ptr<test::RunningProcess>> peers_;
};

TEST_F(SlowExecutableTest, AnotherClientIsServedWhileAPeersExecutableReadsSlowly) {
  start(kClient);
  ASSERT_TRUE(startSlowPeer(::geteuid()));
  ASSERT_TRUE(held(1));
  std::string error;
  auto client = PowerHelperClient::connect(path_, error, 10);
  ASSERT_TRUE(client) << error;
  bool holding = false;
  EXPECT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_TRUE(eventually([&] { return delegate_->accepted() == 1; }));

  letGo();
  EXPECT_TRUE(eventually([&] { return unsignedRefusals() == 1; }))
      << testing::PrintToString(log_.lines());
}

// One user's stuck examinations hold no more places than that user's share,
// and count against that user's connections; another user is served.
TEST_F(SlowExecutableTest, OneUsersSlowPeersHoldOnlyTheirShare) {
  limits_.admissionsInProgress = 2;
  limits_.admissionsPerUser = 1;
  limits_.connectionsPerUser = 3;
  start(kClient);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(startSlowPeer(65534));
  ASSERT_TRUE(held(1));

  std::string error;
  auto root = PowerHelperClient::connect(path_, error, 10);
  ASSERT_TRUE(root) << error;
  bool holding = false;
  EXPECT_TRUE(root->heartbeat(holding, error)) << error;

  EXPECT_EQ(heartbeatAs(65534, path_), 1);
  EXPECT_THAT(log_.lines(),
              Contains("error: Refused a client (uid 65534): 3 connections of that user are open"));
  EXPECT_EQ(readers(), 1) << "only one examination of that user at once";

  letGo();
  EXPECT_TRUE(eventually([&] { return unsignedRefusals() == 3; }))
      << testing::PrintToString(log_.lines());
  EXPECT_EQ(heartbeatAs(65534, path_), 0);
}

}  // namespace
}  // namespace orvale
