// Client admission: who is on the other end of a Unix socket, and may it in.
// The peer is identified by the kernel (SO_PEERCRED at connect time and a
// pidfd); its executable is opened through /proc/<pid>/exe and examined
// through that descriptor only. Every doubt refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Posix/UniqueFd.h"
#include "Signing/Requirement.h"
#include "Signing/Signature.h"

namespace orvale {

// What examinePeer() found. `doubt` is set when something could not be
// established (credentials, a live process, its executable); the other
// fields are then meaningless.
struct PeerExamination {
  std::optional<std::string> doubt;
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

// Examines the peer of the connected Unix stream socket `socketFd`.
PeerExamination examinePeer(int socketFd);

}  // namespace orvale
