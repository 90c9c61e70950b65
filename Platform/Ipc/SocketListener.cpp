/*
 * Serves the daemon's operations over a Unix stream socket, with one IPC thread running all the
 * asio work. An accepted descriptor is examined, checked against the requirement and offered to
 * the delegate; the connection then reads one frame at a time, calls the exported object and
 * queues the replies. Replies may come from any thread and are posted back to the IPC thread, so
 * sockets and counters need no lock. Mutexes cover just what other threads may set or read. The
 * delegate and the requirement belong in place before resume(), because clients can arrive at
 * once.
 */
#include "Ipc/SocketListener.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <fcntl.h>
#include <vector>

#include "Ipc/Wire.h"

namespace orvale {

namespace {

using asio::local::stream_protocol;

// Calls of one connection that are in flight or whose replies wait to be
// written; at this many the connection stops reading until they drain, so a
// client that sends without reading cannot make the daemon queue unbounded
// work or memory.
constexpr size_t kMaxPending = 16;

// Pending reads and writes hold a shared pointer to the connection, while the listener and the
// reply functions hold weak ones. Once the socket is closed and its handlers have run, the
// connection goes away unless someone outside still owns it.
class SocketConnection final : public Connection,
                               public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(std::shared_ptr<asio::io_context> context, stream_protocol::socket socket,
                   pid_t pid, Log& log)
      : context_(std::move(context)), socket_(std::move(socket)), pid_(pid), log_(log) {}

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
    // Posted because the caller may be on another thread. The `resumed_` test keeps a second call
    // from starting a second read, which would split frames between two readers.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->resumed_ || self->ended_) return;
      self->resumed_ = true;
      self->readHeader();
    });
  }

  // IPC thread. Closes the socket, drops what was exported and runs the
  // invalidation handler once. A non-empty `reason` is logged.
  void end(const std::string& reason) {
    if (ended_) return;
    // Set before anything else, so that a nested end() does nothing and handlers aborted by the
    // close return without touching the connection.
    ended_ = true;
    if (!reason.empty()) {
      log_.error("Closed a client connection (pid " + std::to_string(pid_) + "): " + reason);
    }
    std::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    Task handler;
    {
      MutexLock lock(mutex_);
      // Moved out and called after the lock is released, so the handler may use this connection's
      // setters without deadlock.
      handler = std::move(invalidation_);
      invalidation_ = nullptr;
      interruption_ = nullptr;
      exported_.reset();
    }
    if (handler) handler();
  }

 private:
  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const std::error_code& error, size_t) {
                       if (self->ended_) return;
                       // End of file while a header is awaited is how a client normally leaves, so
                       // it isn't logged; inside a body it is reported as a truncated frame.
                       if (error) return self->end(error == asio::error::eof ? "" : error.message());
                       // The length is checked before the buffer grows, so a client can't demand
                       // memory just by announcing a huge frame.
                       std::optional<std::uint32_t> length = wire::frameLength(self->header_);
                       if (!length) return self->end("frame length out of bounds");
                       self->body_.resize(*length);
                       self->readBody();
                     });
  }

  void readBody() {
    asio::async_read(socket_, asio::buffer(body_),
                     [self = shared_from_this()](const std::error_code& error, size_t) {
                       if (self->ended_) return;
                       if (error) {
                         return self->end(error == asio::error::eof ? "truncated frame"
                                                                    : error.message());
                       }
                       self->handleMessage();
                     });
  }

  void handleMessage() {
    std::string why;
    std::optional<wire::Message> message = wire::decodeMessage(body_.data(), body_.size(), &why);
    if (!message) return end("malformed message: " + why);
    std::optional<size_t> index = wire::checkCall(*message, &why);
    if (!index) return end("rejected message: " + why);
    std::shared_ptr<PowerHelperProtocol> exported;
    {
      // The copy keeps the object alive through the call, even if the connection drops its own
      // reference meanwhile.
      MutexLock lock(mutex_);
      exported = exported_;
    }
    if (!exported) return end("no exported object");

    // Counted before the call, as the operation may reply before it returns. The matching
    // decrement in sendReply() is posted, so it can't run until this handler is done.
    ++inFlight_;
    dispatch(*exported, *index, *message);
    if (ended_) return;
    // Ten unanswered calls and six queued replies make 16, so no further header is read. A reply
    // only moves from one count to the other; a finished write brings the sum to 15 and
    // writeNext() resumes reading. An operation that never replies keeps its place.
    if (pending() >= kMaxPending) {
      paused_ = true;
      return;
    }
    readHeader();
  }

  // Builds the one-shot reply for call `id`; it may run on any thread.
  std::function<void(std::vector<wire::Value>)> replier(std::uint32_t id) {
    // Shared by all copies of the returned function, so a second reply is dropped whichever copy
    // sends it. The weak pointer lets the object hold a reply for long without keeping a closed
    // connection alive.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<SocketConnection> weak = weak_from_this();
    auto executor = socket_.get_executor();
    return [weak, executor, id, sent](std::vector<wire::Value> values) {
      if (sent->exchange(true)) return;  // one reply per call
      asio::post(executor, [weak, id, values = std::move(values)]() mutable {
        if (auto self = weak.lock()) self->sendReply(id, std::move(values));
      });
    };
  }

  // Relies on wire::checkCall() having passed the message: v[0] to v[2] are read without a bounds
  // check, and std::get throws on a value of another type.
  void dispatch(PowerHelperProtocol& object, size_t index, const wire::Message& call) {
    auto reply = replier(call.id);
    const auto& v = call.values;
    switch (static_cast<PowerHelperOperation>(index)) {
      case PowerHelperOperation::hold:
        object.hold(std::get<std::string>(v[0]), std::get<std::int64_t>(v[1]),
                    std::get<double>(v[2]), [reply](std::optional<std::string> text) {
                      // No text is sent as an explicit nil, so this reply carries one value either
                      // way.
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

  // Runs on the IPC thread. The reply repeats the call's id because operations may finish in
  // another order than they were called.
  void sendReply(std::uint32_t id, std::vector<wire::Value> values) {
    --inFlight_;
    if (ended_) return;
    wire::Message reply{wire::Message::reply, id, {}, std::move(values)};
    std::vector<std::uint8_t> frame = wire::encodeFrame(reply);
    if (frame.size() > wire::kMaxMessage + wire::kHeaderSize) return end("reply too large");
    outbox_.push_back(std::move(frame));
    // Starts a write only if none is running, as two async_write operations on one stream could
    // mix their bytes. With more than one frame queued, the running write's handler goes on to the
    // next.
    if (outbox_.size() == 1) writeNext();
  }

  size_t pending() const { return inFlight_ + outbox_.size(); }

  void writeNext() {
    // The frame stays at the front until its write completes, since asio doesn't copy the buffer.
    // Appending to a deque leaves references to its elements valid.
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [self = shared_from_this()](const std::error_code& error, size_t) {
                        if (self->ended_) return;
                        if (error) return self->end("");
                        self->outbox_.pop_front();
                        if (!self->outbox_.empty()) self->writeNext();
                        if (self->paused_ && self->pending() < kMaxPending) {
                          self->paused_ = false;
                          self->readHeader();
                        }
                      });
  }

  // Declared before `socket_` because members are destroyed in reverse order.
  std::shared_ptr<asio::io_context> context_;  // outlives the socket
  stream_protocol::socket socket_;
  pid_t pid_;
  Log& log_;

  // IPC thread only.
  std::uint8_t header_[wire::kHeaderSize] = {};
  std::vector<std::uint8_t> body_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  size_t inFlight_ = 0;
  bool paused_ = false;
  bool resumed_ = false;
  bool ended_ = false;

  mutable Mutex mutex_;
  std::shared_ptr<PowerHelperProtocol> exported_ ORVALE_GUARDED_BY(mutex_);
  Task invalidation_ ORVALE_GUARDED_BY(mutex_);
  Task interruption_ ORVALE_GUARDED_BY(mutex_);
};

}  // namespace

// What the accept loop works with, used on the IPC thread once that runs. Weak pointers let the
// destructor reach live connections without the list keeping ended ones alive.
struct SocketListener::State {
  explicit State(asio::io_context& context) : acceptor(context), retry(context) {}
  stream_protocol::acceptor acceptor;
  asio::steady_timer retry;
  std::vector<std::weak_ptr<SocketConnection>> connections;
};

SocketListener::SocketListener(std::string socketPath, Log& log)
    : socketPath_(std::move(socketPath)),
      log_(log),
      context_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*context_)),
      state_(std::make_unique<State>(*context_)) {
  thread_ = std::thread([context = context_] { context->run(); });
}

