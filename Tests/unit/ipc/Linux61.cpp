// Linked into a flavour of the listener's tests: a kernel without the
// socket options of Linux 6.5 (SO_PEERPIDFD, SO_PASSPIDFD), such as Debian
// 12's 6.1. The peer's pidfd is then opened from its pid at accept, and no
// message carries its sender's pidfd. Every other option goes through.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

bool newerOption(int level, int name) {
  return level == SOL_SOCKET && (name == SO_PASSPIDFD || name == SO_PEERPIDFD);
}

}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  if (newerOption(level, name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_getsockopt, fd, level, name, value, length));
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if (newerOption(level, name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, length));
}
