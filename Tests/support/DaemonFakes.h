// Fakes of the daemon core's ports. Each records what was asked of it; time
// moves only when a test says so. Several fakes may share one Journal, which
// keeps the order of everything the machine would see across ports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PowerHelper/Ports.h"
#include "RecordingLog.h"

namespace orvale::fakes {

// The wall clock: seconds since the epoch; set or jump it at will.
class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() override { return now_; }
  void set(double seconds) { now_ = seconds; }
  void jump(double seconds) { now_ += seconds; }

 private:
  double now_;
};

// A main queue with virtual monotonic time. Nothing runs until the test calls
// runUntilIdle() or advance(). Queued tasks run before delayed ones that are
// due at the same moment; delayed tasks and timer firings due at the same
// moment run in the order they were scheduled. When a wall clock is attached,
// it moves along with the virtual time.
class FakeMainQueue final : public MainQueue {
 public:
  FakeMainQueue() = default;
  FakeMainQueue(const FakeMainQueue&) = delete;
  FakeMainQueue& operator=(const FakeMainQueue&) = delete;

  void attachClock(FakeWallClock* clock) { clock_ = clock; }

  // Seconds of virtual time since the queue was made.
  double now() const { return now_; }

  void async(Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(task));
  }

  std::shared_ptr<WorkItem> after(double seconds, Task task) override {
    auto item = std::make_shared<Item>();
    delayed_.push_back({now_ + seconds, nextSequence_++, std::move(task), item, nullptr, 0});
    afterCalls_.push_back({now_, seconds});
    return item;
  }

  std::unique_ptr<RepeatingTimer> every(double seconds, Task task) override {
    auto state = std::make_shared<TimerState>();
    state->interval = seconds;
    delayed_.push_back({now_ + seconds, nextSequence_++, std::move(task), nullptr, state, seconds});
    ++timersCreated_;
    return std::make_unique<Timer>(state);
  }

  // The main loop: runs what is due now and returns, counting the call.
  void run() override {
    ++runs_;
    runUntilIdle();
  }
  int runs() const { return runs_; }

  // Runs queued tasks, and delayed ones due now, until none is left.
  void runUntilIdle() {
    for (;;) {
      if (runOneReady()) continue;
      if (runOneDue(now_)) continue;
      return;
    }
  }

  // Moves virtual time forward by `seconds`, running everything due on the
  // way at its own moment.
  void advance(double seconds) {
    double target = now_ + seconds;
    runUntilIdle();
    for (;;) {
      auto next = nextDeadline();
      if (!next || *next > target) break;
      moveTo(*next);
      runUntilIdle();
    }
    moveTo(target);
    runUntilIdle();
  }

  // Deadlines (virtual time) of delayed items that are neither cancelled nor
  // run; timers are not included.
  std::vector<double> pendingDeadlines() const {
    std::vector<double> out;
    for (const auto& e : delayed_)
      if (e.item && !e.item->cancelled) out.push_back(e.deadline);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Timers that are still valid.
  int liveTimers() const {
    int n = 0;
    for (const auto& e : delayed_)
      if (e.timer && e.timer->valid) ++n;
    return n;
  }
  int timersCreated() const { return timersCreated_; }
  // Delayed items cancelled before they ran.
  int cancelledItems() const { return cancelledItems_; }
  // Each after() call as (virtual time of the call, delay).
  const std::vector<std::pair<double, double>>& afterCalls() const { return afterCalls_; }
  std::size_t queuedTasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_.size();
  }

 private:
  struct Item final : WorkItem {
    bool cancelled = false;
    bool started = false;
    void cancel() override {
      if (!started) cancelled = true;
    }
    bool isCancelled() const override { return cancelled; }
  };
  struct TimerState {
    bool valid = true;
    double interval = 0;
  };
  struct Timer final : RepeatingTimer {
    explicit Timer(std::shared_ptr<TimerState> s) : state(std::move(s)) {}
    ~Timer() override { state->valid = false; }
    void invalidate() override { state->valid = false; }
    std::shared_ptr<TimerState> state;
  };
  struct Entry {
    double deadline;
    std::uint64_t sequence;
    Task task;
    std::shared_ptr<Item> item;
    std::shared_ptr<TimerState> timer;
    double interval;
  };

  void moveTo(double t) {
    if (clock_) clock_->jump(t - now_);
    now_ = t;
  }

  bool runOneReady() {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_.empty()) return false;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    task();
    return true;
  }

  void dropDead() {
    std::vector<Entry> kept;
    for (auto& e : delayed_) {
      if (e.item && e.item->cancelled) {
        ++cancelledItems_;
        continue;
      }
      if (e.timer && !e.timer->valid) continue;
      kept.push_back(std::move(e));
    }
    delayed_ = std::move(kept);
  }

  std::optional<double> nextDeadline() {
    dropDead();
    std::optional<double> best;
    for (const auto& e : delayed_)
      if (!best || e.deadline < *best) best = e.deadline;
    return best;
  }

  bool runOneDue(double t) {
    dropDead();
    auto it = delayed_.end();
    for (auto i = delayed_.begin(); i != delayed_.end(); ++i) {
      if (i->deadline > t) continue;
      if (it == delayed_.end() || i->deadline < it->deadline ||
          (i->deadline == it->deadline && i->sequence < it->sequence))
        it = i;
    }
    if (it == delayed_.end()) return false;
    if (it->item) {
      Entry e = std::move(*it);
      delayed_.erase(it);
      e.item->started = true;
      e.task();
      return true;
    }
    // A timer: rearm first, then fire, so the task may invalidate it.
    it->deadline += it->interval;
    it->sequence = nextSequence_++;
    Task task = it->task;
    auto state = it->timer;
    task();
    (void)state;
    return true;
  }

  mutable std::mutex mutex_;
  std::deque<Task> ready_;
  std::vector<Entry> delayed_;
  double now_ = 0;
  std::uint64_t nextSequence_ = 0;
  FakeWallClock* clock_ = nullptr;
  int timersCreated_ = 0;
  int cancelledItems_ = 0;
  int runs_ = 0;
  std::vector<std::pair<double, double>> afterCalls_;
};

