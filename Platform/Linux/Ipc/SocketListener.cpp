#include "Ipc/SocketListener.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <vector>

#include "Common/ErrnoText.h"
#include "Ipc/AdmissionTurns.h"
#include "Ipc/DescriptorReserve.h"
#include "Ipc/Wire.h"
#include "Logging/RepeatedLines.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace orvale {

namespace {

using asio::local::stream_protocol;

// The file system of pidfds that name one process by one inode (Linux 6.9).
constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;

// Heartbeat and release run no status listing, and a hold may wait up to
// polkit's time limit, bounded per user by the authorizer: none of them waits
// for a turn or takes a place among the calls in flight.
bool isQuick(size_t index) {
  auto operation = static_cast<PowerHelperOperation>(index);
  return operation == PowerHelperOperation::heartbeat ||
         operation == PowerHelperOperation::release || operation == PowerHelperOperation::hold;
}

// True once the process behind `pidfd` has ended.
bool hasEnded(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

// Calls of one connection that are waiting their turn, in flight, or whose
// replies wait to be written; at this many the connection stops reading
// until they drain, so a client that sends without reading cannot make the
// daemon queue unbounded work or memory.
constexpr size_t kMaxPending = 16;
// Bytes taken from a socket in one read.
constexpr size_t kReadChunk = 4096;

class SocketConnection;

// What the connections share, on the IPC thread only: the calls in flight
// across all of them, the turn order of users and, within each user, of its
// connections with calls waiting, and the live connections of each user.
struct Fairness {
  explicit Fairness(SocketListener::Limits given) : limits(given) {}
  // Hands waiting calls to the exported object, one per user per turn and,
  // within a user, one per connection per turn, while fewer than the limit
  // are in flight.
  void pump();
  // Queues `connection` of user `uid` for a turn.
  void wantTurn(uid_t uid, std::weak_ptr<SocketConnection> connection);

  SocketListener::Limits limits;
  size_t inFlight = 0;
  // A user is in `users` exactly while it has an entry in `turnsOf`.
  std::deque<uid_t> users;
  std::map<uid_t, std::deque<std::weak_ptr<SocketConnection>>> turnsOf;
  std::map<uid_t, size_t> connectionsOf;
  // Runs after a connection ended, its descriptors closed.
  std::function<void()> connectionEnded;
};

// One call handed to the exported object. Its places (in Fairness::inFlight
// when `counted`, and in its connection's pending calls) are given back once,
// on the IPC thread, when the reply comes or when the last copy of the reply
// function goes without a reply.
class CallSlot {
 public:
  CallSlot(std::shared_ptr<asio::io_context> context, std::shared_ptr<Fairness> fairness,
           std::weak_ptr<SocketConnection> connection, bool counted)
      : context_(std::move(context)),
        fairness_(std::move(fairness)),
        connection_(std::move(connection)),
        counted_(counted) {}
  ~CallSlot() {
    try {
      giveBack();
    } catch (...) {  // out of memory: the places stay taken
    }
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;

  // True the first time only: one reply per call.
  bool claimReply() { return !replied_.exchange(true); }
  const std::shared_ptr<asio::io_context>& context() const { return context_; }
  // Any thread.
  void giveBack();

 private:
  std::shared_ptr<asio::io_context> context_;
  std::shared_ptr<Fairness> fairness_;
  std::weak_ptr<SocketConnection> connection_;
  bool counted_;
  std::atomic<bool> replied_{false};
  std::atomic<bool> givenBack_{false};
};

class SocketConnection final : public Connection,
                               public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(std::shared_ptr<asio::io_context> context, std::shared_ptr<Fairness> fairness,
                   stream_protocol::socket socket, const PeerExamination& peer, Log& log)
      : context_(std::move(context)),
        fairness_(std::move(fairness)),
        socket_(std::move(socket)),
        pid_(peer.pid),
        uid_(peer.uid),
        admitted_(peer.pidfd),
        startTime_(peer.startTime),
        processEnd_(*context_),
        log_(log) {
    ++fairness_->connectionsOf[uid_];
    struct stat status {};
    struct statfs system {};
    if (admitted_ && ::fstat(admitted_->get(), &status) == 0 &&
        ::fstatfs(admitted_->get(), &system) == 0 && system.f_type == kPidfsMagic) {
      admittedInode_ = status.st_ino;
    }
  }

  Caller caller() const override { return Caller{pid_, uid_, startTime_}; }
  void setExportedObject(std::shared_ptr<PowerHelperProtocol> object) override {
    MutexLock lock(mutex_);
    exported_ = std::move(object);
  }
  void setInvalidationHandler(Task handler) override {
    MutexLock lock(mutex_);
    invalidation_ = std::move(handler);
  }
  Task invalidationHandler() const override {
    MutexLock lock(mutex_);
    return invalidation_;
  }
  void setInterruptionHandler(Task handler) override {
    MutexLock lock(mutex_);
    interruption_ = std::move(handler);
  }
  void resume() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->resumed_ || self->ended_) return;
      self->resumed_ = true;
      self->watchProcess();
      self->waitForInput();
    });
  }

  // IPC thread. Closes the socket, drops the calls still waiting and what
  // was exported, and runs the invalidation handler once. A non-empty
  // `reason` is logged.
  void end(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    if (!reason.empty()) {
      log_.error("Closed a client connection (pid " + std::to_string(pid_) + "): " + reason);
    }
    if (--fairness_->connectionsOf[uid_] == 0) fairness_->connectionsOf.erase(uid_);
    calls_.clear();
    std::error_code ignored;
    processEnd_.close(ignored);
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    Task handler;
    {
      MutexLock lock(mutex_);
      handler = std::move(invalidation_);
      invalidation_ = nullptr;
      interruption_ = nullptr;
      exported_.reset();
    }
    if (handler) handler();
    if (fairness_->connectionEnded) fairness_->connectionEnded();
  }

  // IPC thread. Hands the oldest waiting call to the exported object, and
  // the heartbeats, releases and holds right behind it; true while more calls
  // wait.
  bool dispatchOne() {
    if (ended_ || calls_.empty()) return false;
    Call call = std::move(calls_.front());
    calls_.pop_front();
    dispatchCall(call, /*counted=*/true);
    serveQuick();
    return !ended_ && !calls_.empty();
  }

  // IPC thread. A reply was given or dropped.
  void callDone() {
    --inFlight_;
    if (ended_) return;
    if (paused_ && pending() < kMaxPending) {
      paused_ = false;
      takeCalls();
    }
  }

  bool waitingTurn = false;  // in Fairness::turnsOf; IPC thread only

 private:
  struct Call {
    size_t index;
    wire::Message message;
  };

  // Ends the connection when the admitted process ends, whoever else still
  // holds the socket.
  void watchProcess() {
    if (!admitted_) return;
    int copy = ::fcntl(admitted_->get(), F_DUPFD_CLOEXEC, 0);
    std::error_code error;
    if (copy >= 0) processEnd_.assign(copy, error);
    if (copy < 0 || error) {
      if (copy >= 0) ::close(copy);
      return end("cannot watch the client process");
    }
    processEnd_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const std::error_code& e) {
                             if (e == asio::error::operation_aborted) return;
                             self->end("");
                           });
  }

  void waitForInput() {
    if (waiting_) return;
    waiting_ = true;
    socket_.async_wait(stream_protocol::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                         self->waiting_ = false;
                         if (self->ended_) return;
                         if (error) return self->end(error.message());
                         self->receive();
                       });
  }

  // Takes one chunk from the socket, with the credentials (and, where the
  // kernel passes it, the pidfd) of the process that sent it; the kernel
  // never joins bytes of two senders in one read.
  void receive() {
    std::uint8_t chunk[kReadChunk];
    iovec io{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return waitForInput();
      return end(errnoText(errno));
    }
    Sender sender = senderOf(message);
    if (n == 0) return end(input_.size() > consumed_ ? "truncated frame" : "");
    if (!sender.pid || *sender.pid != pid_ || !isAdmitted(sender)) {
      // Once the admitted process has ended the connection ends with it,
      // whoever sent this.
      if (!admitted_ || hasEnded(admitted_->get())) return end("");
      return end("a message from another process (pid " +
                 (sender.pid ? std::to_string(*sender.pid) : std::string("unknown")) + ")");
    }
    if (consumed_ > 0) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
    input_.insert(input_.end(), chunk, chunk + n);
    takeCalls();
  }

  struct Sender {
    std::optional<pid_t> pid;
    UniqueFd pidfd;
  };

  // Every descriptor the kernel passed is taken, so none leaks.
  static Sender senderOf(msghdr& message) {
    Sender sender;
    bool whole = (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        sender.pidfd.reset(fd);
      } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        if (credentials.pid > 0) sender.pid = credentials.pid;
      }
    }
    if (!whole) sender.pid.reset();
    return sender;
  }

  // The sender has the admitted pid. It is the admitted process itself when
  // that process still lives (its pid cannot have been given to another),
  // and, where pidfds name a process by inode, when the inodes agree.
  bool isAdmitted(const Sender& sender) const {
    if (!admitted_ || hasEnded(admitted_->get())) return false;
    if (!admittedInode_ || !sender.pidfd.valid()) return true;
    struct stat status {};
    return ::fstat(sender.pidfd.get(), &status) == 0 && status.st_ino == *admittedInode_;
  }

  // Decodes the complete frames received while there is room, queues them
  // for their turn, and reads on unless the connection is full.
  void takeCalls() {
    while (pending() < kMaxPending && input_.size() - consumed_ >= wire::kHeaderSize) {
      std::uint8_t header[wire::kHeaderSize];
      std::memcpy(header, input_.data() + consumed_, sizeof header);
      std::optional<std::uint32_t> length = wire::frameLength(header);
      if (!length) return end("frame length out of bounds");
      if (input_.size() - consumed_ - wire::kHeaderSize < *length) break;
      std::string why;
      std::optional<wire::Message> message =
          wire::decodeMessage(input_.data() + consumed_ + wire::kHeaderSize, *length, &why);
      if (!message) return end("malformed message: " + why);
      std::optional<size_t> index = wire::checkCall(*message, &why);
      if (!index) return end("rejected message: " + why);
      consumed_ += wire::kHeaderSize + *length;
      calls_.push_back({*index, std::move(*message)});
    }
    serveQuick();
    if (ended_) return;
    if (!calls_.empty() && !waitingTurn) {
      waitingTurn = true;
      fairness_->wantTurn(uid_, weak_from_this());
    }
    fairness_->pump();
    if (ended_) return;
    if (pending() >= kMaxPending) {
      paused_ = true;
      return;
    }
    waitForInput();
  }

  // Builds the one-shot reply for call `id`; it may run on any thread.
  std::function<void(std::vector<wire::Value>)> replier(std::uint32_t id, bool counted) {
    auto slot = std::make_shared<CallSlot>(context_, fairness_, weak_from_this(), counted);
    std::weak_ptr<SocketConnection> weak = weak_from_this();
    return [weak, id, slot](std::vector<wire::Value> values) {
      if (!slot->claimReply()) return;  // one reply per call
      asio::post(*slot->context(), [weak, id, values = std::move(values)]() mutable {
        if (auto self = weak.lock()) self->sendReply(id, std::move(values));
      });
      slot->giveBack();
    };
  }

  // Hands the heartbeats, releases and holds at the front of the queue to
  // the exported object, outside the bound on calls in flight.
  void serveQuick() {
    while (!ended_ && !calls_.empty() && isQuick(calls_.front().index)) {
      Call call = std::move(calls_.front());
      calls_.pop_front();
      dispatchCall(call, /*counted=*/false);
    }
  }

  void dispatchCall(const Call& call, bool counted) {
    std::shared_ptr<PowerHelperProtocol> exported;
    {
      MutexLock lock(mutex_);
      exported = exported_;
    }
    if (!exported) return end("no exported object");
    ++inFlight_;
    if (counted) ++fairness_->inFlight;
    dispatch(*exported, call.index, call.message, counted);
  }

  void dispatch(PowerHelperProtocol& object, size_t index, const wire::Message& call,
                bool counted) {
    auto reply = replier(call.id, counted);
    const auto& v = call.values;
    switch (static_cast<PowerHelperOperation>(index)) {
      case PowerHelperOperation::hold:
        object.hold(std::get<std::string>(v[0]), std::get<std::int64_t>(v[1]),
                    std::get<double>(v[2]), [reply](std::optional<std::string> text) {
                      reply({text ? wire::Value(std::move(*text)) : wire::Value(wire::Nil{})});
                    });
        break;
      case PowerHelperOperation::release:
        object.release([reply] { reply({}); });
        break;
      case PowerHelperOperation::heartbeat:
        object.heartbeat([reply](bool holding) {
          reply({static_cast<std::int8_t>(holding ? 1 : 0)});
        });
        break;
      case PowerHelperOperation::status:
        object.status([reply](std::vector<std::uint8_t> data) {
          reply({wire::Data{std::move(data)}});
        });
        break;
      default:
        end("operation without a handler");
    }
  }

  void sendReply(std::uint32_t id, std::vector<wire::Value> values) {
    if (ended_) return;
    wire::Message reply{wire::Message::reply, id, {}, std::move(values)};
    std::vector<std::uint8_t> frame = wire::encodeFrame(reply);
    if (frame.size() > wire::kMaxMessage + wire::kHeaderSize) return end("reply too large");
    outbox_.push_back(std::move(frame));
    if (outbox_.size() == 1) writeNext();
  }

  size_t pending() const { return calls_.size() + inFlight_ + outbox_.size(); }

  void writeNext() {
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [self = shared_from_this()](const std::error_code& error, size_t) {
                        if (self->ended_) return;
                        if (error) return self->end("");
                        self->outbox_.pop_front();
                        if (!self->outbox_.empty()) self->writeNext();
                        if (self->paused_ && self->pending() < kMaxPending) {
                          self->paused_ = false;
                          self->takeCalls();
                        }
                      });
  }

  std::shared_ptr<asio::io_context> context_;  // outlives the socket
  std::shared_ptr<Fairness> fairness_;
  stream_protocol::socket socket_;
  pid_t pid_;
  uid_t uid_;
  std::shared_ptr<const UniqueFd> admitted_;
  std::uint64_t startTime_;
  std::optional<ino_t> admittedInode_;  // where pidfds name a process by inode
  asio::posix::stream_descriptor processEnd_;
  Log& log_;

  // IPC thread only.
  std::vector<std::uint8_t> input_;  // received bytes; the first consumed_ are taken
  size_t consumed_ = 0;
  std::deque<Call> calls_;  // decoded, waiting their turn
  std::deque<std::vector<std::uint8_t>> outbox_;
  size_t inFlight_ = 0;
  bool waiting_ = false;
  bool paused_ = false;
  bool resumed_ = false;
  bool ended_ = false;

  mutable Mutex mutex_;
  std::shared_ptr<PowerHelperProtocol> exported_ ORVALE_GUARDED_BY(mutex_);
  Task invalidation_ ORVALE_GUARDED_BY(mutex_);
  Task interruption_ ORVALE_GUARDED_BY(mutex_);
};

