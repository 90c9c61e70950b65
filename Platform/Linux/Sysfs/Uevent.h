// Kernel uevent messages as they arrive on a NETLINK_KOBJECT_UEVENT socket:
// a header "ACTION@DEVPATH", then NUL-separated "KEY=VALUE" fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvale::sysfs {

struct Uevent {
  std::string action;
  std::string devpath;
  std::string subsystem;
  friend bool operator==(const Uevent&, const Uevent&) = default;
};

// None for a malformed message: an empty message, a header without "@" or
// with an empty action or devpath, no SUBSYSTEM field, a field without "=",
// or a message of udev ("libudev" header). A trailing NUL is optional.
std::optional<Uevent> parseUevent(std::string_view message);

enum class UeventKind { other, powerSource, thermal };

// SUBSYSTEM=power_supply is a power-source change, SUBSYSTEM=thermal a
// thermal change; everything else is other.
UeventKind classifyUevent(const Uevent& event);

}  // namespace orvale::sysfs

namespace orvale::sysfs {

// The kind of one datagram read from the uevent socket. Only the kernel's
// broadcasts count: the sender's port id must be 0 and its group mask 1;
// a truncated datagram, one from any other sender and a malformed message
// give other.
UeventKind classifyDatagram(std::uint32_t senderPid, std::uint32_t senderGroups,
                            bool truncated, std::string_view bytes);

// The changes seen in one drain of the socket. A burst of events means one
// change to check, so each handler runs at most once per batch.
struct UeventBatch {
  bool powerChanged = false;
  bool thermalChanged = false;
  friend bool operator==(const UeventBatch&, const UeventBatch&) = default;
};

// Adds the result of one receive to `batch`: `error` is 0 for a datagram of
// kind `kind`, otherwise the errno of the failed receive (`kind` unused).
// ENOBUFS means the kernel dropped events; what was lost was a change of
// either kind, so both count. Returns whether to receive again: yes after
// a datagram, EINTR or ENOBUFS; no after any other error (EAGAIN: drained).
bool addToBatch(UeventBatch& batch, int error, UeventKind kind);

}  // namespace orvale::sysfs
