// orvale-power-helper-socket: the socket's mode, a fresh daemon for the
// first connection after each exit, and a clean stop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "Process.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;

// Connects and reads what the served side writes before closing; "refused"
// when nobody listens.
std::string exchange(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "refused";
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buffer[128];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

class SocketServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the socket server runs only as root";
    ::chmod(dir_.path().c_str(), 0755);
  }

  // `wrapper` runs the server (e.g. with other limits).
  bool start(const std::vector<std::string>& daemon,
             const std::vector<std::string>& environment = {},
             const std::vector<std::string>& wrapper = {}, const std::string& server = SERVER) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(server);
    argv.insert(argv.end(), daemon.begin(), daemon.end());
    argv.push_back(socket_);
    if (!server_.start(argv, "", environment)) return false;
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(socket_);
  }

  // The lines the stand-in wrote, one per start.
  int starts() const {
    std::ifstream in(state_);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  test::TempDir dir_{"orvale-sock"};
  std::string socket_ = dir_.path() + "/run/helper";
  std::string state_ = dir_.path() + "/starts";
  test::RunningProcess server_;
};

TEST_F(SocketServerTest, EveryUserMayConnectAndEachExitIsFollowedByAFreshStart) {
  ASSERT_TRUE(start({STAND_IN}));
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir_.path() + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  std::string first = exchange(socket_);
  std::string second = exchange(socket_);
  EXPECT_EQ(first.rfind("served by ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("served by ", 0), 0u) << second;
  EXPECT_NE(first, second);  // another process each time

  ::kill(server_.pid(), SIGTERM);
  int status = -1;
  ASSERT_EQ(::waitpid(server_.pid(), &status, 0), server_.pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(socket_));
}

// A daemon that refuses to start: the connection that woke it is closed, so
// its client hears of it at once, the socket keeps serving, and the refusal
// is not retried until the next connection.
TEST_F(SocketServerTest, ADaemonThatRefusesClosesTheWaitingConnection) {
  ASSERT_TRUE(start({STAND_IN_REFUSING}, {"STAND_IN_STATE=" + state_}));
  EXPECT_EQ(exchange(socket_), "");
  EXPECT_EQ(exchange(socket_), "");
  EXPECT_TRUE(fs::exists(socket_));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One start per connection at most (the second may be dropped with the
  // first): no loop.
  EXPECT_GE(starts(), 1);
  EXPECT_LE(starts(), 2);
}

// A daemon that dies is started again at once, with no client waiting: its
// recovery must not wait for someone to connect.
TEST_F(SocketServerTest, ADaemonThatDiesIsStartedAgainAtOnce) {
  for (const char* fail : {"signal", "status"}) {
    SCOPED_TRACE(fail);
    fs::remove(state_);
    ASSERT_TRUE(start({STAND_IN}, {"STAND_IN_STATE=" + state_, std::string("STAND_IN_FAIL=") + fail}));
    std::string first = exchange(socket_);
    EXPECT_EQ(first.rfind("served by ", 0), 0u) << first;
    bool restarted = false;
    for (int i = 0; i < 500 && !restarted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      restarted = starts() == 2;
    }
    EXPECT_TRUE(restarted) << starts() << " starts";
    std::string second = exchange(socket_);
    EXPECT_EQ(second.rfind("served by ", 0), 0u) << second;
    EXPECT_NE(first, second);
    server_.stop();
  }
}

// Without a pidfd for the daemon, a stop request still reaches it.
TEST_F(SocketServerTest, StopsTheDaemonWithoutAPidfd) {
  ASSERT_TRUE(start({STAND_IN}, {"STAND_IN_WAIT=1", "STAND_IN_STATE=" + state_}, {},
                    SERVER_NO_PIDFD));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 500 && starts() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(starts(), 1);
  ::kill(server_.pid(), SIGTERM);
  int status = -1;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = ::waitpid(server_.pid(), &status, WNOHANG);
  }
  ::close(fd);
  ASSERT_EQ(ended, server_.pid()) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(socket_));
}

// Started with SIGCHLD ignored (the kernel would reap the daemon unseen),
// it still learns how each daemon ended: a refusal is not retried in a loop.
TEST_F(SocketServerTest, AnInheritedIgnoredSigchldDoesNotHideTheDaemonsEnd) {
  ASSERT_TRUE(start({STAND_IN_REFUSING}, {"STAND_IN_STATE=" + state_},
                    {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}));
  EXPECT_EQ(exchange(socket_), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts(), 1);
}

TEST_F(SocketServerTest, ASecondServerLeavesTheFirstOneItsSocket) {
  ASSERT_TRUE(start({STAND_IN}));
  test::ProcessResult second = test::runProcess({SERVER, STAND_IN, socket_});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("already listening"), std::string::npos) << second.output;
  EXPECT_EQ(exchange(socket_).rfind("served by ", 0), 0u);
}

}  // namespace
}  // namespace orvale
