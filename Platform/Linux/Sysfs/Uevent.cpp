/*
 * Parses kernel uevent messages and sorts them by subsystem into power, thermal and other changes.
 * classifyDatagram() checks the sender and the truncation flag before parsing the text. The
 * resulting kind goes to addToBatch(), which merges a run of receives into two flags and tells the
 * receive loop whether to go on.
 */
#include "Sysfs/Uevent.h"

#include <cerrno>

namespace orvale::sysfs {

std::optional<Uevent> parseUevent(std::string_view message) {
  // Left in place, the final NUL would make the loop see an empty last field and reject the whole
  // message for lacking "=".
  if (!message.empty() && message.back() == '\0') message.remove_suffix(1);
  if (message.empty()) return std::nullopt;

  auto headerEnd = message.find('\0');
  std::string_view header = message.substr(0, headerEnd);
  auto at = header.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == header.size()) return std::nullopt;

  Uevent event;
  event.action = header.substr(0, at);
  event.devpath = header.substr(at + 1);
  bool haveSubsystem = false;
  while (headerEnd != std::string_view::npos) {
    std::size_t start = headerEnd + 1;
    headerEnd = message.find('\0', start);
    std::string_view field = message.substr(start, headerEnd == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : headerEnd - start);
    auto equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    // Other keys are ignored, but they must still be well formed. If SUBSYSTEM is repeated, the
    // last value wins.
    if (field.substr(0, equals) == "SUBSYSTEM") {
      event.subsystem = field.substr(equals + 1);
      haveSubsystem = true;
    }
  }
  if (!haveSubsystem) return std::nullopt;
  return event;
}

UeventKind classifyUevent(const Uevent& event) {
  if (event.subsystem == "power_supply") return UeventKind::powerSource;
  if (event.subsystem == "thermal") return UeventKind::thermal;
  return UeventKind::other;
}

}  // namespace orvale::sysfs

namespace orvale::sysfs {

UeventKind classifyDatagram(std::uint32_t senderPid, std::uint32_t senderGroups,
                            bool truncated, std::string_view bytes) {
  if (senderPid != 0 || senderGroups != 1 || truncated) return UeventKind::other;
  auto event = parseUevent(bytes);
  if (!event) return UeventKind::other;
  return classifyUevent(*event);
}

bool addToBatch(UeventBatch& batch, int error, UeventKind kind) {
  if (error == 0) {
    // Flags are only set here, not cleared, so an event of another kind leaves earlier findings in
    // the batch intact.
    if (kind == UeventKind::powerSource) batch.powerChanged = true;
    if (kind == UeventKind::thermal) batch.thermalChanged = true;
    return true;
  }
  if (error == EINTR) return true;
  if (error == ENOBUFS) {
    batch.powerChanged = true;
    batch.thermalChanged = true;
    return true;
  }
  return false;
}

}  // namespace orvale::sysfs
