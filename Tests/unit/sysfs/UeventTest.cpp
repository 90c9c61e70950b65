/*
 * Checks how kernel uevent messages are parsed, sorted into power-source, thermal and other
 * events, gathered into a batch per drain of the socket, and handed to observers. The first three
 * tests are tables that pass literal values to the sysfs functions. The last two build a real
 * UeventObservers on an asio loop and skip themselves where the netlink socket cannot be had.
 * kBattery is the well-formed message they share, and queuedBytes lets the socket test see whether
 * the observers' reader has emptied the queue.
 */
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "Sysfs/Uevent.h"
#include "Sysfs/UeventObservers.h"

namespace orvale {
namespace {

using namespace std::string_literals;
using sysfs::UeventKind;

// NUL bytes separate the fields, so the s suffix is needed: it passes the literal's full length,
// while building from a plain const char* would stop after the header. The suffix on the last
// piece covers the whole joined literal.
const std::string kBattery =
    "change@/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0\0"
    "ACTION=change\0DEVPATH=/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0\0"
    "SUBSYSTEM=power_supply\0POWER_SUPPLY_NAME=BAT0\0POWER_SUPPLY_STATUS=Discharging\0SEQNUM=4711\0"s;

// One bad field rejects the whole message: the "empty field" row still carries a valid
// SUBSYSTEM=thermal after the gap and yields nothing. Action and path come from the header, as the
// rows without ACTION or DEVPATH fields show.
TEST(UeventTest, Parsing) {
  const struct {
    const char* name;
    std::string message;
    std::optional<sysfs::Uevent> expected;
  } cases[] = {
      {"battery change", kBattery,
       sysfs::Uevent{"change", "/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0", "power_supply"}},
      {"no trailing NUL", "add@/devices/virtual/thermal/thermal_zone0\0SUBSYSTEM=thermal"s,
       sysfs::Uevent{"add", "/devices/virtual/thermal/thermal_zone0", "thermal"}},
      {"value may hold '='", "change@/x\0SUBSYSTEM=a=b\0"s, sysfs::Uevent{"change", "/x", "a=b"}},
      {"empty", "", std::nullopt},
      {"only a NUL", "\0"s, std::nullopt},
      {"header without @", "change/devices/x\0SUBSYSTEM=thermal\0"s, std::nullopt},
      {"empty action", "@/devices/x\0SUBSYSTEM=thermal\0"s, std::nullopt},
      {"empty devpath", "change@\0SUBSYSTEM=thermal\0"s, std::nullopt},
      {"no SUBSYSTEM", "change@/devices/x\0ACTION=change\0"s, std::nullopt},
      {"field without =", "change@/devices/x\0SUBSYSTEM\0"s, std::nullopt},
      {"empty field", "change@/devices/x\0\0SUBSYSTEM=thermal\0"s, std::nullopt},
      {"udev's rebroadcast", "libudev\0\xfe\xed\xca\xfe"s, std::nullopt},
      {"SUBSYSTEM only as a prefix", "change@/x\0SUBSYSTEMS=thermal\0"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sysfs::parseUevent(c.message), c.expected) << c.name;
}

// kBattery counts with port 0, group mask 1 and no truncation. The four later rows that reuse it
// change one of these at a time, so a failure points at a single condition.
TEST(UeventTest, DatagramsCountOnlyFromTheKernelGroup) {
  const std::string thermal = "change@/devices/virtual/thermal/thermal_zone3\0SUBSYSTEM=thermal\0"s;
  const std::string block = "change@/devices/virtual/block/loop0\0SUBSYSTEM=block\0"s;
  const struct {
    const char* name;
    std::uint32_t pid;
    std::uint32_t groups;
    bool truncated;
    std::string bytes;
    UeventKind expected;
  } cases[] = {
      {"kernel power supply", 0, 1, false, kBattery, UeventKind::powerSource},
      {"kernel thermal", 0, 1, false, thermal, UeventKind::thermal},
      {"kernel, other subsystem", 0, 1, false, block, UeventKind::other},
      {"user-space sender", 1234, 1, false, kBattery, UeventKind::other},
      {"udev's group", 0, 2, false, kBattery, UeventKind::other},
      {"unicast from the kernel port", 0, 0, false, kBattery, UeventKind::other},
      {"truncated", 0, 1, true, kBattery, UeventKind::other},
      {"malformed", 0, 1, false, "garbage"s, UeventKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sysfs::classifyDatagram(c.pid, c.groups, c.truncated, c.bytes), c.expected) << c.name;
  }
}

// The bytes waiting on this network namespace's uevent netlink socket with
// port `port` (its "Rmem" in /proc/net/netlink); none when it is not listed.
std::optional<std::uint64_t> queuedBytes(std::uint32_t port) {
  // If the file cannot be opened, both getline calls fail and the answer is none, the same as for
  // an unlisted port.
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // groups is read as text because the kernel prints that column in hexadecimal; a decimal read
    // would stop at a letter and spoil the column after it.
    std::string socket, groups;
    int protocol = -1;
    std::uint32_t owner = 0;
    std::uint64_t receiveMemory = 0;
    // Port numbers are unique within one netlink protocol, not across them, so protocol and port
    // both have to match.
    if (fields >> socket >> protocol >> owner >> groups >> receiveMemory &&
        protocol == NETLINK_KOBJECT_UEVENT && owner == port) {
      return receiveMemory;
    }
  }
  return std::nullopt;
}

// The socket itself. Creating a NETLINK_KOBJECT_UEVENT socket may be refused
// in a sandbox; the test then says so and stops. Kernel power-supply or
// thermal events cannot be made on demand, so the wiring is shown from the
// other side: a well-formed message from user space reaches the socket and
// is dropped.
// One drain of the socket: each receive as (errno, kind), 0 for a datagram.
TEST(UeventTest, BatchRule) {
  using sysfs::UeventBatch;
  struct Receive {
    int error;
    UeventKind kind;
  };
  const Receive power{0, UeventKind::powerSource};
  const Receive thermal{0, UeventKind::thermal};
  const Receive other{0, UeventKind::other};
  // Failed receives carry the kind other, so the flags expected after ENOBUFS can come from the
  // error number alone.
  const Receive lost{ENOBUFS, UeventKind::other};
  const Receive interrupted{EINTR, UeventKind::other};
  const Receive drained{EAGAIN, UeventKind::other};
  const struct {
    const char* name;
    std::vector<Receive> receives;
    UeventBatch expected;
    std::size_t stopsAfter;  // receives taken before the drain ends
  } cases[] = {
      {"nothing", {drained}, {false, false}, 1},
      {"a burst of one kind", {power, power, power, drained}, {true, false}, 4},
      {"both kinds", {thermal, other, power, drained}, {true, true}, 4},
      {"other events only", {other, other, drained}, {false, false}, 3},
      {"lost events count as both", {lost, drained}, {true, true}, 2},
      {"reading goes on after lost events", {lost, other, drained}, {true, true}, 3},
      {"an interruption is retried", {interrupted, thermal, drained}, {false, true}, 3},
      {"any other error ends the drain", {{EBADF, UeventKind::other}, power}, {false, false}, 1},
  };
  for (const auto& c : cases) {
    UeventBatch batch;
    std::size_t taken = 0;
    for (const Receive& r : c.receives) {
      // Counted before the call, so the receive that ends the drain is included: the EBADF row
      // stops at 1 and its power event is not reached.
      ++taken;
      if (!sysfs::addToBatch(batch, r.error, r.kind)) break;
    }
    EXPECT_EQ(batch, c.expected) << c.name;
    EXPECT_EQ(taken, c.stopsAfter) << c.name;
  }
}

// Sends two well-formed messages to the observers' own port, sees them queued, runs the loop until
// the queue is empty, and then checks the counters. Without the queue checks, a reader that did
// nothing would also give zero calls.
TEST(UeventTest, SocketIgnoresMessagesFromUserSpace) {
  asio::io_context loop;
  UeventObservers observers(loop);
  int powerCalls = 0;
  int thermalCalls = 0;
  if (!observers.observePowerSource([&] { ++powerCalls; })) {
    GTEST_SKIP() << "no uevent netlink socket here; only the parsing above is tested";
  }
  observers.observeThermalState([&] { ++thermalCalls; });
  // Port 0 is the kernel's: sendto would then address the kernel, and queuedBytes could match a
  // kernel socket.
  ASSERT_NE(observers.portId(), 0u);

  int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  // Zero initialisation leaves nl_groups at 0, which makes this a unicast to one port.
  sockaddr_nl destination{};
  destination.nl_family = AF_NETLINK;
  destination.nl_pid = observers.portId();
  const std::string thermal = "change@/devices/virtual/thermal/thermal_zone0\0SUBSYSTEM=thermal\0"s;
  ssize_t sent1 = ::sendto(sender, kBattery.data(), kBattery.size(), 0,
                           reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  ssize_t sent2 = ::sendto(sender, thermal.data(), thermal.size(), 0,
                           reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  ::close(sender);
  // The sender is closed before these checks because a failed ASSERT returns at once and would
  // leave the descriptor open.
  ASSERT_EQ(sent1, static_cast<ssize_t>(kBattery.size()));
  ASSERT_EQ(sent2, static_cast<ssize_t>(thermal.size()));

  // Both datagrams wait on the socket until the observers' reader takes
  // them: the loop runs until it has, and nothing was called for them.
  std::optional<std::uint64_t> queued = queuedBytes(observers.portId());
  if (!queued) GTEST_SKIP() << "the socket is not listed in /proc/net/netlink";
  EXPECT_GT(*queued, 0u);
  // Waits about ten seconds at most, 1000 turns of 10 ms. If the socket drops out of the list,
  // none also differs from 0, so the loop goes on, and the check below fails if it stays unlisted.
  for (int i = 0; i < 1000 && queued != 0u; ++i) {
    loop.run_one_for(std::chrono::milliseconds(10));
    queued = queuedBytes(observers.portId());
  }
  EXPECT_EQ(queued, 0u) << "the observers never read the socket";
  EXPECT_EQ(powerCalls, 0);
  EXPECT_EQ(thermalCalls, 0);
}

// The inner block destroys the observers while the loop lives on; running the loop afterwards
// gives a handler left behind its turn.
TEST(UeventTest, DestroyedObserversLeaveTheLoopClean) {
  asio::io_context loop;
  int calls = 0;
  {
    UeventObservers observers(loop);
    if (!observers.observePowerSource([&] { ++calls; })) GTEST_SKIP() << "no uevent netlink socket here";
  }
  // The pending wait completes as aborted and must not touch the dead object.
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvale
