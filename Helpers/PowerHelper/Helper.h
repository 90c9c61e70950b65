// The daemon's single service object: the state of the one lid-sleep hold,
// the safety monitor that ends it, the four client operations, the
// bookkeeping of client connections and the idle exit.
//
// Threading: every field lives on the main queue and needs no lock. The four
// operations and shouldAcceptNewConnection() may be called from any thread;
// they only submit work to the main queue. Everything else REQUIRES the main
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PowerHelperKit/HelperRules.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "PowerHelper/Ports.h"

namespace orvale {

class Helper final : public PowerHelperProtocol,
                     public ListenerDelegate,
                     public std::enable_shared_from_this<Helper> {
 public:
  // Fixed delays, in seconds.
  static constexpr double kCheckInterval = 30.0;
  static constexpr double kIdleDelay = 60.0;
  // Initial limits; every hold replaces them before they are used.
  static constexpr std::int64_t kInitialBatteryFloor = 20;
  static constexpr double kInitialMaxSeconds = 28800.0;
  // Floors outside this range are clamped by hold().
  static constexpr std::int64_t kLowestFloor = 5;
  static constexpr std::int64_t kHighestFloor = 90;

  // Refused calls logged one by one per uid and window, in seconds.
  static constexpr std::size_t kRefusalsLogged = 5;
  static constexpr double kRefusalWindow = 10.0;

  // The ports must outlive the Helper. Reads the wall clock once for the
  // initial heartbeat and hold start.
  static std::shared_ptr<Helper> create(const HelperPorts& ports);

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Start-up recovery: when a marker says an earlier process changed lid
  // sleep, turns it back on whatever `pmset -g` says now (a change of the
  // power tool may still be on its way) and removes the marker once lid
  // sleep reads back on; otherwise the marker stays and retries are armed.
  // REQUIRES: main thread, before any connection is accepted.
  void recover();

  // Attaches the power-source and thermal observers (each runs check() on a
  // weakly held Helper) and arms the idle exit. REQUIRES: main thread, once.
  void start();

  // The safety check: measures the hold and ends it when a release rule
  // applies. Does nothing while no hold is active. REQUIRES: main queue.
  void check();

  // A request to end the daemon: a hold it made is released as a client's
  // release would be (reason word "terminated"), then the process exits
  // with status 0, or 1 while lid sleep it turned off is not confirmed back
  // on. REQUIRES: main queue.
  void terminate();

  // PowerHelperProtocol, for callers inside the daemon's own process: nobody
  // is asked and the log names no client; a hold begun this way belongs to
  // every connection recorded at that moment, and its heartbeats count.
  // Each call submits one block to the main queue, which does the work and
  // calls `reply` exactly once there.
  void hold(std::string reason, std::int64_t batteryFloor, double maxSeconds,
            HoldReply reply) override;
  void release(ReleaseReply reply) override;
  void heartbeat(HeartbeatReply reply) override;
  void status(StatusReply reply) override;

  // ListenerDelegate. Exports on `connection` an endpoint of this Helper that
  // knows the connection's client, installs its end handlers, queues its
  // recording on the main queue, resumes it and accepts it. Touches no field;
  // safe on the listener's thread.
  bool shouldAcceptNewConnection(Listener& listener,
                                 std::shared_ptr<Connection> connection) override;

 private:
  class Endpoint;
  explicit Helper(const HelperPorts& ports);

  // Who asks: a client's connection and process, or none for the daemon's
  // own process.
  struct Asker {
    const Connection* connection = nullptr;
    std::optional<Caller> caller;
  };

  // The operations for one asker. A client's hold and release are
  // authorized first (asked on the main queue); a refusal changes nothing.
  // A hold granted to a client's connection makes it one of the hold's
  // holders; a client whose connection ended before the answer gets none.
  void holdFor(Asker asker, std::string reason, std::int64_t batteryFloor, double maxSeconds,
               HoldReply reply);
  void releaseFor(Asker asker, ReleaseReply reply);
  void releaseOnMain(const std::optional<Caller>& caller);
  void heartbeatFrom(const Connection* connection, HeartbeatReply reply);
  // Logs a refused call: per uid, a few lines per window one by one, then
  // one count line for the rest when the window ends.
  void logRefusal(const Caller& caller, const std::string& line);
  bool isRecorded(const Connection* connection) const;
  // Makes `connection` one of the active hold's holders (none: every
  // recorded connection, for the daemon's own hold).
  void join(const Connection* connection);

  // Ends an active hold; no reason means a client asked. Does nothing while
  // no hold is active.
  void releaseBecause(std::optional<HelperRelease> because);
  // Ends an active hold, logging `word` as the reason and `asker` (", asked
  // by ...") when a client asked.
  void endHold(std::optional<HelperRelease> because, const std::string& word,
               const std::string& asker = {});
  // How an undo ended: lid sleep back on; the daemon's change gone but lid
  // sleep still off by a setting made outside the daemon (the tool tells
  // them apart); or not confirmed.
  enum class Undo { backOn, offByOthers, failed };
  // Turns lid sleep back on and reads it back. Confirmed (either of the
  // first two): the marker goes and retries stop. Not confirmed: one error
  // line, the marker stays, and a retry runs every check interval until it
  // is confirmed.
  Undo undoLidSleepChange();
  // (Re)starts the repeating check timer.
  void startChecking();
  // Cancels the pending idle exit and arms a new one when nothing is held
  // and no client is connected.
  void scheduleIdleExit();

  // Bodies of the operations, run on the main queue.
  std::optional<std::string> holdOnMain(const Asker& asker, const std::string& reason,
                                        std::int64_t batteryFloor, double maxSeconds);
  // Answers every status call waiting now from one run of `pmset -g`.
  void answerStatusCalls();
  void idleExitStep();
  // A connection with this address has been invalidated or interrupted.
  void connectionEnded(const Connection* identity);
  // The power tool's output; output that is not UTF-8 counts as empty.
  std::string pmset(const std::vector<std::string>& arguments);
  bool sleepDisabledNow();

  MainQueue& queue_;
  WallClock& clock_;
  PowerTool& powerTool_;
  Readings& readings_;
  MarkerFile& marker_;
  Log& log_;
  Process& process_;
  ChangeObservers& observers_;
  Authorizer& authorizer_;

  bool holding_ = false;
  bool userDisabled_ = false;
  double holdStart_;
  double lastHeartbeat_;
  std::int64_t batteryFloor_ = kInitialBatteryFloor;
  double maxSeconds_ = kInitialMaxSeconds;
  std::optional<HelperRelease> lastRelease_;
  // Of the active hold: its reason as logged and the client that started it
  // (none when the daemon's own process did).
  std::string loggedReason_;
  std::optional<Caller> heldBy_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // The connections that were granted the active hold: only they keep it
  // alive and only their heartbeats count. Empty while no hold is active.
  std::vector<const Connection*> holders_;
  // Refusals of each uid in the current window, logged one by one up to
  // kRefusalsLogged; the window's item logs the count of the rest.
  struct Refusals {
    std::size_t count = 0;
    std::shared_ptr<WorkItem> windowEnd;
  };
  std::map<std::int64_t, Refusals> refusals_;
  // Present exactly while holding_ is true.
  std::unique_ptr<RepeatingTimer> checkTimer_;
  // Never cleared: the last item (pending, cancelled or run) stays here.
  std::shared_ptr<WorkItem> idleExit_;
  // Present while lid sleep that the daemon turned off has not read back on.
  std::unique_ptr<RepeatingTimer> undoRetry_;
  // Status calls waiting for the next run of `pmset -g`; one answer is
  // queued while any wait.
  std::vector<StatusReply> statusCalls_;
  bool powerSource_ = false;
};

}  // namespace orvale
