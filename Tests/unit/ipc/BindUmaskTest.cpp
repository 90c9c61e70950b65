// The service socket's mode never costs another thread its umask: a file
// that another thread creates while the socket is bound gets the process's
// umask, and the socket still ends up 0666. This program replaces bind()
// with a wrapper that creates that file at the very moment of the bind, so
// it is a test binary of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "Ipc/ServiceSocket.h"
#include "TempDir.h"

namespace {

// When set, bind() first creates this file with mode 0666, as another
// thread of the process could at that moment.
std::string createdDuringBind;

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  if (!createdDuringBind.empty()) {
    int file = ::open(createdDuringBind.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file >= 0) ::close(file);
  }
  return static_cast<int>(::syscall(SYS_bind, fd, address, length));
}

namespace orvale {
namespace {

TEST(BindUmaskTest, TheSocketIsMadeWithoutTouchingTheUmask) {
  test::TempDir tmp{"orvale-bind"};
  const std::string path = tmp.path() + "/run/s";
  createdDuringBind = tmp.path() + "/other";
  const mode_t previous = ::umask(027);
  std::string error;
  UniqueFd listening = bindServiceSocket(path, error);
  createdDuringBind.clear();
  ::umask(previous);
  ASSERT_TRUE(listening.valid()) << error;

  struct stat status {};
  ASSERT_EQ(::stat((tmp.path() + "/other").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "the umask was changed while the socket was bound";
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666u);

  // And it listens.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

}  // namespace
}  // namespace orvale
