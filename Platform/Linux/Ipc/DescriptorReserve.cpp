/*
 * Keeps idle eventfds open as placeholders; held_ has either no entries or exactly size_, so
 * held() needs no flag.
 */
#include "Ipc/DescriptorReserve.h"

#include <sys/eventfd.h>

namespace orvale {

bool DescriptorReserve::take() {
  if (held() || size_ == 0) return held();
  std::vector<UniqueFd> taken;
  taken.reserve(size_ + headroom_);
  // With size_ 4 and headroom_ 8, twelve must open before four are kept.
  while (taken.size() < size_ + headroom_) {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
    if (!fd.valid()) return false;  // what was taken is closed
    taken.push_back(std::move(fd));
  }
  taken.resize(size_);  // the headroom goes back
  held_ = std::move(taken);
  return true;
}

bool DescriptorReserve::release() {
  if (!held()) return false;
  held_.clear();
  return true;
}

}  // namespace orvale
