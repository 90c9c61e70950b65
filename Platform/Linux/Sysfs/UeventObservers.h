// The ChangeObservers port over the kernel's uevent netlink socket: power
// supply and thermal zone events become calls of the registered handlers.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <memory>
#include <vector>

#include "PowerHelper/Ports.h"

namespace orvale {

class UeventObservers final : public ChangeObservers {
 public:
  // `mainLoop` is the main queue's loop; handlers run on it. It must outlive
  // this object. The socket is opened at the first observe call.
  explicit UeventObservers(asio::io_context& mainLoop);
  ~UeventObservers() override;

  // REQUIRES: called on the main loop's thread (or before it runs).
  // False when the netlink socket cannot be created or bound; nothing is
  // logged then.
  bool observePowerSource(Task onChange) override;
  // Registers nothing that can ever fire when the socket cannot be opened.
  void observeThermalState(Task onChange) override;

  // The socket's netlink port id, 0 before it is open.
  std::uint32_t portId() const { return portId_; }

 private:
  bool open();
  void waitForMessages();
  void readMessages();

  // Owns the netlink socket once open() has succeeded.
  asio::posix::stream_descriptor socket_;
  bool openFailed_ = false;
  std::uint32_t portId_ = 0;
  std::vector<Task> powerSource_;
  std::vector<Task> thermal_;
  // Cleared by the destructor; a wait completing afterwards touches nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvale
