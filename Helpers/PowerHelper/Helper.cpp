#include "Helper.h"

#include <algorithm>
#include <utility>

#include "Common/Text.h"
#include "ReasonText.h"

namespace orvale {

namespace {

const std::vector<std::string> kRead = {"-g"};
const std::vector<std::string> kDisableSleep = {"-a", "disablesleep", "1"};
const std::vector<std::string> kEnableSleep = {"-a", "disablesleep", "0"};
const std::vector<std::string> kSleepNow = {"sleepnow"};

std::string callerWords(const Caller& caller) {
  return "uid " + std::to_string(caller.uid) + ", pid " + std::to_string(caller.pid);
}

std::string askedBy(const std::optional<Caller>& caller) {
  return caller ? ", asked by " + callerWords(*caller) : std::string();
}

}  // namespace

// What one connection exports: the Helper's operations on behalf of that
// connection's client. Every endpoint serves the one Helper, so all clients
// share the same hold. It holds the Helper weakly, so connections and the
// Helper never keep each other alive; a call that finds the Helper gone is
// dropped without a reply. The connection is known by its address only.
class Helper::Endpoint final : public PowerHelperProtocol {
 public:
  Endpoint(const std::shared_ptr<Helper>& helper, const Connection* connection, Caller caller)
      : helper_(helper), asker_{connection, caller} {}
  void hold(std::string reason, std::int64_t batteryFloor, double maxSeconds,
            HoldReply reply) override {
    if (auto helper = helper_.lock()) {
      helper->holdFor(asker_, std::move(reason), batteryFloor, maxSeconds, std::move(reply));
    }
  }
  void release(ReleaseReply reply) override {
    if (auto helper = helper_.lock()) helper->releaseFor(asker_, std::move(reply));
  }
  void heartbeat(HeartbeatReply reply) override {
    if (auto helper = helper_.lock()) helper->heartbeatFrom(asker_.connection, std::move(reply));
  }
  void status(StatusReply reply) override {
    if (auto helper = helper_.lock()) helper->status(std::move(reply));
  }

