// Admission when the kernel cannot give the peer's pidfd. This program
// replaces getsockopt() with a wrapper that fails SO_PEERPIDFD with a chosen
// error, so it is a test binary of its own.
#include "Signing/Admission.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "PidNamespace.h"
#include "Posix/UniqueFd.h"
#include "TempDir.h"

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

// Run as the first process of new pid and mount namespaces (where nothing
// else takes pids and ns_last_pid picks the next one): a process of another
// user connects and ends before the connection is accepted, and a process of
// root is given its pid. Returns 0 when examining the accepted connection
// gives a doubt that contains `expected`, 1 when the new process was examined
// as the peer, 77 when the namespaces cannot be had, other values for a
// failed step.
int reusedBeforeAccept(const std::string& directory, int pidfdError, const char* expected) {
  if (::mount(nullptr, "/proc", "proc", 0, nullptr) != 0) return 77;
  const std::string path = directory + "/s";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listening.get(), 8) != 0) {
    return 10;
  }
  pid_t connecting = ::fork();
  if (connecting == 0) {
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = -1;
  if (connecting < 0 || ::waitpid(connecting, &status, 0) != connecting || status != 0) return 11;
  // Its pid is free: the next process made gets it.
  const std::string last = std::to_string(connecting - 1);
  UniqueFd lastPid(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  if (!lastPid.valid() || ::write(lastPid.get(), last.data(), last.size()) != ssize_t(last.size())) {
    return 77;
  }
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return 12;
  pid_t reused = ::fork();
  if (reused == 0) {
    ::close(hold[1]);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  if (reused != connecting) return 13;
  UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  peerPidfdError = pidfdError;
  PeerExamination peer = examinePeer(accepted.get());
  peerPidfdError = 0;
  ::close(hold[1]);
  ::waitpid(reused, nullptr, 0);
  if (!peer.doubt) return 1;
  if (peer.doubt->find(expected) != std::string::npos) return 0;
  std::fprintf(stderr, "another doubt: %s\n", peer.doubt->c_str());
  return 14;
}

TEST(PidfdFallbackTest, APidReusedBeforeAcceptIsNotThePeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for pid namespaces";
  struct {
    const char* name;
    int error;
    const char* expected;
  } cases[] = {
      // The kernel's pidfd of the connecting process, which has ended (no
      // pidfd at all before Linux 6.16).
      {"a kernel with SO_PEERPIDFD", 0, ""},
      // A pidfd opened from the pid names root's new process.
      {"a kernel without SO_PEERPIDFD", ENOPROTOOPT,
       "the process at the peer's pid runs as uid 0 gid 0, not as the peer (uid 65534"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp{"orvale-reuse"};
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const int status = test::exitStatusInNewPidNamespace(
        [&] { return reusedBeforeAccept(tmp.path(), c.error, c.expected); });
    ASSERT_GE(status, 0);
    if (status == 77) GTEST_SKIP() << "no pid namespace or ns_last_pid here";
    EXPECT_EQ(status, 0) << c.name
                         << ": 1: the new process was examined as the peer; other: setup step";
  }
}

}  // namespace
}  // namespace orvale
