// The Identity port on Linux: the real user ID and the stand-in signature of
// the running executable.
#pragma once

#include <optional>
#include <string>

#include "PowerHelper/Ports.h"

namespace orvale {

class ProcessIdentity final : public Identity {
 public:
  // getuid() == 0.
  bool isRoot() override;
  // The team of copySelfSigningInfo(); none when it cannot be read.
  std::optional<std::string> teamIdentifier() override;
};

}  // namespace orvale