 private:
  std::weak_ptr<Helper> helper_;
  Asker asker_;
};

std::shared_ptr<Helper> Helper::create(const HelperPorts& ports) {
  return std::shared_ptr<Helper>(new Helper(ports));
}

Helper::Helper(const HelperPorts& ports)
    : queue_(ports.queue),
      clock_(ports.clock),
      powerTool_(ports.powerTool),
      readings_(ports.readings),
      marker_(ports.marker),
      log_(ports.log),
      process_(ports.process),
      observers_(ports.observers),
      authorizer_(ports.authorizer),
      holdStart_(ports.clock.now()),
      lastHeartbeat_(holdStart_) {}

std::string Helper::pmset(const std::vector<std::string>& arguments) {
  std::string output = powerTool_.run(arguments);
  // Output that is not UTF-8 counts as empty.
  if (!isValidUtf8(output)) return {};
  return output;
}

bool Helper::sleepDisabledNow() { return SleepDisabledState::isDisabled(pmset(kRead)); }

void Helper::recover() {
  const std::string listing = pmset(kRead);
  const SleepDisabledState::Facts facts{.sleepDisabled = SleepDisabledState::isDisabled(listing),
                                        .markerExists = marker_.exists()};
  if (!SleepDisabledState::shouldRecover(facts)) {
    marker_.remove();
    return;
  }
  // Only lid sleep that the earlier hold's change still kept off was
  // recovered; a setting made outside the daemon is not the hold's.
  const bool leftByHold =
      facts.sleepDisabled && SleepDisabledState::heldByHelper(listing) != false;
  if (undoLidSleepChange() == Undo::backOn && leftByHold) {
    log_.info("Recovered: lid sleep was left off by an earlier hold, turned it back on");
  }
}

Helper::Undo Helper::undoLidSleepChange() {
  pmset(kEnableSleep);
  // Only a listing that says lid sleep is on, or that the daemon's change is
  // gone, confirms it; an unreadable one (the tool could not run) confirms
  // nothing.
  const std::string listing = pmset(kRead);
  const std::optional<bool> disabled = SleepDisabledState::reading(listing);
  const bool ownGone = SleepDisabledState::heldByHelper(listing) == false;
  if (disabled == false || (disabled && ownGone)) {
    marker_.remove();
    if (undoRetry_) {
      undoRetry_.reset();
      log_.info(disabled == false ? "Lid sleep is back on"
                                  : "Lid sleep stays off by a setting made outside the power helper");
    }
    return disabled == false ? Undo::backOn : Undo::offByOthers;
  }
  log_.error("pmset didn't turn lid sleep back on; keeping the marker");
  if (!undoRetry_) {
    std::weak_ptr<Helper> weak = weak_from_this();
    undoRetry_ = queue_.every(kCheckInterval, [weak] {
      auto self = weak.lock();
      if (!self || !self->undoRetry_) return;
      if (self->undoLidSleepChange() != Undo::failed) self->scheduleIdleExit();
    });
  }
  return Undo::failed;
}

void Helper::start() {
  std::weak_ptr<Helper> weak = weak_from_this();
  powerSource_ = observers_.observePowerSource([weak] {
    if (auto self = weak.lock()) self->check();
  });
  observers_.observeThermalState([weak] {
    if (auto self = weak.lock()) self->check();
  });
  scheduleIdleExit();
}

void Helper::check() {
  if (!holding_) return;
  BatteryReading battery = readings_.battery();
  // Only the hold's own connections count as its clients.
  bool clientConnected = !holders_.empty();
  double secondsSinceHeartbeat = clock_.now() - lastHeartbeat_;
  bool thermalCritical = readings_.thermalStateIsCritical();
  double secondsHeld = clock_.now() - holdStart_;

  const HelperRules::Inputs inputs{.clientConnected = clientConnected,
                                   .secondsSinceHeartbeat = secondsSinceHeartbeat,
                                   .onBattery = battery.onBattery,
                                   .batteryLevel = battery.level,
                                   .thermalCritical = thermalCritical,
                                   .secondsHeld = secondsHeld,
                                   .maxSeconds = maxSeconds_,
                                   .batteryFloor = batteryFloor_};
  if (auto reason = HelperRules::release(inputs)) releaseBecause(*reason);
}

void Helper::releaseBecause(std::optional<HelperRelease> because) {
  endHold(because, because ? std::string(because->rawValue()) : std::string("asked"));
}

void Helper::terminate() {
  endHold(std::nullopt, "terminated");
  // Lid sleep still off (the marker kept): a failure status, so the
  // supervisor starts a daemon whose recovery tries again.
  process_.exit(undoRetry_ ? 1 : 0);
}

void Helper::endHold(std::optional<HelperRelease> because, const std::string& word,
                     const std::string& asker) {
  if (!holding_) return;
  holding_ = false;
  holders_.clear();
  heldBy_.reset();
  loggedReason_.clear();
  if (checkTimer_) {
    checkTimer_->invalidate();
    checkTimer_.reset();
  }
  // The user's own setting is never touched.
  lastRelease_ = because;
  const Undo undo = userDisabled_ ? Undo::offByOthers : undoLidSleepChange();
  if (undo == Undo::offByOthers) {
    log_.info("Released: lid sleep stays off by the user's own setting (" + word + ")" + asker);
  } else if (undo == Undo::backOn) {
    log_.info("Released: lid sleep back on (" + word + ")" + asker);
  } else {
    log_.error("Released: lid sleep still off (" + word + ")" + asker);
  }
  if (readings_.lidIsClosed()) {
    log_.info("Lid is closed: sleeping now");
    pmset(kSleepNow);
  }
  scheduleIdleExit();
}

void Helper::startChecking() {
  if (checkTimer_) checkTimer_->invalidate();
  std::weak_ptr<Helper> weak = weak_from_this();
  checkTimer_ = queue_.every(kCheckInterval, [weak] {
    if (auto self = weak.lock()) self->check();
  });
}

void Helper::scheduleIdleExit() {
  if (idleExit_) idleExit_->cancel();
  if (holding_) return;
  if (!connections_.empty()) return;
  // Nobody would watch lid sleep that is still off: stay and retry.
  if (undoRetry_) return;
  // The task holds the Helper strongly, so an armed exit fires even when
  // nothing else holds the Helper; a cancelled item drops its task.
  idleExit_ = queue_.after(kIdleDelay, [self = shared_from_this()] { self->idleExitStep(); });
}

void Helper::idleExitStep() {
  // A cancel cannot stop an item that has already started, so test again.
  if (holding_ || !connections_.empty() || undoRetry_) return;
  log_.info("Idle, exiting");
  process_.exit(0);
}

void Helper::join(const Connection* connection) {
  auto add = [this](const Connection* c) {
    if (std::find(holders_.begin(), holders_.end(), c) == holders_.end()) holders_.push_back(c);
  };
  if (connection) return add(connection);
  // The daemon's own hold: every recorded connection keeps it.
  for (const auto& c : connections_) add(c.get());
}

std::optional<std::string> Helper::holdOnMain(const Asker& asker, const std::string& reason,
                                              std::int64_t batteryFloor, double maxSeconds) {
  const std::optional<Caller>& caller = asker.caller;
  batteryFloor_ = std::clamp(batteryFloor, kLowestFloor, kHighestFloor);
  maxSeconds_ = maxSeconds;
  lastHeartbeat_ = clock_.now();
  if (holding_) {
    join(asker.connection);
    return std::nullopt;
  }

  const SleepDisabledState::Facts facts{.sleepDisabled = sleepDisabledNow(),
                                        .markerExists = marker_.exists()};
  if (SleepDisabledState::isUsersOwn(facts)) {
    userDisabled_ = true;
  } else {
    userDisabled_ = false;
    // The marker is written before lid sleep goes off, so a crash while it is
    // off always leaves it for the next process's recovery. Without it there
    // is no hold.
    if (!marker_.create()) {
      log_.error("Couldn't write the marker; not turning lid sleep off");
      return std::string(PowerHelper::notAllowed);
    }
    powerTool_.describeHold({.reason = textForLog(reason),
                             .holder = caller,
                             .until = clock_.now() + HelperRules::effectiveLimit(maxSeconds)});
    const std::string toolSaid = pmset(kDisableSleep);
    if (!sleepDisabledNow()) {
      // The change may have half taken (or taken unread): undo it.
      undoLidSleepChange();
      // The tool's own words say why (who holds the lid, say).
      const std::string why = toolLineForLog(toolSaid);
      log_.error("pmset didn't turn lid sleep off" + (why.empty() ? "" : ": " + why));
      return std::string(PowerHelper::notAllowed);
    }
    // Lid sleep is off for this hold now; a pending undo must not end it.
    undoRetry_.reset();
  }

  holding_ = true;
  join(asker.connection);
  holdStart_ = clock_.now();
  lastRelease_.reset();
  heldBy_ = caller;
  loggedReason_ = textForLog(reason);
  startChecking();
  log_.info("Holding: lid sleep off (" + loggedReason_ + ")" + askedBy(caller));
  check();
  if (holding_) return std::nullopt;
  return std::string(PowerHelper::limitReached);
}

void Helper::answerStatusCalls() {
  std::vector<StatusReply> waiting = std::move(statusCalls_);
  statusCalls_.clear();
  PowerHelperStatus record;
  record.version = PowerHelper::version;
  record.sleepDisabled = sleepDisabledNow();
  record.holding = holding_;
  record.userDisabled = userDisabled_;
  if (lastRelease_) record.lastRelease = std::string(lastRelease_->rawValue());
  if (holding_) {
    record.reason = loggedReason_;
    record.since = holdStart_;
    record.until = holdStart_ + HelperRules::effectiveLimit(maxSeconds_);
    record.batteryFloor = batteryFloor_;
    if (heldBy_) record.heldBy = HolderIdentity{heldBy_->uid, heldBy_->pid};
  }
  record.clients = static_cast<std::int64_t>(connections_.size());
  const std::string json = record.encode();  // "" when encoding failed
  for (auto& reply : waiting) {
    if (reply) reply(std::vector<std::uint8_t>(json.begin(), json.end()));
  }
}

void Helper::hold(std::string reason, std::int64_t batteryFloor, double maxSeconds,
                  HoldReply reply) {
  holdFor({}, std::move(reason), batteryFloor, maxSeconds, std::move(reply));
}

void Helper::release(ReleaseReply reply) { releaseFor({}, std::move(reply)); }

bool Helper::isRecorded(const Connection* connection) const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [connection](const auto& c) { return c.get() == connection; });
}

