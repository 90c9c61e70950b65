// The TerminationRequests port over an Asio signal_set on the main loop:
// SIGTERM, SIGINT and SIGHUP.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "PowerHelper/Ports.h"

namespace orvale {

class AsioTerminationRequests final : public TerminationRequests {
 public:
  // `mainLoop` must outlive this object.
  explicit AsioTerminationRequests(asio::io_context& mainLoop) : signals_(mainLoop) {}

  // Catches the three signals from now on; each delivery runs `handler` on
  // the main loop. A signal that cannot be caught is left at its default.
  void observe(Task handler) override;

 private:
  void wait();

  asio::signal_set signals_;
  Task handler_;
};

}  // namespace orvale
