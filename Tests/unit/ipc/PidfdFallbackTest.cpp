// Admission when the kernel cannot give the peer's pidfd. This program
// replaces getsockopt() with a wrapper that fails SO_PEERPIDFD with a chosen
// error, so it is a test binary of its own.
#include "Signing/Admission.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

#include "Posix/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// When non-zero, SO_PEERPIDFD fails with this error.
std::atomic<int> peerPidfdError{0};

}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  int error = peerPidfdError.load();
  if (level == SOL_SOCKET && name == SO_PEERPIDFD && error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_getsockopt, fd, level, name, value, length));
}

namespace orvale {
namespace {

TEST(PidfdFallbackTest, OnlyAKernelWithoutTheOptionFallsBackToThePid) {
  struct {
    const char* name;
    int error;
    bool examined;
  } cases[] = {
      {"the kernel gives it", 0, true},   {"a kernel without SO_PEERPIDFD", ENOPROTOOPT, true},
      {"the peer is gone", ESRCH, false}, {"out of descriptors", EMFILE, false},
      {"out of memory", ENOMEM, false},   {"any other failure", EINVAL, false},
  };
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    peerPidfdError = c.error;
    PeerExamination peer = examinePeer(a.get());
    peerPidfdError = 0;
    EXPECT_EQ(!peer.doubt, c.examined) << c.name << ": " << peer.doubt.value_or("");
    if (!c.examined) continue;
    EXPECT_EQ(peer.pid, ::getpid()) << c.name;
    EXPECT_TRUE(peer.regularFile) << c.name;
  }
}

}  // namespace
}  // namespace orvale