void Helper::logRefusal(const Caller& caller, const std::string& line) {
  Refusals& refusals = refusals_[caller.uid];
  if (++refusals.count <= kRefusalsLogged) log_.error(line);
  if (refusals.windowEnd) return;
  std::weak_ptr<Helper> weak = weak_from_this();
  const std::int64_t uid = caller.uid;
  refusals.windowEnd = queue_.after(kRefusalWindow, [weak, uid] {
    auto self = weak.lock();
    if (!self) return;
    const auto it = self->refusals_.find(uid);
    if (it == self->refusals_.end()) return;
    if (it->second.count > kRefusalsLogged) {
      self->log_.error("Refused " + std::to_string(it->second.count - kRefusalsLogged) +
                       " more calls of uid " + std::to_string(uid) + " in " +
                       std::to_string(static_cast<int>(kRefusalWindow)) + " s: not authorized");
    }
    self->refusals_.erase(it);
  });
}

void Helper::holdFor(Asker asker, std::string reason, std::int64_t batteryFloor,
                     double maxSeconds, HoldReply reply) {
  auto work = [self = shared_from_this(), asker, reason = std::move(reason), batteryFloor,
               maxSeconds, reply = std::move(reply)](bool allowed) {
    self->queue_.async([self, asker, reason, batteryFloor, maxSeconds, reply, allowed] {
      if (!allowed) {
        self->logRefusal(*asker.caller,
                         "Refused a hold (" + callerWords(*asker.caller) + "): not authorized");
        if (reply) reply(std::string(PowerHelper::notAuthorized));
        return;
      }
      // Nobody would hold it: the client left while it was being asked about.
      if (asker.connection && !self->isRecorded(asker.connection)) {
        self->log_.info("Not holding for " + callerWords(*asker.caller) + ": its client is gone");
        return;
      }
      auto answer = self->holdOnMain(asker, reason, batteryFloor, maxSeconds);
      if (reply) reply(std::move(answer));
    });
  };
  if (!asker.caller) return work(true);
  // Asked on the main queue, where the authorizer lives.
  queue_.async([self = shared_from_this(), caller = *asker.caller, work = std::move(work)]() mutable {
    self->authorizer_.authorize(caller, Authorizer::Action::hold, std::move(work));
  });
}

