// Who may hold and release, decided by the polkit authority on the system
// bus: the Linux stand-in for "the user's own app, in the user's session".
//
// Root is always allowed without asking. Any other client is checked with
// CheckAuthorization for the action kHoldAction, its subject the client's
// process named by pid, start time and uid (polkit compares the start time,
// so a process that took over the pid later is not the subject). No user
// interaction is requested: a "challenge" answer is a refusal.
//
// Every question is asynchronous and bounded: the authorizer runs its own
// thread with its own bus connection, and a question not answered within
// the time limit is refused and logged. No system bus, or no authority on it
// (containers, minimal systems): only root may hold and release.
#pragma once

#include <memory>
#include <string>

#include "PowerHelper/Ports.h"

namespace orvale {

class PolkitAuthorizer final : public Authorizer {
 public:
  static constexpr const char* kHoldAction = "com.orvale.Orvale.PowerHelper.hold";

  struct Settings {
    // D-Bus address of the system bus.
    std::string busAddress;
    // Longest wait for one answer, the connection included.
    double timeoutSeconds = 10;
  };

  // Error lines go to `log`, which must outlive the authorizer. Nothing
  // connects until the first question that needs the bus.
  PolkitAuthorizer(Settings settings, Log& log);
  // Questions still open are refused; then the thread is joined.
  ~PolkitAuthorizer() override;
  PolkitAuthorizer(const PolkitAuthorizer&) = delete;
  PolkitAuthorizer& operator=(const PolkitAuthorizer&) = delete;

  // Root's answer comes before this returns; others' on the authorizer's
  // thread.
  void authorize(const Caller& caller, Action action, Decision decide) override;

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace orvale
