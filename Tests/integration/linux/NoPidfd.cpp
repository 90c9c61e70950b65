// Linked into a flavour of the socket server with -Wl,--wrap=syscall: a
// kernel without pidfd_open. Every other system call goes through.
#include <sys/syscall.h>

#include <cerrno>

extern "C" long __real_syscall(long number, ...);  // NOLINT(bugprone-reserved-identifier)

// The callers pass at most six arguments, in registers either way.
extern "C" long __wrap_syscall(long number, long a, long b, long c, long d, long e,  // NOLINT
                               long f) {
  if (number == SYS_pidfd_open) {
    errno = ENOSYS;
    return -1;
  }
  return __real_syscall(number, a, b, c, d, e, f);
}
