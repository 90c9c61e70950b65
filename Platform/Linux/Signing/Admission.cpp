#include "Signing/Admission.h"

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include "Posix/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace orvale {

namespace {

std::string errnoText(const char* what) {
  int code = errno;
  return std::string(what) + ": " + std::system_category().message(code);
}

// The peer's pidfd as the kernel recorded it at connect time. Only a kernel
// that does not know the option (before Linux 6.5) gets one opened now from
// the pid; any other failure (the peer is gone, out of descriptors) refuses.
int peerPidfd(int socketFd, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
    if (length != sizeof pidfd || pidfd < 0) {
      errno = EPROTO;
      return -1;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
  }
  if (errno != ENOPROTOOPT) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// The process's start time; 0 when it cannot be read.
std::uint64_t readStartTime(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return 0;
  return statStartTime(std::string_view(buffer, static_cast<size_t>(n))).value_or(0);
}

}  // namespace

std::optional<std::uint64_t> statStartTime(std::string_view line) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // fields are counted after its last ')'; the start time is field 22.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    size_t end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        return std::nullopt;
      }
      return ticks;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  return std::nullopt;
}

CodeFacts codeFacts(const PeerExamination& peer) {
  CodeFacts facts;
  if (peer.signature) {
    facts.identifier = peer.signature->identifier;
    facts.teamIdentifier = peer.signature->teamIdentifier;
  }
  facts.anchored = peer.regularFile && peer.owner == 0 && (peer.mode & (S_IWGRP | S_IWOTH)) == 0;
  return facts;
}

AdmissionDecision decideAdmission(const PeerExamination& peer, const Requirement* requirement) {
  if (peer.doubt) return {false, *peer.doubt};
  if (!requirement) return {false, "no usable requirement"};
  if (!peer.regularFile) return {false, "executable is not a regular file"};
  if (peer.links == 0) return {false, "executable was deleted"};
  if (!peer.signature) return {false, "executable is not signed"};
  CodeFacts facts = codeFacts(peer);
  if (!requirement->isSatisfiedBy(facts)) {
    std::string why = "requirement not satisfied (identifier " + facts.identifier.value_or("none") +
                      ", team " + facts.teamIdentifier.value_or("none") +
                      (facts.anchored ? ", anchored)" : ", not root-owned and protected)");
    return {false, why};
  }
  return {true, {}};
}

PeerExamination examinePeer(int socketFd) {
  PeerExamination peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    peer.doubt = errnoText("no peer credentials");
    return peer;
  }
  if (credentials.pid <= 0) {
    peer.doubt = "peer has no process";
    return peer;
  }
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;

  UniqueFd pidfd(peerPidfd(socketFd, peer.pid));
  if (pidfd.get() < 0) {
    peer.doubt = errnoText("no pidfd for the peer");
    return peer;
  }
  std::string exePath = "/proc/" + std::to_string(peer.pid) + "/exe";
  UniqueFd executable(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (executable.get() < 0) {
    peer.doubt = errnoText("peer executable cannot be opened");
    return peer;
  }
  peer.startTime = readStartTime(peer.pid);
  // While the pidfd's process lives, its pid cannot have been reused, so the
  // executable opened and the start time read above are that process's own.
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0u) != 0) {
    peer.doubt = errnoText("peer process ended during admission");
    return peer;
  }
  struct stat status {};
  if (::fstat(executable.get(), &status) != 0) {
    peer.doubt = errnoText("peer executable cannot be examined");
    return peer;
  }
  peer.pidfd = std::make_shared<const UniqueFd>(std::move(pidfd));
  peer.regularFile = S_ISREG(status.st_mode);
  peer.owner = status.st_uid;
  peer.mode = status.st_mode;
  peer.links = status.st_nlink;
  if (peer.regularFile) peer.signature = readSignature(executable.get());
  return peer;
}

}  // namespace orvale