// A scripted power tool that also plays the machine's lid-sleep setting:
// "-g" prints a listing with "SleepDisabled" and the setting,
// "-a disablesleep 1/0" changes it (unless told not to take effect).
// Queued outputs, when any, answer the next calls first; launchFails makes
// every call return "" as a failed launch does.
class FakePowerTool final : public PowerTool {
 public:
  explicit FakePowerTool(Journal* journal = nullptr) : journal_(journal) {}

  std::string run(const std::vector<std::string>& arguments) override {
    calls.push_back(arguments);
    std::string line = "pmset";
    for (const auto& a : arguments) line += " " + a;
    note(journal_, line);
    if (launchFails) return "";
    if (!script.empty()) {
      std::string out = std::move(script.front());
      script.pop_front();
      return out;
    }
    if (arguments == std::vector<std::string>{"-a", "disablesleep", "1"}) {
      if (disableTakesEffect) sleepDisabled = true;
      return disableOutput;
    }
    if (arguments == std::vector<std::string>{"-a", "disablesleep", "0"} && enableTakesEffect)
      sleepDisabled = false;
    if (arguments == std::vector<std::string>{"-g"}) {
      if (!tellsOwnApart) return listing(sleepDisabled);
      return listing(sleepDisabled || disabledOutside) + " HeldByPowerHelper\t" +
             (sleepDisabled ? "1" : "0") + "\n";
    }
    return "";
  }
  void describeHold(const HoldDescription& hold) override { holds.push_back(hold); }

  static std::string listing(bool disabled) {
    return std::string("System-wide power settings:\n SleepDisabled\t\t") +
           (disabled ? "1" : "0") + "\nCurrently in use:\n standby              1\n";
  }

  std::vector<std::vector<std::string>> calls;
  std::deque<std::string> script;
  bool sleepDisabled = false;
  bool disableTakesEffect = true;
  // What `-a disablesleep 1` prints (the real tool prints why it failed).
  std::string disableOutput;
  bool enableTakesEffect = true;
  bool launchFails = false;
  // A tool that tells the daemon's change (sleepDisabled) apart from a
  // setting made outside the daemon (disabledOutside): a "HeldByPowerHelper"
  // line, as the Linux one prints.
  bool tellsOwnApart = false;
  bool disabledOutside = false;
  std::vector<HoldDescription> holds;

 private:
  Journal* journal_;
};

class FakeReadings final : public Readings {
 public:
  BatteryReading battery() override {
    ++batteryCalls;
    return batteryReading;
  }
  bool lidIsClosed() override { return lidClosed; }
  bool thermalStateIsCritical() override { return thermalCritical; }

  BatteryReading batteryReading{false, 100};
  bool lidClosed = false;
  bool thermalCritical = false;
  int batteryCalls = 0;
};

// The marker in memory. createFails makes create() fail and leave no file.
class FakeMarkerFile final : public MarkerFile {
 public:
  explicit FakeMarkerFile(Journal* journal = nullptr) : journal_(journal) {}
  bool exists() override { return present; }
  bool create() override {
    note(journal_, "marker create");
    operations.push_back("create");
    if (createFails) return false;
    present = true;
    return true;
  }
  void remove() override {
    note(journal_, "marker remove");
    operations.push_back("remove");
    present = false;
  }

  bool present = false;
  bool createFails = false;
  std::vector<std::string> operations;

 private:
  Journal* journal_;
};

