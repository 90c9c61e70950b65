#include "Polkit/PolkitAuthorizer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "DBus/Bus.h"
#include "Common/ThreadAnnotations.h"
#include "Posix/UniqueFd.h"

namespace orvale {

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::string errnoText(int code) {
  return std::strerror(code < 0 ? -code : code);  // NOLINT(concurrency-mt-unsafe): one thread
}

std::string secondsWords(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

std::string clientWords(const Caller& caller) {
  return "uid " + std::to_string(caller.uid) + ", pid " + std::to_string(caller.pid);
}

// Names of bus errors that mean nobody owns the authority's name.
bool meansNoAuthority(const char* name) {
  return name != nullptr && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                             std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0);
}

bool meansNoAnswer(const char* name) {
  return name != nullptr && (std::strcmp(name, "org.freedesktop.DBus.Error.NoReply") == 0 ||
                             std::strcmp(name, "org.freedesktop.DBus.Error.Timeout") == 0 ||
                             std::strcmp(name, "org.freedesktop.DBus.Error.TimedOut") == 0);
}

// Builds CheckAuthorization(subject, action, details, flags, cancellation).
int appendCheck(sd_bus_message* m, const Caller& caller) {
  int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) {
    r = sd_bus_message_append(m, "{sv}", "pid", "u", static_cast<std::uint32_t>(caller.pid));
  }
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "start-time", "t", caller.startTime);
  if (r >= 0) {
    r = sd_bus_message_append(m, "{sv}", "uid", "i", static_cast<std::int32_t>(caller.uid));
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "s", PolkitAuthorizer::kHoldAction);
  if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 0);
  // Flags 0: no interaction; no cancellation id.
  if (r >= 0) r = sd_bus_message_append(m, "us", 0u, "");
  return r;
}

}  // namespace

// The thread that owns the bus. Questions arrive through `incoming_` and an
// eventfd; everything else is touched on the thread only.
class PolkitAuthorizer::Worker {
 public:
  Worker(Settings settings, Log& log)
      : settings_(std::move(settings)),
        log_(log),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void submit(const Caller& caller, Decision decide) {
    {
      MutexLock lock(mutex_);
      incoming_.push_back({caller, std::move(decide)});
    }
    wake();
  }

 private:
  struct Question {
    Caller caller;
    Decision decide;
  };
  struct Pending {
    Worker* worker = nullptr;
    std::uint64_t id = 0;
    Caller caller;
    Decision decide;
    std::uint64_t deadline = 0;  // monotonic microseconds
    dbus::Slot slot;
  };

