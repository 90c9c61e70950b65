#include "Ipc/ServiceSocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <memory>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "Common/ErrnoText.h"
#include "Posix/MonotonicClock.h"

namespace orvale {

namespace {

bool toAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool checkDirectory(const std::string& directory, std::string& error) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT) return error = errnoText(directory, errno), false;
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      return error = errnoText("couldn't create " + directory, errno), false;
    }
    if (::lstat(directory.c_str(), &status) != 0) return error = errnoText(directory, errno), false;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = directory + " is not a directory that only its owner can write";
    return false;
  }
  return true;
}

}  // namespace

void markInheritedDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long last = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < last && fd < 65536; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoText("getrlimit", errno);
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errnoText("setrlimit", errno);
  return {};
}

UniqueFd takeActivatedSocket(std::string& error) {
  // Runs once at start-up, before any thread reads the environment.
  if (std::getenv("LISTEN_PID") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("LISTEN_FDS");                  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("LISTEN_FDNAMES");              // NOLINT(concurrency-mt-unsafe)
    return UniqueFd();
  }
  // libsystemd is loaded for this one step and unloaded again: linked in, it
  // and the libraries it needs would stay resident for the daemon's life.
  std::unique_ptr<void, int (*)(void*)> libsystemd(::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL),
                                                   ::dlclose);
  auto listenFds =
      libsystemd ? reinterpret_cast<decltype(&sd_listen_fds)>(::dlsym(libsystemd.get(), "sd_listen_fds"))
                 : nullptr;
  auto isSocketUnix = libsystemd ? reinterpret_cast<decltype(&sd_is_socket_unix)>(
                                       ::dlsym(libsystemd.get(), "sd_is_socket_unix"))
                                 : nullptr;
  if (listenFds == nullptr || isSocketUnix == nullptr) {
    ::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
    error = "couldn't load libsystemd to take the socket systemd passed";
    return UniqueFd();
  }
  // The LISTEN_* variables are removed whatever they hold.
  int count = listenFds(1);
  if (count == 0) return UniqueFd();  // none, or meant for another process
  if (count < 0) {
    error = errnoText("couldn't take the sockets systemd passed", -count);
    return UniqueFd();
  }
  if (count != 1) {
    error = "systemd passed " + std::to_string(count) + " sockets; expected exactly one";
    return UniqueFd();
  }
  if (isSocketUnix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    error = "the socket systemd passed is not a listening Unix stream socket";
    return UniqueFd();
  }
  return UniqueFd(SD_LISTEN_FDS_START);  // sd_listen_fds() made it close-on-exec
}

void turnAwayActivatedClients(std::chrono::milliseconds linger) {
  const char* listenPid = std::getenv("LISTEN_PID");  // NOLINT(concurrency-mt-unsafe)
  if (listenPid == nullptr || std::strtol(listenPid, nullptr, 10) != ::getpid()) return;
  const int fd = SD_LISTEN_FDS_START;
  int listening = 0;
  socklen_t length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
    return;
  }
  const auto end = std::chrono::steady_clock::now() + linger;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, pollTimeout(end - now));
    if (ready < 0 && errno != EINTR) ::usleep(10'000);
    if (ready <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      ::close(client);
    } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      // Out of descriptors, and the like: wait out the time all the same.
      ::usleep(10'000);
    }
  }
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
    // Only a socket nobody listens on is stale. A full backlog (EAGAIN) or
    // any other doubt leaves it to whoever may still serve it.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0) {
      error = errnoText("socket", errno);
      return UniqueFd();
    }
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      error = "another process is already listening on " + path;
      return UniqueFd();
    }
    if (errno != ECONNREFUSED && errno != ENOENT) {
      error = errnoText("couldn't tell whether another process listens on " + path, errno);
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = errnoText("socket", errno);
    return UniqueFd();
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errnoText("couldn't bind " + path, errno);
    return UniqueFd();
  }
  // Its final mode before it listens: until then nobody can connect, so the
  // mode the umask gave it at bind never counts, and the umask, which other
  // threads' files share, is left alone. The directory is only ours, so the
  // path is the socket just bound.
  if (::chmod(path.c_str(), 0666) != 0) {
    error = errnoText("couldn't set the mode of " + path, errno);
    ::unlink(path.c_str());
    return UniqueFd();
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = errnoText("couldn't listen on " + path, errno);
    return UniqueFd();
  }
  return fd;
}

}  // namespace orvale