void Helper::releaseFor(Asker asker, ReleaseReply reply) {
  auto work = [self = shared_from_this(), caller = asker.caller,
               reply = std::move(reply)](bool allowed) {
    self->queue_.async([self, caller, reply, allowed] {
      if (allowed) {
        self->releaseOnMain(caller);
      } else {
        self->logRefusal(*caller, "Refused a release (" + callerWords(*caller) +
                                      "): not authorized; nothing changed");
      }
      if (reply) reply();
    });
  };
  if (!asker.caller) return work(true);
  queue_.async([self = shared_from_this(), caller = *asker.caller, work = std::move(work)]() mutable {
    self->authorizer_.authorize(caller, Authorizer::Action::release, std::move(work));
  });
}

void Helper::releaseOnMain(const std::optional<Caller>& caller) {
  if (holding_) {
    endHold(std::nullopt, "asked", askedBy(caller));
  } else if (undoRetry_ && undoLidSleepChange() != Undo::failed) {
    // An earlier release left lid sleep off: this one tries again.
    scheduleIdleExit();
  }
}

void Helper::heartbeat(HeartbeatReply reply) { heartbeatFrom(nullptr, std::move(reply)); }

void Helper::heartbeatFrom(const Connection* connection, HeartbeatReply reply) {
  queue_.async([self = shared_from_this(), connection, reply = std::move(reply)] {
    // Only the hold's own clients (or the daemon itself) keep it alive.
    const auto& holders = self->holders_;
    if (!connection || std::find(holders.begin(), holders.end(), connection) != holders.end()) {
      self->lastHeartbeat_ = self->clock_.now();
    }
    if (reply) reply(self->holding_);
  });
}

void Helper::status(StatusReply reply) {
  queue_.async([self = shared_from_this(), reply = std::move(reply)]() mutable {
    // Calls queued while one run of the tool is under way share the next
    // run: one answer task is queued behind them.
    self->statusCalls_.push_back(std::move(reply));
    if (self->statusCalls_.size() > 1) return;
    self->queue_.async([self] { self->answerStatusCalls(); });
  });
}

bool Helper::shouldAcceptNewConnection(Listener& /*listener*/,
                                       std::shared_ptr<Connection> connection) {
  connection->setExportedObject(
      std::make_shared<Endpoint>(shared_from_this(), connection.get(), connection->caller()));

  // The end handler keeps neither the Helper nor the connection alive: it
  // holds a weak Helper and the connection's address, used only to compare.
  std::weak_ptr<Helper> weak = weak_from_this();
  const Connection* identity = connection.get();
  MainQueue* queue = &queue_;
  connection->setInvalidationHandler([weak, identity, queue] {
    queue->async([weak, identity] {
      if (auto self = weak.lock()) self->connectionEnded(identity);
    });
  });
  // An interruption is treated exactly like an invalidation.
  connection->setInterruptionHandler(connection->invalidationHandler());

  // The append is queued before the connection resumes, so it runs before
  // any removal that the connection's own handlers queue.
  queue_.async([self = shared_from_this(), connection] {
    self->connections_.push_back(connection);
    if (self->idleExit_) self->idleExit_->cancel();
  });
  connection->resume();
  return true;
}

void Helper::connectionEnded(const Connection* identity) {
  std::erase_if(connections_, [identity](const std::shared_ptr<Connection>& c) {
    return c.get() == identity;
  });
  std::erase(holders_, identity);
  if (holders_.empty() && holding_) releaseBecause(HelperRelease::clientGone);
  scheduleIdleExit();
}

}  // namespace orvale
