#include "Signing/Admission.h"

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/ErrnoText.h"
#include "Posix/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace orvale {

namespace {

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

// The start of a small /proc file (at most 4 KiB); none when it cannot be
// read.
// Nothing when the file cannot be read, with errno set (0 for an empty file).
std::optional<std::string> readProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0) errno = 0;
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(n));
}

// The value of the field starting with `key` in a "Key:\tv1\tv2..." line of
// a /proc status text, counted from 0 after the key.
std::optional<std::uint32_t> statusField(std::string_view text, std::string_view key,
                                         int index) {
  size_t at = 0;
  while (at < text.size() && text.compare(at, key.size(), key) != 0) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  if (at >= text.size()) return std::nullopt;
  std::string_view line = text.substr(at + key.size());
  line = line.substr(0, line.find('\n'));
  for (int field = 0;; ++field) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line = line.substr(start);
    size_t end = line.find_first_of(" \t");
    std::string_view value = line.substr(0, end);
    if (field == index) {
      std::uint32_t number = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return number;
    }
    if (end == std::string_view::npos) return std::nullopt;
    line = line.substr(end);
  }
}

// Whether the process behind `pidfd` still runs; a pidfd turns readable when
// its process ends, and polling it needs no permission over that process.
// Sets `doubt` when it cannot tell.
bool stillRunning(int pidfd, std::optional<std::string>& doubt) {
  pollfd ended{pidfd, POLLIN, 0};
  int ready = ::poll(&ended, 1, 0);
  if (ready < 0) {
    doubt = errnoText("cannot tell whether the peer process runs", errno);
    return false;
  }
  if (ready > 0) {
    doubt = "peer process ended during admission";
    return false;
  }
  return true;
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

std::optional<std::pair<uid_t, gid_t>> statusEffectiveIds(std::string_view text) {
  std::optional<std::uint32_t> uid = statusField(text, "Uid:", 1);
  std::optional<std::uint32_t> gid = statusField(text, "Gid:", 1);
  if (!uid || !gid) return std::nullopt;
  return std::pair<uid_t, gid_t>{*uid, *gid};
}

PeerIdentity identifyPeer(int socketFd) {
  PeerIdentity peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    peer.error = errno;
    peer.doubt = errnoText("no peer credentials", errno);
    return peer;
  }
  if (credentials.pid <= 0) {
    peer.doubt = "peer has no process";
    return peer;
  }
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  UniqueFd pidfd(peerPidfd(socketFd, peer.pid));
  if (pidfd.get() < 0) {
    peer.error = errno;
    peer.doubt = errnoText("no pidfd for the peer", errno);
    return peer;
  }
  peer.pidfd = std::make_shared<const UniqueFd>(std::move(pidfd));
  return peer;
}

PeerExamination examinePeer(const PeerIdentity& identity) {
  PeerExamination peer;
  peer.pid = identity.pid;
  peer.uid = identity.uid;
  if (identity.doubt) {
    peer.doubt = identity.doubt;
    peer.error = identity.error;
    return peer;
  }
  if (!identity.pidfd || !identity.pidfd->valid()) {
    peer.doubt = "no pidfd for the peer";
    return peer;
  }
  const std::string proc = "/proc/" + std::to_string(peer.pid);
  UniqueFd executable(::open((proc + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (executable.get() < 0) {
    peer.error = errno;
    peer.doubt = errnoText("peer executable cannot be opened", errno);
    return peer;
  }
  std::optional<std::string> statLine = readProcFile(proc + "/stat");
  int readError = statLine ? 0 : errno;
  std::optional<std::string> statusText = statLine ? readProcFile(proc + "/status") : std::nullopt;
  if (statLine && !statusText) readError = errno;
  // While the pidfd's process lives, its pid cannot have been reused, so the
  // executable opened and the files read above are that process's own.
  if (!stillRunning(identity.pidfd->get(), peer.doubt)) return peer;
  if (!statusText) {
    peer.error = readError;
    peer.doubt = "peer credentials cannot be read";
    if (readError != 0) *peer.doubt += ": " + errnoText(readError);
    return peer;
  }
  peer.startTime = statStartTime(*statLine).value_or(0);
  // A pidfd opened from the pid (before Linux 6.5) names whichever process
  // had that pid at accept: one that runs as someone else is not the peer.
  std::optional<std::pair<uid_t, gid_t>> ids = statusEffectiveIds(*statusText);
  if (!ids) {
    peer.doubt = "peer credentials cannot be read";
    return peer;
  }
  if (ids->first != identity.uid || ids->second != identity.gid) {
    peer.doubt = "the process at the peer's pid runs as uid " + std::to_string(ids->first) +
                 " gid " + std::to_string(ids->second) + ", not as the peer (uid " +
                 std::to_string(identity.uid) + " gid " + std::to_string(identity.gid) + ")";
    return peer;
  }
  struct stat file {};
  if (::fstat(executable.get(), &file) != 0) {
    peer.error = errno;
    peer.doubt = errnoText("peer executable cannot be examined", errno);
    return peer;
  }
  peer.pidfd = identity.pidfd;
  peer.regularFile = S_ISREG(file.st_mode);
  peer.owner = file.st_uid;
  peer.mode = file.st_mode;
  peer.links = file.st_nlink;
  if (peer.regularFile) peer.signature = readSignature(executable.get());
  return peer;
}

PeerExamination examinePeer(int socketFd) { return examinePeer(identifyPeer(socketFd)); }

}  // namespace orvale
