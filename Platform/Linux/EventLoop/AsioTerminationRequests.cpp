/*
 * Runs the stored handler on each termination signal: a wait delivers once, so wait() queues
 * itself again after the handler, until a wait fails.
 */
#include "EventLoop/AsioTerminationRequests.h"

#include <csignal>

namespace orvale {

void AsioTerminationRequests::observe(Task handler) {
  handler_ = std::move(handler);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    asio::error_code ignored;
    signals_.add(signal, ignored);
  }
  wait();
}

void AsioTerminationRequests::wait() {
  signals_.async_wait([this](const asio::error_code& error, int /*signal*/) {
    if (error) return;
    handler_();
    wait();
  });
}

}  // namespace orvale
