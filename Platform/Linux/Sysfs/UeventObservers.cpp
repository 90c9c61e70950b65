#include "Sysfs/UeventObservers.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "Posix/UniqueFd.h"
#include "Sysfs/Uevent.h"

namespace orvale {

namespace {

// The kernel's broadcast group of uevents (udev rebroadcasts on group 2).
constexpr std::uint32_t kKernelGroup = 1;
// Larger than the kernel's uevent buffer (2048 bytes).
constexpr std::size_t kMessageBuffer = 8192;

}  // namespace

UeventObservers::UeventObservers(asio::io_context& mainLoop) : socket_(mainLoop) {}

UeventObservers::~UeventObservers() { *alive_ = false; }

bool UeventObservers::observePowerSource(Task onChange) {
  if (!open()) return false;
  powerSource_.push_back(std::move(onChange));
  return true;
}

void UeventObservers::observeThermalState(Task onChange) {
  if (!open()) return;
  thermal_.push_back(std::move(onChange));
}

bool UeventObservers::open() {
  if (socket_.is_open()) return true;
  if (openFailed_) return false;
  openFailed_ = true;  // until every step below has succeeded
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       NETLINK_KOBJECT_UEVENT));
  if (!fd.valid()) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelGroup;
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  // Registration with the loop reports failure through `error`, never by
  // throwing; the descriptor stays ours until it has succeeded.
  asio::error_code error;
  socket_.assign(fd.get(), error);
  if (error) return false;
  fd.release();
  openFailed_ = false;
  portId_ = address.nl_pid;
  waitForMessages();
  return true;
}

void UeventObservers::waitForMessages() {
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this, alive = alive_](const asio::error_code& error) {
                       if (!*alive || error) return;
                       readMessages();
                       if (!*alive) return;
                       waitForMessages();
                     });
}

// Drains the socket, then runs each kind's handlers once (addToBatch()).
void UeventObservers::readMessages() {
  sysfs::UeventBatch batch;
  std::array<char, kMessageBuffer> buffer;
  for (;;) {
    sockaddr_nl sender{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n < 0) {
      if (!sysfs::addToBatch(batch, errno, sysfs::UeventKind::other)) break;
      continue;
    }
    bool fromNetlink = message.msg_namelen == sizeof sender && sender.nl_family == AF_NETLINK;
    auto kind = sysfs::classifyDatagram(
        fromNetlink ? sender.nl_pid : ~0u, sender.nl_groups, (message.msg_flags & MSG_TRUNC) != 0,
        std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    sysfs::addToBatch(batch, 0, kind);
  }
  auto alive = alive_;
  // By index over the handlers present now, each copied: a handler that
  // registers another one invalidates nothing.
  if (batch.powerChanged) {
    for (std::size_t i = 0, count = powerSource_.size(); i < count; ++i) {
      Task handler = powerSource_[i];
      handler();
      if (!*alive) return;
    }
  }
  if (batch.thermalChanged) {
    for (std::size_t i = 0, count = thermal_.size(); i < count; ++i) {
      Task handler = thermal_[i];
      handler();
      if (!*alive) return;
    }
  }
}

}  // namespace orvale
