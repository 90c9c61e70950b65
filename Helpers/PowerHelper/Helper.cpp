#include "Helper.h"

#include <algorithm>
#include <utility>

#include "PowerHelperKit/Text.h"
#include "ReasonText.h"

namespace orvale {

namespace {

const std::vector<std::string> kRead = {"-g"};
const std::vector<std::string> kDisableSleep = {"-a", "disablesleep", "1"};
const std::vector<std::string> kEnableSleep = {"-a", "disablesleep", "0"};
const std::vector<std::string> kSleepNow = {"sleepnow"};

}  // namespace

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
  const SleepDisabledState::Facts facts{.sleepDisabled = sleepDisabledNow(),
                                        .markerExists = marker_.exists()};
  if (SleepDisabledState::shouldRecover(facts)) {
    pmset(kEnableSleep);
    log_.info("Recovered: lid sleep was left off by an earlier hold, turned it back on");
  }
  marker_.remove();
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
  bool clientConnected = !connections_.empty();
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
  if (!holding_) return;
  holding_ = false;
  if (checkTimer_) {
    checkTimer_->invalidate();
    checkTimer_.reset();
  }
  if (!userDisabled_) {
    pmset(kEnableSleep);
    marker_.remove();
  }
  lastRelease_ = because;
  std::string word = because ? std::string(because->rawValue()) : std::string("asked");
  log_.info("Released: lid sleep back on (" + word + ")");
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
  // The task holds the Helper strongly, so an armed exit fires even when
  // nothing else holds the Helper; a cancelled item drops its task.
  idleExit_ = queue_.after(kIdleDelay, [self = shared_from_this()] { self->idleExitStep(); });
}

void Helper::idleExitStep() {
  // A cancel cannot stop an item that has already started, so test again.
  if (holding_ || !connections_.empty()) return;
  log_.info("Idle, exiting");
  process_.exit(0);
}

std::optional<std::string> Helper::holdOnMain(const std::string& reason,
                                              std::int64_t batteryFloor,
                                              double maxSeconds) {
  batteryFloor_ = std::clamp(batteryFloor, kLowestFloor, kHighestFloor);
  maxSeconds_ = maxSeconds;
  lastHeartbeat_ = clock_.now();
  if (holding_) return std::nullopt;

  const SleepDisabledState::Facts facts{.sleepDisabled = sleepDisabledNow(),
                                        .markerExists = marker_.exists()};
  if (SleepDisabledState::isUsersOwn(facts)) {
    userDisabled_ = true;
  } else {
    userDisabled_ = false;
    // The marker is written before lid sleep goes off, so a crash while it is
    // off always leaves it for the next process's recovery.
    marker_.create();
    pmset(kDisableSleep);
    if (!sleepDisabledNow()) {
      marker_.remove();
      log_.error("pmset didn't turn lid sleep off");
      return std::string(kNotAllowed);
    }
  }

  holding_ = true;
  holdStart_ = clock_.now();
  lastRelease_.reset();
  startChecking();
  log_.info("Holding: lid sleep off (" + firstGraphemes(reason, kLoggedReasonGraphemes) + ")");
  check();
  if (holding_) return std::nullopt;
  return std::string(kLimitReached);
}

std::vector<std::uint8_t> Helper::statusOnMain() {
  PowerHelperStatus record;
  record.version = PowerHelper::version;
  record.sleepDisabled = sleepDisabledNow();
  record.holding = holding_;
  record.userDisabled = userDisabled_;
  if (lastRelease_) record.lastRelease = std::string(lastRelease_->rawValue());
  std::string json = record.encode();  // "" when encoding failed
  return std::vector<std::uint8_t>(json.begin(), json.end());
}

void Helper::hold(std::string reason, std::int64_t batteryFloor, double maxSeconds,
                  HoldReply reply) {
  queue_.async([self = shared_from_this(), reason = std::move(reason), batteryFloor,
                maxSeconds, reply = std::move(reply)] {
    auto answer = self->holdOnMain(reason, batteryFloor, maxSeconds);
    if (reply) reply(std::move(answer));
  });
}

void Helper::release(ReleaseReply reply) {
  queue_.async([self = shared_from_this(), reply = std::move(reply)] {
    self->releaseBecause(std::nullopt);
    if (reply) reply();
  });
}

void Helper::heartbeat(HeartbeatReply reply) {
  queue_.async([self = shared_from_this(), reply = std::move(reply)] {
    self->lastHeartbeat_ = self->clock_.now();
    if (reply) reply(self->holding_);
  });
}

void Helper::status(StatusReply reply) {
  queue_.async([self = shared_from_this(), reply = std::move(reply)] {
    auto data = self->statusOnMain();
    if (reply) reply(std::move(data));
  });
}

bool Helper::shouldAcceptNewConnection(Listener& /*listener*/,
                                       std::shared_ptr<Connection> connection) {
  connection->setExportedObject(shared_from_this());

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
  if (connections_.empty() && holding_) releaseBecause(HelperRelease::clientGone);
  scheduleIdleExit();
}

}  // namespace orvale
