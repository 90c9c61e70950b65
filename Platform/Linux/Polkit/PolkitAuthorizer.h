// Who may hold and release, decided by the polkit authority on the system
// bus: the Linux stand-in for "the user's own app, in the user's session".
//
// Root is always allowed without asking. Any other client is checked with
// CheckAuthorization for the action kHoldAction, its subject the client's
// process named by pid, start time and uid (polkit compares the start time,
// so a process that took over the pid later is not the subject). No user
// interaction is requested: a "challenge" answer is a refusal.
//
// The authorizer lives on the daemon's main loop: its bus connection is
// started without blocking and watched by that loop, and each question is an
// asynchronous call. What one user can have outstanding is bounded: one
// question of a user (by uid) is at the authority at a time, the rest wait
// in that user's queue, at most Settings::questionsPerUser in all (beyond
// that a question is refused at once); users with questions waiting take
// turns; at most Settings::questionsAtTheBus are at the bus at once (well
// below the 128 replies dbus-daemon lets one connection await). A question
// has one deadline, Settings::timeoutSeconds after it was asked: still
// waiting, connecting or unanswered then, it is refused. Refusals the
// authorizer decides are logged, at most Settings::refusalsLogged lines per
// user in a window, then one line counting the rest. No system bus, or no
// authority on it (containers, minimal systems): only root may hold and
// release.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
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
    // Longest wait for one answer, from the moment it is asked: the wait for
    // its turn and the connection included.
    double timeoutSeconds = 10;
    // Questions of one user waiting or at the authority.
    std::size_t questionsPerUser = 32;
    // Questions of all users at the bus at once.
    std::size_t questionsAtTheBus = 32;
    // Refusals logged one by one per user and window; the rest are counted
    // in one line when the window ends.
    std::size_t refusalsLogged = 5;
    std::chrono::milliseconds refusalWindow{10000};
  };

  // Attaches to `loop`, whose thread is the main thread below; `loop` and
  // `log` must outlive the authorizer. Nothing connects until the first
  // question that needs the bus.
  PolkitAuthorizer(asio::io_context& loop, Settings settings, Log& log);
  // REQUIRES: the main thread. Questions still open are refused.
  ~PolkitAuthorizer() override;
  PolkitAuthorizer(const PolkitAuthorizer&) = delete;
  PolkitAuthorizer& operator=(const PolkitAuthorizer&) = delete;

  // REQUIRES: the main thread (a call from another thread is handed to the
  // loop first). `decide` runs once on the main thread: before this returns
  // for root and for a user with questionsPerUser open, later for the rest.
  void authorize(const Caller& caller, Action action, Decision decide) override;

 private:
  class Asker;
  std::shared_ptr<Asker> asker_;
};

}  // namespace orvale
