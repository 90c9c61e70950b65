// orvale-power-helper-socket: the socket's mode, a fresh daemon for the
// first connection after each exit, and a clean stop.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

#include "Files.h"
#include "Process.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using test::eventually;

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

// The children of `pid`, found by their parent pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// True while `pid` has no child and waits in poll() without a timeout: it
// starts nothing more until a connection or a signal comes.
bool waitsForAConnection(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::vector<unsigned long long> arguments(6);
  if (!(in >> number)) return false;
  for (auto& argument : arguments) {
    std::string hex;
    if (!(in >> hex)) return false;
    argument = std::stoull(hex, nullptr, 16);
  }
  const bool pollForever = (number == std::to_string(SYS_poll) &&
                            (arguments[2] & 0xffffffffu) == 0xffffffffu);
#ifdef SYS_ppoll
  const bool ppollForever = number == std::to_string(SYS_ppoll) && arguments[2] == 0;
#else
  const bool ppollForever = false;
#endif
  return (pollForever || ppollForever) && childrenOf(pid).empty();
}

// True once the process `pid` has ended (a zombie has), within 10 s.
bool ends(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (pidfd < 0) return errno == ESRCH;
  pollfd ended{pidfd, POLLIN, 0};
  bool done = ::poll(&ended, 1, 10000) == 1;
  ::close(pidfd);
  return done;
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

  // The stand-in's starts, one line each.
  int starts() const { return static_cast<int>(startedPids().size()); }
  std::vector<pid_t> startedPids() const {
    std::ifstream in(state_);
    std::vector<pid_t> pids;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("started ", 0) == 0) pids.push_back(std::stoi(line.substr(8)));
    }
    return pids;
  }
  bool stateHas(const std::string& line) const {
    std::ifstream in(state_);
    for (std::string read; std::getline(in, read);) {
      if (read == line) return true;
    }
    return false;
  }
  // Connects and keeps the connection, so the daemon started for it runs
  // on; true once it has started.
  bool connectAndStart(int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return eventually([&] { return starts() == 1; });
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
  // Waiting for the next connection, and nothing else: no start to come.
  ASSERT_TRUE(eventually([&] { return waitsForAConnection(server_.pid()); }));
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
  ASSERT_TRUE(eventually([&] { return waitsForAConnection(server_.pid()); }));
  EXPECT_EQ(starts(), 1);
}

// A daemon that ignores SIGTERM is killed once the stop time is out, and
// the server still removes the socket and exits 0.
TEST_F(SocketServerTest, ADaemonThatIgnoresTheStopIsKilled) {
  ASSERT_TRUE(start({STAND_IN}, {"STAND_IN_IGNORE_TERM=1", "STAND_IN_STATE=" + state_}, {},
                    SERVER_QUICK_STOP));
  int fd = -1;
  ASSERT_TRUE(connectAndStart(fd));
  const pid_t daemon = startedPids().at(0);
  ::kill(server_.pid(), SIGTERM);
  const bool stopped = ends(server_.pid());
  if (!stopped) ::kill(server_.pid(), SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(server_.pid(), &status, 0), server_.pid());
  ::close(fd);
  const bool killed = ends(daemon);
  if (!killed) ::kill(daemon, SIGKILL);
  ASSERT_TRUE(stopped) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(stateHas("ignored SIGTERM"));
  EXPECT_TRUE(killed);
  EXPECT_FALSE(fs::exists(socket_));
}

// A second stop signal while the daemon stops kills it at once: the stop
// time (10 s here) is not waited out.
TEST_F(SocketServerTest, ASecondSignalKillsADaemonThatIsSlowToStop) {
  const std::string log = dir_.path() + "/server.log";
  test::ChildSetup setup;
  setup.environment = {"STAND_IN_IGNORE_TERM=1", "STAND_IN_STATE=" + state_};
  setup.outputFile = log;
  const pid_t server = test::spawnChild({SERVER, STAND_IN, socket_}, setup);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_); }));
  int fd = -1;
  ASSERT_TRUE(connectAndStart(fd));
  ::kill(server, SIGTERM);
  ASSERT_TRUE(eventually([&] { return stateHas("ignored SIGTERM"); }));
  ::kill(server, SIGINT);
  const bool stopped = ends(server);
  if (!stopped) {
    ::kill(server, SIGKILL);
    for (pid_t daemon : startedPids()) ::kill(daemon, SIGKILL);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ::close(fd);
  ASSERT_TRUE(stopped) << "the second signal did not end the stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("asked again to stop while the daemon stops; killing it"),
            std::string::npos)
      << text.str();
  EXPECT_FALSE(fs::exists(socket_));
}

// The daemon does not outlive a server killed by SIGKILL, which can pass
// nothing on: the kernel stops it.
TEST_F(SocketServerTest, TheDaemonEndsWithAKilledServer) {
  ASSERT_TRUE(start({STAND_IN}, {"STAND_IN_WAIT=1", "STAND_IN_STATE=" + state_}));
  int fd = -1;
  ASSERT_TRUE(connectAndStart(fd));
  const pid_t daemon = startedPids().at(0);
  ::kill(server_.pid(), SIGKILL);
  ASSERT_EQ(::waitpid(server_.pid(), nullptr, 0), server_.pid());
  const bool ended = ends(daemon);
  if (!ended) ::kill(daemon, SIGKILL);
  ::close(fd);
  EXPECT_TRUE(ended) << "the daemon outlived its server";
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
