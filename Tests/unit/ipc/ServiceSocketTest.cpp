/*
 * Tests the two ways to get the listening socket, binding a path or taking over descriptor 3 from
 * the starting process, against the real kernel. The fixture gives a test its own temporary
 * directory, so paths of different tests cannot meet. Work that might block, or that changes
 * descriptor 3 and the environment, runs in a forked child that answers through its exit status.
 * The descriptor limit and the umask, by contrast, are changed in the test process itself.
 */
#include "Ipc/ServiceSocket.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvale {
namespace {

class ServiceSocketTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"orvale-socket"};
  // Must stay below `tmp_`, since members are initialised in order of declaration.
  std::string root_ = tmp_.path();
};

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // With a hard limit of 64 or less, a soft limit of 64 would leave nothing to raise or be refused
  // by the kernel.
  if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower";
  // The hard limit keeps its value: an unprivileged process could not raise it again.
  rlimit lowered{64, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raiseDescriptorLimit(), "");
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
  EXPECT_EQ(raiseDescriptorLimit(), "");  // already there
}

// Succeeds as soon as the kernel has queued the connection, so a listening socket is enough and
// nobody has to accept.
bool canConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zero from the initialisation still
  // ends the path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(ServiceSocketTest, CreatesTheDirectoryAndASocketOfFinalMode) {
  ::umask(022);
  std::string path = root_ + "/run/service";
  std::string error;
  UniqueFd fd = bindServiceSocket(path, error);
  ASSERT_GE(fd.get(), 0) << error;
  struct stat status {};
  ASSERT_EQ(::lstat((root_ + "/run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  // umask() tells the mask only by setting one. The 022 set at the start must be back, although it
  // would have taken the write bits of group and others from the 0666 above.
  EXPECT_EQ(::umask(022), 022u);  // restored
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(canConnect(path));
}

// Write permission for the group, for others, and for everyone with the sticky bit: the last is
// refused too, though it stops users from deleting each other's files.
TEST_F(ServiceSocketTest, RefusesADirectoryOthersCanWrite) {
  for (mode_t mode : {0775, 0757, 01777}) {
    std::string dir = root_ + "/d" + std::to_string(mode);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir() applies the umask to its mode, so the write bits under test are set separately.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    std::string error;
    EXPECT_LT(bindServiceSocket(dir + "/s", error).get(), 0) << mode;
    EXPECT_NE(error.find("only its owner"), std::string::npos) << error;
  }
}

// The target has mode 0755, which is accepted elsewhere in these tests, so the link itself is what
// gets refused.
TEST_F(ServiceSocketTest, RefusesASymlinkedDirectory) {
  ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()), 0);
  std::string error;
  EXPECT_LT(bindServiceSocket(root_ + "/link/s", error).get(), 0);
}