void CallSlot::giveBack() {
  if (givenBack_.exchange(true)) return;
  asio::post(*context_, [fairness = fairness_, connection = connection_, counted = counted_] {
    if (counted) --fairness->inFlight;
    if (auto self = connection.lock()) self->callDone();
    fairness->pump();
  });
}

void Fairness::wantTurn(uid_t uid, std::weak_ptr<SocketConnection> connection) {
  auto [entry, added] = turnsOf.try_emplace(uid);
  if (added) users.push_back(uid);
  entry->second.push_back(std::move(connection));
}

void Fairness::pump() {
  while (inFlight < limits.callsInFlight && !users.empty()) {
    uid_t uid = users.front();
    users.pop_front();
    auto entry = turnsOf.find(uid);
    if (entry == turnsOf.end()) continue;
    auto& queue = entry->second;
    while (!queue.empty()) {
      std::shared_ptr<SocketConnection> next = queue.front().lock();
      queue.pop_front();
      if (!next) continue;
      if (next->dispatchOne()) {
        queue.push_back(next);
      } else {
        next->waitingTurn = false;
      }
      break;
    }
    if (queue.empty()) {
      turnsOf.erase(entry);
    } else {
      users.push_back(uid);
    }
  }
}

// The uid of the peer of a connected Unix socket, as the kernel recorded it
// at connect time.
std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Connections taken from the backlog in one turn of the IPC thread.
constexpr int kAcceptBatch = 16;
// Descriptors kept free beside the reserve when it is taken again.
constexpr size_t kReserveHeadroom = 8;

}  // namespace

