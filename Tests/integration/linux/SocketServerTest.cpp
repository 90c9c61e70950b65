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

  bool start(const std::vector<std::string>& daemon) {
    std::vector<std::string> argv = {SERVER};
    argv.insert(argv.end(), daemon.begin(), daemon.end());
    argv.push_back(socket_);
    if (!server_.start(argv)) return false;
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(socket_);
  }

  test::TempDir dir_{"orvale-sock"};
  std::string socket_ = dir_.path() + "/run/helper";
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
// its client hears of it at once, and the socket keeps serving.
TEST_F(SocketServerTest, ADaemonThatEndsBadlyClosesTheWaitingConnection) {
  ASSERT_TRUE(start({STAND_IN_REFUSING}));
  EXPECT_EQ(exchange(socket_), "");
  EXPECT_EQ(exchange(socket_), "");
  EXPECT_TRUE(fs::exists(socket_));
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
