#include "Polkit/PolkitAuthorizer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "Common/ErrnoText.h"
#include "DBus/Bus.h"
#include "EventLoop/AsioDescriptorWatch.h"
#include "Posix/MonotonicClock.h"

namespace orvale {

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";

// Messages read from the bus in one turn of the loop; the loop's other work
// runs before the next turn.
constexpr int kMessagesPerTurn = 64;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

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

// Everything here runs on the loop's thread. Posted work holds a weak
// reference, so none of it outlives the authorizer.
//
// Invariants: a user is in `users_` while it has a question open or a place
// in `turns_`; it has a place in `turns_` (inTurn) only while nothing of its
// is at the bus; `atTheBus_` counts the questions whose call is on the bus.
class PolkitAuthorizer::Asker : public std::enable_shared_from_this<Asker> {
 public:
  Asker(asio::io_context& loop, Settings settings, Log& log)
      : loop_(loop),
        settings_(std::move(settings)),
        log_(log),
        watch_(loop),
        window_(loop) {}

  ~Asker() {
    std::map<std::uint64_t, Question> open = std::move(questions_);
    questions_.clear();
    for (auto& [id, question] : open) question.slot = dbus::Slot();
    watch_.arm(-1, 0, kNever, nullptr, nullptr);
    bus_.close();
    for (auto& [id, question] : open) question.decide(false);
  }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  std::uint64_t deadlineFromNow() const {
    return monotonicMicroseconds() +
           static_cast<std::uint64_t>(std::llround(settings_.timeoutSeconds * 1e6));
  }

  bool onLoopThread() const { return loop_.get_executor().running_in_this_thread(); }

  void post(Caller caller, Decision decide, std::uint64_t deadline) {
    asio::post(loop_, [weak = weak_from_this(), caller, decide = std::move(decide), deadline] {
      if (auto self = weak.lock()) return self->submit(caller, decide, deadline);
      decide(false);
    });
  }

  void submit(const Caller& caller, const Decision& decide, std::uint64_t deadline) {
    User& user = users_[caller.uid];
    if (user.waiting.size() + (user.asking ? 1 : 0) >= settings_.questionsPerUser) {
      forgetIfIdle(caller.uid);
      logRefusal(caller.uid, "Refused to ask polkit about a client (" + clientWords(caller) +
                                 "): " + std::to_string(settings_.questionsPerUser) +
                                 " questions of this user are open");
      return decide(false);
    }
    const std::uint64_t id = ++lastId_;
    questions_.emplace(id, Question{this, id, caller, decide, deadline, {}, false});
    user.waiting.push_back(id);
    if (!user.asking && !user.inTurn) {
      user.inTurn = true;
      turns_.push_back(caller.uid);
    }
    scheduleServe();
  }

 private:
  struct Question {
    Asker* owner;
    std::uint64_t id;
    Caller caller;
    Decision decide;
    std::uint64_t deadline;  // monotonic microseconds
    dbus::Slot slot;         // the call, while at the bus
    bool atTheBus;
  };
  struct User {
    std::deque<std::uint64_t> waiting;  // oldest first
    bool asking = false;
    bool inTurn = false;
  };

  void scheduleServe() {
    if (servePosted_) return;
    servePosted_ = true;
    asio::post(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve();
    });
  }

  static void onFired(void* self) { static_cast<Asker*>(self)->serve(); }

  // One turn: read the bus, refuse what is past its deadline, send what may
  // go, and watch for what comes next.
  void serve() {
    servePosted_ = false;
    const bool more = processBus();
    expire();
    pump();
    if (more) return scheduleServe();
    arm();
  }

