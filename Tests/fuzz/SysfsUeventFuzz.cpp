/*
 * Parses arbitrary bytes as a uevent, an integer and a lid state, and checks that the first two
 * survive being written out again and that datagram classification agrees with the parser.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sysfs/SysfsTree.h"
#include "Sysfs/Uevent.h"

using namespace orvale::sysfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto event = parseUevent(bytes)) {
    if (event->action.empty() || event->devpath.empty()) std::abort();
    // The parts re-encoded parse to the same event.
    std::string again = event->action + "@" + event->devpath + '\0' + "SUBSYSTEM=" + event->subsystem + '\0';
    // With an '@' inside the action, the one that joins it to the devpath would no longer be the
    // first, so such events are left out.
    if (event->action.find('@') == std::string::npos && parseUevent(again) != event) std::abort();
    // Only the kernel's group counts.
    if (classifyDatagram(1, 1, false, bytes) != UeventKind::other) std::abort();
    if (classifyDatagram(0, 1, false, bytes) != classifyUevent(*event)) std::abort();
  } else if (classifyDatagram(0, 1, false, bytes) != UeventKind::other) {
    std::abort();
  }

  if (auto value = parseInteger(bytes)) {
    if (parseInteger(std::to_string(*value)) != value) std::abort();
  }
  (void)parseLidState(bytes);
  return 0;
}