struct SocketListener::State {
  State(asio::io_context& context, Limits limits)
      : acceptor(context),
        retry(context),
        refusalWindow(context),
        failureReport(context),
        failures(limits.refusalWindow),
        fairness(std::make_shared<Fairness>(limits)),
        turns(limits.admissionsInProgress, limits.admissionsPerUser),
        reserve(limits.reservedDescriptors, kReserveHeadroom) {}
  stream_protocol::acceptor acceptor;
  asio::steady_timer retry;
  // Refusals of the current window: logged one by one, and not logged.
  asio::steady_timer refusalWindow;
  bool windowOpen = false;
  size_t refusalsLogged = 0;
  size_t refusalsUnlogged = 0;
  // Failures to accept and changes of the reserve, each kind logged once
  // and then counted per window.
  asio::steady_timer failureReport;
  bool failureReportArmed = false;
  RepeatedLines failures;
  std::shared_ptr<Fairness> fairness;
  std::vector<std::weak_ptr<SocketConnection>> connections;
  // Connections whose peer is being examined, or waits its turn for that.
  struct Admitting {
    UniqueFd socket;
    PeerIdentity identity;
    bool retried = false;
  };
  std::map<std::uint64_t, Admitting> admitting;
  std::uint64_t nextAdmission = 0;
  AdmissionTurns turns;
  DescriptorReserve reserve;
  bool stopping = false;
};