  void wake() {
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // The counter is full only with a wake-up already pending.
    }
  }

  void run() {
    for (;;) {
      std::deque<Question> taken;
      bool stopping = false;
      {
        MutexLock lock(mutex_);
        taken.swap(incoming_);
        stopping = stopping_;
      }
      if (stopping) break;
      for (auto& question : taken) ask(question.caller, std::move(question.decide));
      serviceBus();
      expire();
      waitForWork();
    }
    // Open questions are refused; nobody is left waiting.
    auto open = std::move(pending_);
    pending_.clear();
    for (auto& [id, pending] : open) {
      pending->slot = dbus::Slot();
      pending->decide(false);
    }
    std::deque<Question> left;
    {
      MutexLock lock(mutex_);
      left.swap(incoming_);
    }
    for (auto& question : left) question.decide(false);
    closeBus();
  }

  std::uint64_t timeoutMicroseconds() const {
    return static_cast<std::uint64_t>(std::llround(settings_.timeoutSeconds * 1e6));
  }

  // Opens the bus when there is none, waiting at most the time limit for
  // its handshake. False, logged, when it cannot be opened.
  bool ensureBus() {
    if (bus_) return true;
    std::string error;
    bus_ = dbus::connect(dbus::Endpoint{dbus::BusKind::Address, settings_.busAddress},
                         std::chrono::microseconds(timeoutMicroseconds()), error);
    if (!bus_) {
      log_.error("No system bus (" + error + "), so no polkit authority: only root may hold and "
                 "release");
      return false;
    }
    return true;
  }

  // The bus is closed without a flush: nothing on it needs to be sent. The
  // slots of open questions go first.
  void closeBus() {
    for (auto& [id, pending] : pending_) pending->slot = dbus::Slot();
    bus_.close();
  }

  void ask(const Caller& caller, Decision decide) {
    if (caller.startTime == 0) {
      log_.error("Can't ask polkit about a client (" + clientWords(caller) +
                 "): its start time is unknown; refusing");
      return decide(false);
    }
    if (!ensureBus()) return decide(false);
    dbus::Message call;
    int r = sd_bus_message_new_method_call(bus_.get(), call.out(), kService, kPath, kInterface,
                                           "CheckAuthorization");
    if (r >= 0) r = appendCheck(call.get(), caller);
    auto pending = std::make_unique<Pending>();
    pending->worker = this;
    pending->id = ++lastId_;
    pending->caller = caller;
    pending->decide = std::move(decide);
    pending->deadline = monotonicMicroseconds() + timeoutMicroseconds();
    if (r >= 0) {
      r = sd_bus_call_async(bus_.get(), pending->slot.out(), call.get(), &Worker::onReply,
                            pending.get(), timeoutMicroseconds());
    }
    if (r < 0) {
      log_.error("Couldn't ask polkit about a client (" + clientWords(caller) +
                 "): " + errnoText(r) + "; refusing");
      pending->decide(false);
      // A broken connection is opened anew for the next question.
      if (r == -ENOTCONN || r == -ECONNRESET) closeBus();
      return;
    }
    pending_.emplace(pending->id, std::move(pending));
  }

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->worker->answered(pending->id, reply);
    return 0;
  }

  void answered(std::uint64_t id, sd_bus_message* reply) {
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    std::unique_ptr<Pending> pending = std::move(found->second);
    pending_.erase(found);
    Decision decide = std::move(pending->decide);
    const Caller caller = pending->caller;
    // Dropping the slot inside its own callback is allowed: sd-bus holds it
    // for the call.
    pending.reset();

    const sd_bus_error* failure = sd_bus_message_get_error(reply);
    if (failure != nullptr) {
      if (meansNoAuthority(failure->name)) {
        log_.error("No polkit authority on the system bus: only root may hold and release");
      } else if (meansNoAnswer(failure->name)) {
        log_.error("polkit did not answer about a client (" + clientWords(caller) + ") within " +
                   secondsWords(settings_.timeoutSeconds) + "; refusing");
      } else {
        log_.error("polkit failed for a client (" + clientWords(caller) + "): " +
                   (failure->message != nullptr ? failure->message : failure->name) +
                   "; refusing");
      }
      return decide(false);
    }
    int authorized = 0;
    int challenge = 0;
    int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r < 0) {
      log_.error("polkit's answer about a client (" + clientWords(caller) +
                 ") does not read: " + errnoText(r) + "; refusing");
      return decide(false);
    }
    decide(authorized != 0);
  }

  void serviceBus() {
    if (!bus_) return;
    int r = 0;
    do {
      r = sd_bus_process(bus_.get(), nullptr);
    } while (r > 0);
    if (r < 0) {
      // The bus is gone: its questions fail; the next one reconnects.
      log_.error("Lost the system bus: " + errnoText(r));
      failAll("the system bus was lost");
      closeBus();
    }
  }

  void failAll(const std::string& why) {
    auto all = std::move(pending_);
    pending_.clear();
    for (auto& [id, pending] : all) {
      pending->slot = dbus::Slot();
      log_.error("No polkit answer about a client (" + clientWords(pending->caller) + "): " +
                 why + "; refusing");
      pending->decide(false);
    }
  }

  // Questions past their time are refused, whatever state the bus is in.
  void expire() {
    const std::uint64_t now = monotonicMicroseconds();
    bool expired = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->deadline > now) {
        ++it;
        continue;
      }
      std::unique_ptr<Pending> pending = std::move(it->second);
      it = pending_.erase(it);
      pending->slot = dbus::Slot();
      log_.error("polkit did not answer about a client (" + clientWords(pending->caller) +
                 ") within " + secondsWords(settings_.timeoutSeconds) + "; refusing");
      pending->decide(false);
      expired = true;
    }
    // A bus that never finished connecting is opened anew next time.
    if (expired && bus_ && sd_bus_is_ready(bus_.get()) <= 0) closeBus();
  }

  void waitForWork() {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
    std::uint64_t until = UINT64_MAX;
    for (auto& [id, pending] : pending_) until = std::min(until, pending->deadline);
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_.get());
      int events = sd_bus_get_events(bus_.get());
      fds[1].events = static_cast<short>(events > 0 ? events : 0);
      std::uint64_t busUntil = UINT64_MAX;
      if (sd_bus_get_timeout(bus_.get(), &busUntil) > 0) until = std::min(until, busUntil);
    }
    int timeout = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t now = monotonicMicroseconds();
      timeout = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
    }
    int ready = ::poll(fds, bus_ ? 2 : 1, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(wake_.get(), &count, sizeof count) < 0) {
        // Nothing to read: another wake-up already took it.
      }
    }
  }

  Settings settings_;
  Log& log_;
  UniqueFd wake_;
  Mutex mutex_;
  std::deque<Question> incoming_ ORVALE_GUARDED_BY(mutex_);
  bool stopping_ ORVALE_GUARDED_BY(mutex_) = false;
  // The worker's thread only. The questions' slots go before the bus.
  dbus::Bus bus_;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
  std::uint64_t lastId_ = 0;
  std::thread thread_;
};

PolkitAuthorizer::PolkitAuthorizer(Settings settings, Log& log)
    : worker_(std::make_unique<Worker>(std::move(settings), log)) {}

PolkitAuthorizer::~PolkitAuthorizer() = default;

void PolkitAuthorizer::authorize(const Caller& caller, Action /*action*/, Decision decide) {
  // Root may always hold and release; nothing to ask.
  if (caller.uid == 0) return decide(true);
  worker_->submit(caller, std::move(decide));
}

}  // namespace orvale