  // True when the turn's bound was reached with messages left.
  bool processBus() {
    for (int handled = 0; bus_ && handled < kMessagesPerTurn; ++handled) {
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r == 0) return false;
      if (r < 0) {
        loseBus(r);
        return false;
      }
    }
    return static_cast<bool>(bus_);
  }

  void arm() {
    std::uint64_t until = questions_.empty() ? kNever : questions_.begin()->second.deadline;
    int fd = -1;
    short events = 0;
    if (bus_) {
      fd = sd_bus_get_fd(bus_.get());
      const int wanted = sd_bus_get_events(bus_.get());
      events = static_cast<short>(wanted > 0 ? wanted : 0);
      std::uint64_t busUntil = kNever;
      if (sd_bus_get_timeout(bus_.get(), &busUntil) >= 0) until = std::min(until, busUntil);
    }
    if (fd < 0 && until == kNever) return watch_.arm(-1, 0, kNever, nullptr, nullptr);
    watch_.arm(fd, events, until, &Asker::onFired, this);
  }

  // Hands questions to the bus while there is room, one per user in turn.
  void pump() {
    while (atTheBus_ < settings_.questionsAtTheBus && !turns_.empty()) {
      const uid_t uid = turns_.front();
      turns_.pop_front();
      auto found = users_.find(uid);
      if (found == users_.end()) continue;
      found->second.inTurn = false;
      if (found->second.waiting.empty()) {
        forgetIfIdle(uid);
        continue;
      }
      const std::uint64_t id = found->second.waiting.front();
      found->second.waiting.pop_front();
      ask(id);
    }
  }

  void ask(std::uint64_t id) {
    Question& question = questions_.at(id);
    const Caller caller = question.caller;
    if (caller.startTime == 0) {
      return refuse(id, "Can't ask polkit about a client (" + clientWords(caller) +
                            "): its start time is unknown; refusing");
    }
    if (!bus_) {
      std::string error;
      bus_ = dbus::start(dbus::Endpoint{dbus::BusKind::Address, settings_.busAddress},
                         std::chrono::microseconds(
                             std::llround(settings_.timeoutSeconds * 1e6)),
                         error);
      if (!bus_) {
        return refuse(id, "No system bus (" + error +
                              "), so no polkit authority: only root may hold and release");
      }
    }
    dbus::Message call;
    int r = sd_bus_message_new_method_call(bus_.get(), call.out(), kService, kPath, kInterface,
                                           "CheckAuthorization");
    if (r >= 0) r = appendCheck(call.get(), caller);
    const std::uint64_t now = monotonicMicroseconds();
    const std::uint64_t left = question.deadline > now ? question.deadline - now : 1;
    if (r >= 0) {
      r = sd_bus_call_async(bus_.get(), question.slot.out(), call.get(), &Asker::onReply,
                            &question, left);
    }
    if (r < 0) {
      // A broken connection is opened anew for the next question.
      if (r == -ENOTCONN || r == -ECONNRESET) closeBus();
      return refuse(id, "Couldn't ask polkit about a client (" + clientWords(caller) +
                            "): " + errnoText(r) + "; refusing");
    }
    question.atTheBus = true;
    users_[caller.uid].asking = true;
    ++atTheBus_;
  }

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* question = static_cast<Question*>(userdata);
    question->owner->answered(question->id, reply);
    return 0;
  }

  void answered(std::uint64_t id, sd_bus_message* reply) {
    auto found = questions_.find(id);
    if (found == questions_.end()) return;
    const sd_bus_error* failure = sd_bus_message_get_error(reply);
    const Caller caller = found->second.caller;
    if (failure != nullptr) {
      if (meansNoAuthority(failure->name)) {
        return refuse(id, "No polkit authority on the system bus: only root may hold and release");
      }
      if (sd_bus_is_open(bus_.get()) <= 0) {
        return refuse(id, "No polkit answer about a client (" + clientWords(caller) +
                              "): the system bus was lost; refusing");
      }
      // sd-bus's own time limit is the question's deadline.
      if (meansNoAnswer(failure->name) && monotonicMicroseconds() >= found->second.deadline) {
        return refuse(id, noAnswerWords(caller));
      }
      return refuse(id, "polkit failed for a client (" + clientWords(caller) + "): " +
                            (failure->message != nullptr ? failure->message : failure->name) +
                            "; refusing");
    }
    int authorized = 0;
    int challenge = 0;
    int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    if (r < 0) {
      return refuse(id, "polkit's answer about a client (" + clientWords(caller) +
                            ") does not read: " + errnoText(r) + "; refusing");
    }
    decide(id, authorized != 0);
  }

  std::string noAnswerWords(const Caller& caller) const {
    return "polkit did not answer about a client (" + clientWords(caller) + ") within " +
           secondsWords(settings_.timeoutSeconds) + "; refusing";
  }

  // Questions past their deadline are refused, wherever they are.
  void expire() {
    const std::uint64_t now = monotonicMicroseconds();
    bool expiredAtTheBus = false;
    while (!questions_.empty() && questions_.begin()->second.deadline <= now) {
      const auto& [id, question] = *questions_.begin();
      expiredAtTheBus = expiredAtTheBus || question.atTheBus;
      refuse(id, noAnswerWords(question.caller));
    }
    // A bus that never finished connecting is opened anew for the next
    // question, once nothing waits on it.
    if (expiredAtTheBus && atTheBus_ == 0 && bus_ && sd_bus_is_ready(bus_.get()) <= 0) {
      closeBus();
    }
  }

  // The bus is gone: the questions on it are refused; the next one connects
  // again.
  void loseBus(int code) {
    log_.error("Lost the system bus: " + errnoText(code));
    std::vector<std::uint64_t> onIt;
    for (const auto& [id, question] : questions_) {
      if (question.atTheBus) onIt.push_back(id);
    }
    for (std::uint64_t id : onIt) {
      if (auto found = questions_.find(id); found != questions_.end()) {
        refuse(id, "No polkit answer about a client (" + clientWords(found->second.caller) +
                       "): the system bus was lost; refusing");
      }
    }
    closeBus();
  }

  // Without a flush: nothing on it needs to be sent. The watch lets go of
  // the descriptor first.
  void closeBus() {
    for (auto& [id, question] : questions_) question.slot = dbus::Slot();
    watch_.arm(-1, 0, kNever, nullptr, nullptr);
    bus_.close();
  }

  void refuse(std::uint64_t id, const std::string& line) {
    auto found = questions_.find(id);
    if (found == questions_.end()) return;
    logRefusal(found->second.caller.uid, line);
    decide(id, false);
  }

  // Ends question `id`: its user's next question gets a turn; then `decide`
  // runs, with the authorizer's state already consistent.
  void decide(std::uint64_t id, bool allowed) {
    auto node = questions_.extract(id);
    if (node.empty()) return;
    Question& question = node.mapped();
    const uid_t uid = question.caller.uid;
    // Dropping the slot inside its own callback is allowed: sd-bus holds it
    // for the call.
    question.slot = dbus::Slot();
    User& user = users_[uid];
    if (question.atTheBus) {
      --atTheBus_;
      user.asking = false;
    } else {
      std::erase(user.waiting, id);
    }
    if (!user.asking && !user.inTurn && !user.waiting.empty()) {
      user.inTurn = true;
      turns_.push_back(uid);
      scheduleServe();
    }
    forgetIfIdle(uid);
    question.decide(allowed);
  }

  void forgetIfIdle(uid_t uid) {
    auto found = users_.find(uid);
    if (found == users_.end()) return;
    const User& user = found->second;
    if (!user.asking && !user.inTurn && user.waiting.empty()) users_.erase(found);
  }

  // At most Settings::refusalsLogged lines per user a window, then one line
  // at the window's end that counts the rest.
  void logRefusal(uid_t uid, const std::string& line) {
    if (!windowOpen_) {
      windowOpen_ = true;
      openWindow();
    }
    std::size_t& logged = loggedOf_[uid];
    if (logged < settings_.refusalsLogged) {
      ++logged;
      log_.error(line);
      return;
    }
    ++unlogged_;
  }

  void openWindow() {
    window_.expires_after(settings_.refusalWindow);
    window_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (error || !self) return;
      self->loggedOf_.clear();
      if (self->unlogged_ == 0) {
        self->windowOpen_ = false;
        return;
      }
      const auto ms = self->settings_.refusalWindow.count();
      self->log_.error("Refused " + std::to_string(self->unlogged_) +
                       " more polkit questions in the last " +
                       (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                       : std::to_string(ms) + " ms"));
      self->unlogged_ = 0;
      self->openWindow();
    });
  }

  asio::io_context& loop_;
  const Settings settings_;
  Log& log_;
  // The watch goes before the bus it watches; the questions' slots before
  // the bus too (closeBus, the destructor).
  dbus::Bus bus_;
  AsioDescriptorWatch watch_;
  bool servePosted_ = false;
  // By id, which is also the order of their deadlines.
  std::map<std::uint64_t, Question> questions_;
  std::uint64_t lastId_ = 0;
  std::map<uid_t, User> users_;
  std::deque<uid_t> turns_;
  std::size_t atTheBus_ = 0;

  asio::steady_timer window_;
  bool windowOpen_ = false;
  std::map<uid_t, std::size_t> loggedOf_;
  std::size_t unlogged_ = 0;
};

PolkitAuthorizer::PolkitAuthorizer(asio::io_context& loop, Settings settings, Log& log)
    : asker_(std::make_shared<Asker>(loop, std::move(settings), log)) {}

PolkitAuthorizer::~PolkitAuthorizer() = default;

void PolkitAuthorizer::authorize(const Caller& caller, Action /*action*/, Decision decide) {
  // Root may always hold and release; nothing to ask.
  if (caller.uid == 0) return decide(true);
  const std::uint64_t deadline = asker_->deadlineFromNow();
  if (!asker_->onLoopThread()) return asker_->post(caller, std::move(decide), deadline);
  asker_->submit(caller, decide, deadline);
}

}  // namespace orvale
