// Runs a piece of a test as pid 1 of a pid namespace of its own.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvale::test {

// Forks a child that makes a new pid namespace (and a private mount
// namespace, for a /proc of its own), and in it runs `body` as pid 1; the
// status `body` returns is what comes back. 77 when the namespaces cannot be
// made, 18 when `body` did not end by returning, -1 when the child could not
// be run or waited for.
template <typename Body>
int exitStatusInNewPidNamespace(Body body) {
  const pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    const pid_t first = ::fork();  // pid 1 of the new namespace
    if (first == 0) ::_exit(body());
    int status = -1;
    ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status)
                ? WEXITSTATUS(status)
                : 18);
  }
  int status = -1;
  if (::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orvale::test
