/*
 * Reports the process's real user ID and its own executable's team, reading both afresh on each
 * call.
 */
#include "Signing/ProcessIdentity.h"

#include <unistd.h>

#include "Signing/Signature.h"

namespace orvale {

bool ProcessIdentity::isRoot() { return ::getuid() == 0; }

std::optional<std::string> ProcessIdentity::teamIdentifier() {
  std::optional<SigningInfo> self = copySelfSigningInfo();
  if (!self) return std::nullopt;
  return self->teamIdentifier;
}

}  // namespace orvale
