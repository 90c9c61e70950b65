// Client side of the power helper's socket: one connection, calls made one
// at a time, each waiting for its reply. Every call returns false with a
// message for the user when the daemon cannot be reached, refuses this
// program, or answers something that is not a well-formed reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Status.h"
#include "Posix/UniqueFd.h"
#include "Ipc/Wire.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {

class PowerHelperClient {
 public:
  // The socket path this program was built for: the socket directory
  // followed by "/" and the service name. Defined in DefaultSocketPath.cpp,
  // which each build of the command-line client compiles with its own
  // socket directory.
  static std::string defaultSocketPath();

  // Connects to `socketPath`. None, with `error` set (and `code` to the
  // errno of the failed step, when given), when nobody listens. A call whose
  // reply takes longer than `replySeconds` fails.
  static std::unique_ptr<PowerHelperClient> connect(const std::string& socketPath,
                                                    std::string& error,
                                                    double replySeconds = 60,
                                                    int* code = nullptr);

  // `reply`: none while the hold is active, else the daemon's reason.
  bool hold(const std::string& reason, std::int64_t batteryFloor, double maxSeconds,
            std::optional<std::string>& reply, std::string& error);
  bool release(std::string& error);
  bool heartbeat(bool& holding, std::string& error);
  // `json`: the status record as the daemon encoded it.
  bool status(std::vector<std::uint8_t>& json, std::string& error);

  // The raw descriptor, for tests that close it or poll it; -1 once a call
  // has failed (the connection is then closed).
  int fd() const { return fd_.get(); }

 private:
  explicit PowerHelperClient(UniqueFd fd) : fd_(std::move(fd)) {}
  bool call(PowerHelperOperation operation, std::vector<wire::Value> arguments, wire::Message& reply,
            std::string& error);
  Status exchange(PowerHelperOperation operation, std::vector<wire::Value> arguments,
                  wire::Message& reply);

  UniqueFd fd_;
  std::uint32_t nextId_ = 1;
};

}  // namespace orvale
