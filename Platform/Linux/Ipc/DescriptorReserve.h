// Descriptors held back for root. When the process runs out of descriptors
// (a flood of connections, or of work that opens files), the listener gives
// them up to accept and serve root's connections, so an administrator's
// status and release still work; other users are turned away until the
// reserve can be taken again whole.
#pragma once

#include <cstddef>
#include <vector>

#include "Posix/UniqueFd.h"

namespace orvale {

class DescriptorReserve {
 public:
  // `size` descriptors are held; taking them again also needs `headroom`
  // more free, so the reserve never takes the last descriptors that work in
  // progress (root's own calls) needs.
  DescriptorReserve(size_t size, size_t headroom) : size_(size), headroom_(headroom) {}

  // Takes the reserve, all or nothing; true when it is held.
  bool take();
  // Closes the reserve; false when it was not held.
  bool release();
  bool held() const { return !held_.empty(); }

 private:
  size_t size_;
  size_t headroom_;
  std::vector<UniqueFd> held_;
};

}  // namespace orvale