// Closes everything on the IPC thread, which owns those objects. The task is posted before the
// work guard is dropped, or run() could return without it; the join then waits for the aborted
// handlers. Must not run on the IPC thread, which can't join itself.
SocketListener::~SocketListener() {
  asio::post(*context_, [this] {
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    for (auto& weak : state_->connections) {
      if (auto connection = weak.lock()) connection->end("");
    }
    state_->connections.clear();
  });
  work_.reset();
  thread_.join();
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
  // An unusable requirement replaces the earlier one with null instead of leaving it in force.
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
    // Clears the activation error, already logged, so that a later message names only the bind
    // failure.
    error.clear();
    fd = bindServiceSocket(socketPath_, error);
  }
  if (fd.get() < 0) {
    log_.error("Couldn't open the service socket: " + error);
    return false;
  }
  {
    MutexLock lock(mutex_);
    listening_ = true;
  }
  // The descriptor passes to the task, which must close it itself if the acceptor doesn't take it.
  asio::post(*context_, [this, raw = fd.release()] {
    std::error_code assignError;
    state_->acceptor.assign(stream_protocol(), raw, assignError);
    if (assignError) {
      ::close(raw);
      log_.error("Couldn't use the service socket: " + assignError.message());
      return;
    }
    acceptNext();
  });
  return true;
}

