// Client admission: who is on the other end of a Unix socket, and may it in.
// The peer is identified by the kernel (SO_PEERCRED at connect time and a
// pidfd); its executable is opened through /proc/<pid>/exe and examined
// through that descriptor only. Every doubt refuses.
//
// Admission has two steps. identifyPeer() runs at accept and only asks the
// kernel (no file is read), so it is cheap and bounded; examinePeer() opens
// and reads the executable, which a file system its owner controls can make
// arbitrarily slow, so it belongs on a thread that serves nobody else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "Posix/UniqueFd.h"
#include "Signing/Requirement.h"
#include "Signing/Signature.h"

namespace orvale {

// Who connected. `doubt` is set when the kernel could not say; the other
// fields are then meaningless.
struct PeerIdentity {
  std::optional<std::string> doubt;
  int error = 0;  // the errno of the step that failed, when one did
  // As the kernel recorded them when the peer called connect (SO_PEERCRED):
  // its pid and effective ids.
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The process: from SO_PEERPIDFD (Linux 6.5), the very process that
  // connected; on older kernels opened from `pid` at accept, so it names
  // whichever process has that pid by then (examinePeer() checks its ids).
  std::shared_ptr<const UniqueFd> pidfd;
};

// What examinePeer() found. `doubt` is set when something could not be
// established (credentials, a live process, its executable); the other
// fields are then meaningless.
struct PeerExamination {
  std::optional<std::string> doubt;
  int error = 0;  // the errno of the step that failed, when one did
  pid_t pid = 0;
  uid_t uid = 0;
  // Clock ticks after boot at which the process started (/proc/<pid>/stat),
  // read while it was known alive: with the pid it names this very process.
  // 0 when it could not be read.
  std::uint64_t startTime = 0;
  bool regularFile = false;
  uid_t owner = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::optional<SigningInfo> signature;
  // The examined process, kept for the life of its connection: it becomes
  // readable when that process ends.
  std::shared_ptr<const UniqueFd> pidfd;
};

struct AdmissionDecision {
  bool admitted = false;
  std::string reason;  // why refused; empty when admitted
};

// The facts the requirement is evaluated against.
CodeFacts codeFacts(const PeerExamination& peer);

// Pure decision over what was found. A null requirement admits nobody.
AdmissionDecision decideAdmission(const PeerExamination& peer, const Requirement* requirement);

// The start time field of a /proc/<pid>/stat line; none when the line does
// not read.
std::optional<std::uint64_t> statStartTime(std::string_view statLine);

// The effective uid and gid (the second value of the "Uid:" and "Gid:"
// lines) of a /proc/<pid>/status text; none when either does not read.
std::optional<std::pair<uid_t, gid_t>> statusEffectiveIds(std::string_view statusText);

// The peer of the connected Unix stream socket `socketFd`: its credentials
// and a pidfd. Only a kernel that does not know SO_PEERPIDFD gets the pidfd
// opened from the pid; any other failure (the peer is gone, out of
// descriptors) is a doubt. Reads no file.
PeerIdentity identifyPeer(int socketFd);

// Examines the process `peer` names: while its pidfd shows it alive, its
// effective ids must still be those it connected with, and its executable is
// opened and read. May block as long as the executable's file system makes
// it; any thread.
PeerExamination examinePeer(const PeerIdentity& peer);

// Both steps at once.
PeerExamination examinePeer(int socketFd);

}  // namespace orvale