SocketListener::SocketListener(std::string socketPath, Log& log, Limits limits)
    : socketPath_(std::move(socketPath)),
      log_(log),
      limits_(limits),
      context_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*context_)),
      state_(std::make_unique<State>(*context_, limits)) {
  state_->fairness->connectionEnded = [this] { takeReserve(); };
  thread_ = std::thread([context = context_] { context->run(); });
}

SocketListener::~SocketListener() {
  asio::post(*context_, [this] {
    State& state = *state_;
    state.stopping = true;
    std::error_code ignored;
    state.acceptor.close(ignored);
    state.retry.cancel();
    state.refusalWindow.cancel();
    state.failureReport.cancel();
    state.admitting.clear();
    for (auto& weak : state.connections) {
      if (auto connection = weak.lock()) connection->end("");
    }
    state.connections.clear();
    // Connections outlive the listener only as objects that never run again.
    state.fairness->connectionEnded = nullptr;
  });
  work_.reset();
  thread_.join();
  // Examinations still running (an executable that never finishes reading)
  // hold only the io_context, which drops what they post.
}

void SocketListener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void SocketListener::setConnectionCodeSigningRequirement(const std::string& requirement) {
  std::string why;
  std::optional<Requirement> parsed = Requirement::parse(requirement, &why);
  if (!parsed) log_.error("Unusable code-signing requirement, admitting nobody: " + why);
  MutexLock lock(mutex_);
  requirement_ = parsed ? std::make_shared<const Requirement>(std::move(*parsed)) : nullptr;
}

