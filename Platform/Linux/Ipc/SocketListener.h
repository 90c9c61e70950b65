// The listener of the power helper's service over a Unix stream socket: the
// stand-in for an XPC Mach-service listener. It runs its own thread (the IPC
// thread) with its own io_context: accepting, frame reading and reply
// writing all happen there, so none of it waits for the main queue.
//
// Each accepted socket is admitted first (the peer's executable must satisfy
// the code-signing requirement); a refused peer is logged, closed and never
// reaches the delegate. At accept the IPC thread only asks the kernel who
// connected (credentials and a pidfd); the peer's executable is examined on
// a thread of its own, since a file system its owner controls can make that
// reading slow without end. At most Limits::admissionsInProgress
// examinations run at once and at most Limits::admissionsPerUser of one
// user; users with admissions waiting take turns. An admitted peer becomes a
// Connection handed to the delegate on the IPC thread. A connection serves
// calls only after resume(); each call goes to the exported object on the
// IPC thread, and its reply, from whatever thread gives it, is written back
// by the IPC thread, once.
// A malformed, oversized, unknown or wrongly typed message ends that
// connection alone, with one error line, and so does a message sent by any
// process other than the admitted one (every read carries the sender's
// credentials).
//
// A connection ends when the process it admitted ends (its pidfd turns
// readable), even while another process still holds the socket; a message
// counts as that process's only while it lives and, where the kernel passes
// the sender's pidfd, only when that pidfd names the very same process.
//
// Serving is bounded and fair: at most Limits::callsInFlight status calls of
// all connections wait for their reply at once; users with such calls
// waiting take turns, one call each, and within a user its connections take
// turns, so no user's many connections delay another user. Heartbeat,
// release and hold never queue behind that bound: the first two run no status
// listing, and a hold waiting for polkit (up to its time limit) would keep a
// place from other users' status calls; the authorizer bounds holds and
// releases per user instead. Calls of a connection that has ended are
// dropped unless already handed to the exported object. Each user may hold at
// most Limits::connectionsPerUser connections, those being admitted
// included; more are closed at once. Refused connections are logged at a
// bounded rate, with a count of those not logged one by one.
//
// Limits::reservedDescriptors descriptors are held back for root: when
// accept runs out of descriptors they are given up, root's connections are
// accepted and served with them, and other users' connections are closed at
// once until the reserve can be taken again. A failure to accept is logged
// once and then counted per window.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Ipc/ServiceSocket.h"
#include "Common/ThreadAnnotations.h"
#include "PowerHelper/Ports.h"
#include "Signing/Admission.h"

namespace orvale {

class SocketListener final : public Listener {
 public:
  struct Limits {
    // Status calls of all connections handed to the exported object and not
    // yet answered.
    size_t callsInFlight = 16;
    // Live connections of one user (by the peer's uid at connect time),
    // those being admitted included.
    size_t connectionsPerUser = 64;
    // Refusals logged one by one per window; the rest are counted and
    // logged in one line when the window ends. Failures to accept are
    // counted in windows of the same length.
    size_t refusalsLogged = 5;
    std::chrono::milliseconds refusalWindow{10000};
    // Peers whose executable is being examined at once, of all users and of
    // one user.
    size_t admissionsInProgress = 8;
    size_t admissionsPerUser = 2;
    // Descriptors held back for root's connections (0: none).
    size_t reservedDescriptors = 16;
  };

  // Listens at `socketPath` (or on the socket systemd passed) once resumed.
  // Error lines go to `log`, which must outlive the listener.
  SocketListener(std::string socketPath, Log& log)
      : SocketListener(std::move(socketPath), log, {}) {}
  SocketListener(std::string socketPath, Log& log, Limits limits);
  // Stops accepting, ends every live connection (their invalidation
  // handlers run) and joins the IPC thread.
  ~SocketListener() override;

  void setDelegate(std::weak_ptr<ListenerDelegate> delegate) override;
  // Text outside the supported subset admits nobody (logged once). Until a
  // requirement is set, nobody is admitted either.
  void setConnectionCodeSigningRequirement(const std::string& requirement) override;
  // Opens the socket and starts accepting. A socket that cannot be opened is
  // logged at error level and gives false; the listener then never accepts
  // anyone.
  bool resume() override;

  // True once resume() opened the socket.
  bool isListening() const;

 private:
  struct State;
  // IPC thread, all of them.
  void acceptNext();
  void acceptReady();
  void acceptLater(const std::string& why);
  // A connection just accepted: refused at once, or queued for admission.
  void take(UniqueFd fd);
  // Starts the examinations the bounds allow.
  void startAdmissions();
  void finishAdmission(std::uint64_t id, PeerExamination peer);
  void serve(UniqueFd fd, const PeerExamination& peer);
  // Gives up the reserve to serve root's connections; false when it was not
  // held.
  bool giveUpReserve();
  // Takes the reserve again unless an admission runs; true when it is held.
  bool takeReserve();
  // Logs a refused connection, at most Limits::refusalsLogged lines a
  // window plus one line that counts the rest.
  void logRefusal(const std::string& line);
  void openRefusalWindow();
  // Logs `line` (at error level, or info) once per window, and the count of
  // its repeats when the window ends.
  void logFailure(const std::string& line, bool error = true);
  void reportFailures(std::chrono::steady_clock::time_point now);
  void reportFailuresWhenDue();

  std::string socketPath_;
  Log& log_;
  Limits limits_;
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<State> state_;  // IPC thread only
  mutable Mutex mutex_;
  std::weak_ptr<ListenerDelegate> delegate_ ORVALE_GUARDED_BY(mutex_);
  std::shared_ptr<const Requirement> requirement_ ORVALE_GUARDED_BY(mutex_);
  bool listening_ ORVALE_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace orvale
