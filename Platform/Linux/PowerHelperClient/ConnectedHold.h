// keep's hold over its connection to the daemon, and what keep reads once
// that connection is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Keep.h"
#include "PowerHelperClient.h"

namespace orvale::client {

// What this build of the client reaches: the daemon's socket, the system
// bus (logind, polkit) and the daemon's marker. An empty bus or marker path
// is not read.
struct ClientSettings {
  std::string socketPath;
  std::string systemBus;
  std::string markerPath;
};

class ConnectedHold final : public cli::KeepHold {
 public:
  // REQUIRES: `client`'s hold was just granted. Whether the daemon's marker
  // is there is read now, while the hold lasts.
  ConnectedHold(std::unique_ptr<PowerHelperClient> client, ClientSettings settings);

  Beat heartbeat() override;
  std::string endedBecause() override;
  // How the daemon went, from its marker, before anything that could start
  // a new daemon; then lid sleep from logind, or else from the status of
  // the daemon the socket starts (its recovery runs before it answers).
  std::string afterLoss() override;
  void leave() override;

  // The connection's descriptor; -1 once it is gone.
  int fd() const { return client_ ? client_->fd() : -1; }

 private:
  std::unique_ptr<PowerHelperClient> client_;
  ClientSettings settings_;
  std::optional<bool> markerDuringHold_;
};

}  // namespace orvale::client