bool SocketListener::isListening() const {
  MutexLock lock(mutex_);
  return listening_;
}

bool SocketListener::resume() {
  std::string error;
  UniqueFd fd = takeActivatedSocket(error);
  if (!error.empty()) log_.error("Ignored the activation socket: " + error);
  if (fd.get() < 0) {
    error.clear();
    fd = bindServiceSocket(socketPath_, error);
  }
  if (fd.get() < 0) {
    log_.error("Couldn't open the service socket: " + error);
    return false;
  }
  // Accepted sockets inherit this, so every message carries its sender's
  // credentials from the first byte on.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    log_.error(errnoText("Couldn't use the service socket", errno));
    return false;
  }
  // And their pidfd, on kernels that pass it (Linux 6.5).
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
  {
    MutexLock lock(mutex_);
    listening_ = true;
  }
  // Held from the first accept on. The IPC thread has touched none of the
  // state yet, and the post below orders this before all it does.
  state_->reserve.take();
  // The descriptor stays owned until the acceptor holds it: closed if the
  // loop ends before this runs, or if the acceptor refuses it.
  asio::post(*context_, [this, listening = std::move(fd)]() mutable {
    std::error_code assignError;
    state_->acceptor.assign(stream_protocol(), listening.get(), assignError);
    if (!assignError) state_->acceptor.non_blocking(true, assignError);
    if (assignError) {
      log_.error("Couldn't use the service socket: " + assignError.message());
      return;
    }
    (void)listening.release();
    acceptNext();
  });
  return true;
}

void SocketListener::acceptNext() {
  state_->acceptor.async_wait(stream_protocol::acceptor::wait_read,
                              [this](const std::error_code& error) {
                                if (error == asio::error::operation_aborted ||
                                    !state_->acceptor.is_open()) {
                                  return;
                                }
                                if (error) return acceptLater(error.message());
                                acceptReady();
                              });
}

