// The listener when the kernel refuses to watch an admitted connection (its
// epoll table is full): the connection is closed, never left open unserved.
// This program replaces epoll_ctl() with a wrapper that can fail one
// registration, so it is a test binary of its own.
#include "Ipc/SocketListener.h"

#include <gtest/gtest.h>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "PowerHelperClient.h"
#include "TempDir.h"

namespace {

// When positive, the EPOLL_CTL_ADD that brings it to zero fails.
std::atomic<int> failingAdd{0};

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (op == EPOLL_CTL_ADD && failingAdd.load() > 0 && failingAdd.fetch_sub(1) == 1) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace orvale {
namespace {

// The requirement of a daemon signed with the build's team.
const std::string kClient = PowerHelper::clientRequirement(ORVALE_DEFAULT_TEAM_ID).value();

class NullLog final : public Log {
 public:
  void info(const std::string&) override {}
  void error(const std::string&) override {}
};

// Answers every call at once, on the caller's thread.
class AnsweringService final : public PowerHelperProtocol {
 public:
  void hold(std::string, std::int64_t, double, HoldReply reply) override { reply(std::nullopt); }
  void release(ReleaseReply reply) override { reply(); }
  void heartbeat(HeartbeatReply reply) override { reply(false); }
  void status(StatusReply reply) override { reply({'{', '}'}); }
};

class ExportingDelegate final : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, std::shared_ptr<Connection> connection) override {
    connection->setExportedObject(std::make_shared<AnsweringService>());
    std::lock_guard lock(mutex_);
    ++accepted_;
    connections_.push_back(connection);
    connection->resume();
    return true;
  }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  std::mutex mutex_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
};

TEST(RegistrationFailureTest, AnAdmittedConnectionThatCannotBeWatchedIsClosed) {
  const test::TempDir dir("orvale-registration");
  const std::string path = dir.path() + "/run/service";
  NullLog log;
  auto delegate = std::make_shared<ExportingDelegate>();
  {
    SocketListener listener(path, log);
    listener.setConnectionCodeSigningRequirement(kClient);
    listener.setDelegate(delegate);
    listener.resume();
    ASSERT_TRUE(listener.isListening());

    // A first client is served: the listening socket is watched by now.
    std::string error;
    auto served = PowerHelperClient::connect(path, error);
    ASSERT_TRUE(served) << error;
    bool holding = true;
    ASSERT_TRUE(served->heartbeat(holding, error)) << error;
    ASSERT_EQ(delegate->accepted(), 1);

    // The next connection: its registration, once admitted, fails (the
    // listening socket is watched already).
    failingAdd = 1;
    auto refused = PowerHelperClient::connect(path, error);
    ASSERT_TRUE(refused) << error;
    timeval timeout{10, 0};
    ::setsockopt(refused->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    ssize_t n = ::recv(refused->fd(), &byte, 1, 0);
    EXPECT_EQ(n, 0) << "the connection was left open";
    EXPECT_EQ(failingAdd.load(), 0) << "the failure was not injected where expected";
    EXPECT_EQ(delegate->accepted(), 1);

    // The listener goes on serving.
    auto next = PowerHelperClient::connect(path, error);
    ASSERT_TRUE(next) << error;
    EXPECT_TRUE(next->heartbeat(holding, error)) << error;
  }
}

}  // namespace
}  // namespace orvale
