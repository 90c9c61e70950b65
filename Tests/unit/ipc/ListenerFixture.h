// What the listener's tests share: a service that answers from a thread of
// its own and records its calls, a delegate that exports it, clients that
// run as another user, and a fixture with a listener at a private path.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Ipc/SocketListener.h"
#include "Ipc/Wire.h"
#include "PowerHelperClient.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "RecordingLog.h"
#include "TempDir.h"
#include "orvale_config.h"

namespace orvale::listener_test {

using fakes::RecordingLog;

// The requirement of a daemon signed with the build's team.
inline const std::string kClient = PowerHelper::clientRequirement(ORVALE_DEFAULT_TEAM_ID).value();

using fakes::RecordingLog;

// Answers from its own "main" thread, as the daemon does, and records calls.
class FakeService final : public PowerHelperProtocol {
 public:
  FakeService() : work_(asio::make_work_guard(main_)), thread_([this] { main_.run(); }) {}
  ~FakeService() override {
    work_.reset();
    thread_.join();
  }

  void hold(std::string reason, std::int64_t floor, double seconds, HoldReply reply) override {
    record(calls_, reason + " " + std::to_string(floor) + " " + std::to_string(seconds));
    if (reason == "silent") return;  // never answers
    if (reason == "waiting") {       // keeps its reply, as a hold waiting for polkit does
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(reply));
      return;
    }
    asio::post(main_, [this, reason, reply] {
      record(answered_, "hold");
      reply(reason == "refuse" ? std::optional<std::string>("no") : std::nullopt);
    });
  }
  void release(ReleaseReply reply) override {
    record(calls_, "release");
    asio::post(main_, [this, reply] {
      record(answered_, "release");
      reply();
    });
  }
  void heartbeat(HeartbeatReply reply) override {
    record(calls_, "heartbeat");
    asio::post(main_, [this, reply] {
      record(answered_, "heartbeat");
      reply(true);
    });
  }
  // Each status keeps the main thread busy for `statusWork`, as running the
  // power tool does.
  void status(StatusReply reply) override {
    record(calls_, "status");
    asio::post(main_, [this, reply] {
      std::this_thread::sleep_for(statusWork.load());
      record(answered_, "status");
      reply({'{', '}'});
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls in the order their replies were given.
  std::vector<std::string> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  std::atomic<std::chrono::microseconds> statusWork{std::chrono::microseconds(0)};

 private:
  void record(std::vector<std::string>& list, std::string call) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(call));
  }
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> answered_;
  std::vector<HoldReply> waiting_;
};

// Exports the service on every connection and counts the ones that ended.
class FakeDelegate final : public ListenerDelegate {
 public:
  explicit FakeDelegate(std::shared_ptr<FakeService> service) : service_(std::move(service)) {}

  bool shouldAcceptNewConnection(Listener&, std::shared_ptr<Connection> connection) override {
    connection->setExportedObject(service_);
    connection->setInvalidationHandler([this] {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    });
    connection->setInterruptionHandler(connection->invalidationHandler());
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      changed_.notify_all();
    }
    connection->resume();
    return true;
  }

  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  // Waits (up to 10 s) until `count` connections have ended.
  bool waitEnded(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= count; });
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void drop() {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }

 private:
  std::shared_ptr<FakeService> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
  int ended_ = 0;
};

// True when the other end closed `fd` (end of file, or a reset because it
// closed with our bytes unread); false on a 10 s timeout.
inline bool closedByPeer(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Polls `condition` every millisecond for up to 10 s.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<std::uint8_t> callFrame(const char* selector, std::uint32_t id = 1) {
  return wire::encodeFrame({wire::Message::call, id, selector, {wire::Block{}}});
}

// In a child running as `uid`: connects to `path`, sends a heartbeat and
// exits 0 once a reply frame comes back, 1 otherwise. The child may open
// descriptors up to the hard limit, whatever soft limit this process has.
inline int heartbeatAs(uid_t uid, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::vector<std::uint8_t> frame = callFrame("heartbeatWithReply:");
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint8_t header[4];
    bool answered =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size()) &&
        ::recv(fd, header, sizeof header, MSG_WAITALL) == ssize_t(sizeof header);
    // The whole reply is read, so the connection ends without a reset.
    std::uint8_t body[256];
    std::optional<std::uint32_t> length = answered ? wire::frameLength(header) : std::nullopt;
    answered = length && *length <= sizeof body &&
               ::recv(fd, body, *length, MSG_WAITALL) == ssize_t(*length);
    ::_exit(answered ? 0 : 1);
  }
  int status = -1;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A client in a child process running as `uid`: connected once the
// constructor returns; send() sends one frame and waits for a reply frame.
class ClientAs {
 public:
  ClientAs(uid_t uid, const std::string& path) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      _exit(run(uid, path, up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    toChild_ = down[1];
    fromChild_ = up[0];
    char byte = 0;
    connected_ = pid_ > 0 && ::read(fromChild_, &byte, 1) == 1 && byte == 'c';
  }
  ~ClientAs() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool connected() const { return connected_; }
  // True once the reply came.
  bool call(const std::vector<std::uint8_t>& frame) {
    std::uint32_t size = static_cast<std::uint32_t>(frame.size());
    if (::write(toChild_, &size, sizeof size) != sizeof size ||
        ::write(toChild_, frame.data(), frame.size()) != ssize_t(frame.size())) {
      return false;
    }
    char byte = 0;
    return ::read(fromChild_, &byte, 1) == 1 && byte == 'r';
  }

 private:
  static int run(uid_t uid, const std::string& path, int up, int down) {
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (::write(up, "c", 1) != 1) return 1;
    std::uint32_t size = 0;
    while (::read(down, &size, sizeof size) == sizeof size) {
      std::vector<std::uint8_t> frame(size);
      if (::read(down, frame.data(), size) != ssize_t(size)) return 1;
      if (::send(fd, frame.data(), size, MSG_NOSIGNAL) != ssize_t(size)) return 1;
      std::uint8_t header[4];
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (::recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header)) return 1;
      auto length = wire::frameLength(header);
      if (!length) return 1;
      std::vector<std::uint8_t> body(*length);
      if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size())) return 1;
      if (::write(up, "r", 1) != 1) return 1;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool connected_ = false;
};

class ListenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/run/service";
  }
  void TearDown() override {
    listener_.reset();
    delegate_->drop();
  }

  void start(const std::string& requirement) {
    listener_ = std::make_unique<SocketListener>(path_, log_, limits_);
    listener_->setConnectionCodeSigningRequirement(requirement);
    listener_->setDelegate(delegate_);
    listener_->resume();
    ASSERT_TRUE(listener_->isListening());
  }

  std::unique_ptr<PowerHelperClient> connect() {
    std::string error;
    auto client = PowerHelperClient::connect(path_, error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  test::TempDir tmp_{"orvale-listener"};
  std::string dir_ = tmp_.path();
  std::string path_;
  SocketListener::Limits limits_;
  RecordingLog log_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<FakeDelegate> delegate_ = std::make_shared<FakeDelegate>(service_);
  std::unique_ptr<SocketListener> listener_;
};

}  // namespace orvale::listener_test