void SocketListener::acceptReady() {
  State& state = *state_;
  for (int taken = 0; taken < kAcceptBatch;) {
    UniqueFd fd(::accept4(state.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) {
      ++taken;
      take(std::move(fd));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (outOfDescriptors(errno) && giveUpReserve()) continue;
    return acceptLater(errnoText(errno));
  }
  acceptNext();
}

void SocketListener::acceptLater(const std::string& why) {
  // Out of descriptors with the reserve given up, and the like: try again
  // shortly rather than spin, and say so once per window.
  logFailure("Couldn't accept a connection: " + why);
  state_->retry.expires_after(std::chrono::milliseconds(100));
  state_->retry.async_wait([this](const std::error_code& e) {
    if (!e) acceptReady();
  });
}

void SocketListener::take(UniqueFd owned) {
  State& state = *state_;
  std::optional<uid_t> uid = peerUid(owned.get());
  if (!uid) {
    logRefusal(errnoText("Refused a client: no peer credentials", errno));
    return;  // closed by `owned`
  }
  // While the reserve is given up, the descriptors left are root's; a try
  // to take the reserve again comes first, as descriptors may be free by now.
  if (*uid != 0 && limits_.reservedDescriptors > 0 && !state.reserve.held() && !takeReserve()) {
    logRefusal("Refused a client (uid " + std::to_string(*uid) + "): out of descriptors");
    return;
  }
  // Before the cost of admission: one user may not hold every connection.
  auto live = state.fairness->connectionsOf.find(*uid);
  const size_t open =
      (live == state.fairness->connectionsOf.end() ? 0 : live->second) + state.turns.of(*uid);
  if (open >= limits_.connectionsPerUser) {
    logRefusal("Refused a client (uid " + std::to_string(*uid) + "): " + std::to_string(open) +
               " connections of that user are open");
    return;
  }
  PeerIdentity identity = identifyPeer(owned.get());
  if (identity.doubt && outOfDescriptors(identity.error) && giveUpReserve()) {
    if (*uid != 0) {
      logRefusal("Refused a client (uid " + std::to_string(*uid) + "): out of descriptors");
      return;
    }
    identity = identifyPeer(owned.get());
  }
  if (identity.doubt) {
    logRefusal("Refused a client (pid " + std::to_string(identity.pid) + "): " + *identity.doubt);
    return;
  }
  const std::uint64_t id = state.nextAdmission++;
  state.admitting.emplace(id, State::Admitting{std::move(owned), std::move(identity), false});
  state.turns.add(*uid, id);
  startAdmissions();
}

void SocketListener::startAdmissions() {
  State& state = *state_;
  while (std::optional<std::pair<uid_t, std::uint64_t>> next = state.turns.start()) {
    const std::uint64_t id = next->second;
    const PeerIdentity& identity = state.admitting.at(id).identity;
    // The examination runs apart: reading an executable may take as long as
    // its file system likes. What it finds comes back to the IPC thread.
    try {
      std::thread([this, context = context_, identity, id] {
        PeerExamination peer = examinePeer(identity);
        asio::post(*context, [this, id, peer = std::move(peer)]() mutable {
          finishAdmission(id, std::move(peer));
        });
      }).detach();
    } catch (const std::system_error& e) {
      PeerExamination failed;
      failed.pid = identity.pid;
      failed.doubt = std::string("no thread to examine the peer: ") + e.what();
      asio::post(*context_, [this, id, failed = std::move(failed)]() mutable {
        finishAdmission(id, std::move(failed));
      });
    }
  }
}

void SocketListener::finishAdmission(std::uint64_t id, PeerExamination peer) {
  State& state = *state_;
  if (state.stopping) return;
  auto found = state.admitting.find(id);
  if (found == state.admitting.end()) return;
  const uid_t uid = found->second.identity.uid;
  state.turns.finish(uid);
  // Root's examination ran out of descriptors: once more, with the reserve.
  if (peer.doubt && outOfDescriptors(peer.error) && giveUpReserve() && uid == 0 &&
      !found->second.retried) {
    found->second.retried = true;
    state.turns.add(uid, id);
    startAdmissions();
    return;
  }
  UniqueFd socket = std::move(found->second.socket);
  state.admitting.erase(found);
  startAdmissions();
  serve(std::move(socket), peer);
  // After what serving the connection queued (its resume), which needs
  // descriptors of its own.
  if (!state.reserve.held()) asio::post(*context_, [this] { takeReserve(); });
}

void SocketListener::serve(UniqueFd owned, const PeerExamination& peer) {
  std::shared_ptr<const Requirement> requirement;
  std::shared_ptr<ListenerDelegate> delegate;
  {
    MutexLock lock(mutex_);
    requirement = requirement_;
    delegate = delegate_.lock();
  }
  AdmissionDecision decision = decideAdmission(peer, requirement.get());
  if (!decision.admitted) {
    logRefusal("Refused a client (pid " + std::to_string(peer.pid) + "): " + decision.reason);
    return;  // closed by `owned`
  }
  // Examined before the descriptors ran out: the reserve is still root's.
  if (peer.uid != 0 && limits_.reservedDescriptors > 0 && !takeReserve()) {
    logRefusal("Refused a client (uid " + std::to_string(peer.uid) + "): out of descriptors");
    return;
  }
  if (!delegate) return;
  int on = 1;
  if (::setsockopt(owned.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
  (void)::setsockopt(owned.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);

  std::error_code error;
  stream_protocol::socket socket(*context_);
  socket.assign(stream_protocol(), owned.get(), error);
  if (error) return;  // closed by `owned`
  owned.release();
  auto connection =
      std::make_shared<SocketConnection>(context_, state_->fairness, std::move(socket), peer, log_);
  std::erase_if(state_->connections, [](auto& weak) { return weak.expired(); });
  state_->connections.push_back(connection);
  if (!delegate->shouldAcceptNewConnection(*this, connection)) connection->end("");
}

bool SocketListener::giveUpReserve() {
  if (!state_->reserve.release()) return false;
  logFailure("Out of descriptors: serving only root's connections until some are free");
  return true;
}

bool SocketListener::takeReserve() {
  State& state = *state_;
  if (limits_.reservedDescriptors == 0 || state.reserve.held()) return true;
  // Not while an admission (root's, in the reserve's time) needs descriptors.
  if (state.stopping || !state.admitting.empty() || !state.reserve.take()) return false;
  logFailure("Descriptors are free again: serving every user", /*error=*/false);
  return true;
}

void SocketListener::logFailure(const std::string& line, bool error) {
  State& state = *state_;
  const auto now = std::chrono::steady_clock::now();
  reportFailures(now);
  // The level is part of the kind, and the first character of its report.
  if (state.failures.pass((error ? "3" : "6") + line, now)) {
    error ? log_.error(line) : log_.info(line);
  }
  reportFailuresWhenDue();
}

void SocketListener::reportFailures(std::chrono::steady_clock::time_point now) {
  for (const std::string& report : state_->failures.reports(now)) {
    report[0] == '3' ? log_.error(report.substr(1)) : log_.info(report.substr(1));
  }
}

void SocketListener::reportFailuresWhenDue() {
  State& state = *state_;
  std::optional<std::chrono::steady_clock::time_point> due = state.failures.nextReport();
  if (!due || state.failureReportArmed) return;
  state.failureReportArmed = true;
  state.failureReport.expires_at(*due);
  state.failureReport.async_wait([this](const std::error_code& error) {
    if (error) return;
    state_->failureReportArmed = false;
    reportFailures(std::chrono::steady_clock::now());
    reportFailuresWhenDue();
  });
}

void SocketListener::logRefusal(const std::string& line) {
  State& state = *state_;
  if (!state.windowOpen) {
    state.windowOpen = true;
    state.refusalsLogged = 0;
    state.refusalsUnlogged = 0;
    openRefusalWindow();
  }
  if (state.refusalsLogged < limits_.refusalsLogged) {
    ++state.refusalsLogged;
    log_.error(line);
    return;
  }
  ++state.refusalsUnlogged;
}

void SocketListener::openRefusalWindow() {
  state_->refusalWindow.expires_after(limits_.refusalWindow);
  state_->refusalWindow.async_wait([this](const std::error_code& error) {
    if (error) return;
    State& state = *state_;
    if (state.refusalsUnlogged == 0) {
      state.windowOpen = false;
      return;
    }
    const auto ms = limits_.refusalWindow.count();
    log_.error("Refused " + std::to_string(state.refusalsUnlogged) +
               " more client connections in the last " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    state.refusalsLogged = 0;
    state.refusalsUnlogged = 0;
    openRefusalWindow();
  });
}

}  // namespace orvale