void SocketListener::acceptNext() {
  state_->acceptor.async_accept([this](const std::error_code& error,
                                       stream_protocol::socket socket) {
    if (error == asio::error::operation_aborted || !state_->acceptor.is_open()) return;
    if (error) {
      // Out of descriptors and the like: try again shortly rather than spin.
      log_.error("Couldn't accept a connection: " + error.message());
      state_->retry.expires_after(std::chrono::milliseconds(100));
      state_->retry.async_wait([this](const std::error_code& e) {
        // A cancelled wait reports an error, so shutdown doesn't start another accept.
        if (!e) acceptNext();
      });
      return;
    }
    // Takes the descriptor back from asio, so that admit() can examine it and close it on refusal
    // through a UniqueFd.
    int fd = socket.release();
    admit(fd);
    acceptNext();
  });
}

void SocketListener::admit(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  UniqueFd owned(fd);
  std::shared_ptr<const Requirement> requirement;
  std::shared_ptr<ListenerDelegate> delegate;
  {
    // Both are copied so that the examination runs without the lock; a requirement replaced
    // meanwhile stays alive until this decision is made.
    MutexLock lock(mutex_);
    requirement = requirement_;
    delegate = delegate_.lock();
  }
  PeerExamination peer = examinePeer(fd);
  AdmissionDecision decision = decideAdmission(peer, requirement.get());
  if (!decision.admitted) {
    log_.error("Refused a client (pid " + std::to_string(peer.pid) + "): " + decision.reason);
    return;  // closed by `owned`
  }
  if (!delegate) return;

  std::error_code error;
  stream_protocol::socket socket(*context_);
  socket.assign(stream_protocol(), owned.get(), error);
  if (error) return;  // closed by `owned`
  // The asio socket owns the descriptor from here; keeping it in `owned` too would close it twice.
  owned.release();
  auto connection =
      std::make_shared<SocketConnection>(context_, std::move(socket), peer.pid, log_);
  // Expired entries are cleared at each admission, so the list doesn't grow with every client that
  // ever connected.
  std::erase_if(state_->connections, [](auto& weak) { return weak.expired(); });
  state_->connections.push_back(connection);
  // The delegate must export an object and resume the connection for calls to be served. One that
  // is accepted but neither resumed nor kept is destroyed, and so closed, when this method
  // returns.
  if (!delegate->shouldAcceptNewConnection(*this, connection)) connection->end("");
}

}  // namespace orvale
