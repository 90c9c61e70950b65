/*
 * Prepares the descriptors a socket-activated daemon lives on: it hides inherited ones from child
 * processes, raises the limit on open ones and obtains the listening Unix socket. That socket is
 * either descriptor 3 from systemd or one bound here at a path. Both ways return an owned
 * descriptor, or an empty one with the cause in `error`; from takeActivatedSocket() an empty
 * descriptor without a cause means that nothing was passed to this process.
 */
#include "Ipc/ServiceSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <system_error>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvale {

namespace {

// Reads errno first, since the string work that follows may overwrite it.
std::string errnoText(const std::string& what) {
  int code = errno;
  return what + ": " + std::system_category().message(code);
}

// The size test leaves room for the terminating NUL: with Linux's 108-byte sun_path, a path of 107
// bytes fits and one of 108 is refused.
bool toAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Uses lstat(), so a symbolic link in the directory's place is refused. If another process wins
// the race to mkdir(), EEXIST is tolerated and the second lstat() judges what it made.
bool checkDirectory(const std::string& directory, std::string& error) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT) return error = errnoText(directory), false;
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      return error = errnoText("couldn't create " + directory), false;
    }
    if (::lstat(directory.c_str(), &status) != 0) return error = errnoText(directory), false;
  }
  // Whoever can write the directory can replace the socket in it: mode 0755 passes, 0775 doesn't.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = directory + " is not a directory that only its owner can write";
    return false;
  }
  return true;
}

}  // namespace

void markInheritedDescriptorsCloseOnExec() {
  // One call marks everything from 3 up; kernels without this flag fail it and get the loop, where
  // closed numbers are skipped.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long last = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < last && fd < 65536; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoText("getrlimit");
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoText("setrlimit");
  return {};
}

UniqueFd takeActivatedSocket(std::string& error) {
  // Runs once at start-up, before any thread reads the environment.
  const char* pidText = std::getenv("LISTEN_PID");    // NOLINT(concurrency-mt-unsafe)
  const char* countText = std::getenv("LISTEN_FDS");  // NOLINT(concurrency-mt-unsafe)
  // Copied before unsetenv(), which may invalidate the pointers from getenv(). Child processes
  // then don't inherit the variables.
  std::string pid = pidText ? pidText : "";
  std::string count = countText ? countText : "";
  ::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
  if (pid.empty() || count.empty()) return UniqueFd();
  if (pid != std::to_string(::getpid())) return UniqueFd();  // meant for another process
  constexpr int kFirst = 3;
  if (count != "1") {
    error = "systemd passed " + count + " sockets; expected exactly one";
    return UniqueFd();
  }
  struct stat status {};
  int type = 0;
  int domain = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  socklen_t domainLength = sizeof domain;
  socklen_t listeningLength = sizeof listening;
  // SO_ACCEPTCONN is nonzero only after listen(), so a merely bound or connected socket is refused
  // too.
  if (::fstat(kFirst, &status) != 0 || !S_ISSOCK(status.st_mode) ||
      ::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
      ::getsockopt(kFirst, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) != 0 ||
      domain != AF_UNIX ||
      ::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength) != 0 ||
      !listening) {
    error = "the socket systemd passed is not a listening Unix stream socket";
    return UniqueFd();
  }
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
  return UniqueFd(kFirst);
}

UniqueFd bindServiceSocket(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!toAddress(path, address)) {
    error = "socket path is empty or too long: " + path;
    return UniqueFd();
  }
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  if (!checkDirectory(directory, error)) return UniqueFd();

  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      error = path + " exists and is not a socket";
      return UniqueFd();
    }
    // A socket file outlives its process, so a connection attempt tells a live listener from a
    // left-over file, which must go before bind() can succeed.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 &&
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      error = "another process is already listening on " + path;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = errnoText("socket");
    return UniqueFd();
  }
  // The socket file gets mode 0777 & ~0111 = 0666, so every user can connect. The mask is
  // process-wide and is therefore put back right after bind().
  mode_t previous = ::umask(0111);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    error = errnoText("couldn't bind " + path);
    return UniqueFd();
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = errnoText("couldn't listen on " + path);
    return UniqueFd();
  }
  return fd;
}

}  // namespace orvale