// Records the status; the process goes on, so a test can look at it.
class FakeProcess final : public Process {
 public:
  explicit FakeProcess(Journal* journal = nullptr) : journal_(journal) {}
  void exit(int status) override {
    note(journal_, "exit " + std::to_string(status));
    exits.push_back(status);
  }
  std::vector<int> exits;

 private:
  Journal* journal_;
};

class FakeIdentity final : public Identity {
 public:
  bool isRoot() override { return root; }
  std::optional<std::string> teamIdentifier() override { return team; }

  bool root = true;
  std::optional<std::string> team = "TEAM123456";
};

class FakeInstanceLock final : public InstanceLock {
 public:
  explicit FakeInstanceLock(Journal* journal = nullptr) : journal_(journal) {}
  Result tryAcquire(std::string& why) override {
    note(journal_, "lock");
    if (result == Result::unavailable) why = "read-only file system";
    return result;
  }
  Result result = Result::acquired;

 private:
  Journal* journal_;
};

// Keeps the handler; request() plays a signal's delivery on the main queue.
class FakeTerminationRequests final : public TerminationRequests {
 public:
  void observe(Task h) override { handler = std::move(h); }
  void request() {
    if (handler) handler();
  }
  Task handler;
};

class FakeChangeObservers final : public ChangeObservers {
 public:
  bool observePowerSource(Task onChange) override {
    powerSourceHandlers.push_back(std::move(onChange));
    return powerSourceAvailable;
  }
  void observeThermalState(Task onChange) override {
    thermalHandlers.push_back(std::move(onChange));
  }
  void firePowerSource() {
    for (auto& h : powerSourceHandlers) h();
  }
  void fireThermal() {
    for (auto& h : thermalHandlers) h();
  }

  bool powerSourceAvailable = true;
  std::vector<Task> powerSourceHandlers;
  std::vector<Task> thermalHandlers;
};

// Records how it was configured, in order, and keeps what it exports as a
// real connection does.
class FakeConnection final : public Connection {
 public:
  FakeConnection() = default;
  explicit FakeConnection(Caller who) : client(who) {}
  Caller caller() const override { return client; }
  void setExportedObject(std::shared_ptr<PowerHelperProtocol> object) override {
    steps.push_back("setExportedObject");
    exportedAddress = object.get();
    exported = object;
  }
  void setInvalidationHandler(Task handler) override {
    steps.push_back("setInvalidationHandler");
    invalidation = std::move(handler);
  }
  Task invalidationHandler() const override { return invalidation; }
  void setInterruptionHandler(Task handler) override {
    steps.push_back("setInterruptionHandler");
    interruption = std::move(handler);
  }
  void resume() override {
    steps.push_back("resume");
    resumed = true;
  }

  // What the IPC layer does when the peer goes away.
  void invalidate() {
    if (invalidation) invalidation();
  }
  void interrupt() {
    if (interruption) interruption();
  }

  Caller client{4242, 1000, 77};
  std::vector<std::string> steps;
  const PowerHelperProtocol* exportedAddress = nullptr;
  std::shared_ptr<PowerHelperProtocol> exported;
  Task invalidation;
  Task interruption;
  bool resumed = false;
};

// Answers as told: at once (allow or refuse), or not until the test calls
// decideNext(). Each question is noted as "authorize <action> uid U pid P".
class FakeAuthorizer final : public Authorizer {
 public:
  enum class Mode { allow, refuse, later };
  explicit FakeAuthorizer(Journal* journal = nullptr) : journal_(journal) {}
  void authorize(const Caller& caller, Action action, Decision decide) override {
    note(journal_, std::string("authorize ") + (action == Action::hold ? "hold" : "release") +
                       " uid " + std::to_string(caller.uid) + " pid " + std::to_string(caller.pid));
    asked.push_back(caller);
    if (mode == Mode::later) {
      waiting.push_back(std::move(decide));
      return;
    }
    decide(mode == Mode::allow);
  }
  // Gives the oldest waiting question its answer.
  void decideNext(bool allowed) {
    Decision decide = std::move(waiting.front());
    waiting.erase(waiting.begin());
    decide(allowed);
  }

  Mode mode = Mode::allow;
  std::vector<Caller> asked;
  std::vector<Decision> waiting;

 private:
  Journal* journal_;
};

class FakeListener final : public Listener {
 public:
  void setDelegate(std::weak_ptr<ListenerDelegate> d) override { delegate = std::move(d); }
  void setConnectionCodeSigningRequirement(const std::string& r) override { requirement = r; }
  bool resume() override {
    resumed = true;
    return canListen;
  }

  std::weak_ptr<ListenerDelegate> delegate;
  std::string requirement;
  bool resumed = false;
  bool canListen = true;
};

}  // namespace orvale::fakes