TEST_F(ServiceSocketTest, ReplacesAStaleSocketButNotALiveOneOrAFile) {
  std::string path = root_ + "/s";
  std::string error;
  UniqueFd first = bindServiceSocket(path, error);
  ASSERT_GE(first.get(), 0) << error;

  UniqueFd second = bindServiceSocket(path, error);
  EXPECT_LT(second.get(), 0);
  EXPECT_NE(error.find("already listening"), std::string::npos) << error;

  // Closing the descriptor does not remove the path: a socket file stays behind with nobody
  // listening, and the next bind must replace it.
  first.reset();  // stale now
  error.clear();
  UniqueFd third = bindServiceSocket(path, error);
  EXPECT_GE(third.get(), 0) << error;

  std::string file = root_ + "/file";
  // The temporary closes the descriptor at once; only the empty file is wanted.
  UniqueFd(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_LT(bindServiceSocket(file, error).get(), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ServiceSocketTest, ALiveSocketWithAFullBacklogIsNotStale) {
  // The probe connect fails with EAGAIN while the listener is busy: the
  // socket stays, and so does whoever serves it.
  std::string path = root_ + "/s";
  std::string error;
  UniqueFd live = bindServiceSocket(path, error);
  ASSERT_GE(live.get(), 0) << error;
  // A second listen() on the same socket shrinks its backlog, so that very few connections fill
  // it.
  ASSERT_EQ(::listen(live.get(), 0), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // A non-blocking connect to a full Unix backlog fails with EAGAIN at once, which shows that
      // the queue is full. The 64 attempts are just an upper bound.
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  // In a child, so a probe that blocks on the full backlog fails the test
  // rather than hanging it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(5);
    std::string childError;
    UniqueFd second = bindServiceSocket(path, childError);
    ::_exit(second.get() < 0 && childError.find("Resource temporarily unavailable") !=
                                    std::string::npos
                ? 0
                : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child stopped by the alarm ends by a signal, so WIFEXITED is false and the check fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode shows that the socket was left alone; a replacement at the same path would pass
  // a mere test for existence.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The first listener still serves.
  ASSERT_EQ(::fcntl(live.get(), F_SETFL, O_NONBLOCK), 0);
  // Empties the queue, closing each connection as it is taken, until the now non-blocking accept
  // finds none. Without this the blocking connect in canConnect() could wait forever.
  while (UniqueFd(::accept4(live.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid()) {
  }
  EXPECT_TRUE(canConnect(path));
}

// Runs takeActivatedSocket() in a child whose descriptor 3 is `fd3` and
// whose LISTEN_* variables are set; the child's status says what it got:
// 0 the socket, 1 none and no error, 2 none with an error.
int activationStatus(int fd3, const char* pidText, const char* count) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // When the descriptor is already 3, dup2() would do nothing and the close would then lose it.
    // Otherwise the copy starts without close-on-exec, so the check for that flag below tests what
    // takeActivatedSocket() did.
    if (fd3 != 3) {
      ::dup2(fd3, 3);
      ::close(fd3);
    }
    // Taken after the fork, since the variable has to name the child and not the test. A null
    // `pidText` asks for this value.
    std::string ownPid = std::to_string(::getpid());
    ::setenv("LISTEN_PID", pidText ? pidText : ownPid.c_str(), 1);
    ::setenv("LISTEN_FDS", count, 1);
    std::string error;
    UniqueFd fd = takeActivatedSocket(error);
    // Both variables must be gone whatever the outcome, or programs started later would inherit
    // them. Status 9 reports that they are not, and 8 a socket without close-on-exec.
    bool cleared = !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS");
    if (!cleared) ::_exit(9);
    if (fd.get() == 3) ::_exit((::fcntl(3, F_GETFD) & FD_CLOEXEC) ? 0 : 8);
    ::_exit(error.empty() ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died by a signal gives -1, which matches none of the expected values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceSocketTest, ActivationSocketIsTakenOnlyWhenItFits) {
  std::string error;
  UniqueFd listening = bindServiceSocket(root_ + "/s", error);
  ASSERT_GE(listening.get(), 0) << error;
  UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd unlistened(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Listening like the good socket, so its address family is what rules it out.
  UniqueFd inet(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::listen(inet.get(), 1);
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  struct {
    const char* name;
    int fd;
    const char* pid;
    const char* count;
    int status;
  } cases[] = {
      {"listening Unix stream socket", listening.get(), nullptr, "1", 0},
      {"meant for another process", listening.get(), "1", "1", 1},
      {"two sockets", listening.get(), nullptr, "2", 2},
      {"datagram socket", datagram.get(), nullptr, "1", 2},
      {"not listening", unlistened.get(), nullptr, "1", 2},
      {"inet socket", inet.get(), nullptr, "1", 2},
      {"not a socket", file.get(), nullptr, "1", 2},
  };
  // A socket meant for another pid is no error, as the process simply was not handed one (status
  // 1). A wrong count or an unfit descriptor 3 is an error (status 2).
  for (auto& c : cases) EXPECT_EQ(activationStatus(c.fd, c.pid, c.count), c.status) << c.name;
}

}  // namespace
}  // namespace orvale
