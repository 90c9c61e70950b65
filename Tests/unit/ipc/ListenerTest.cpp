#include "Ipc/SocketListener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "PowerHelperClient.h"
#include "RecordingLog.h"
#include "TempDir.h"

namespace orvale {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The requirement of a daemon signed with the build's team.
const std::string kClient = PowerHelper::clientRequirement(ORVALE_DEFAULT_TEAM_ID).value();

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
    record(reason + " " + std::to_string(floor) + " " + std::to_string(seconds));
    if (reason == "silent") return;  // never answers
    asio::post(main_, [reason, reply] {
      reply(reason == "refuse" ? std::optional<std::string>("no") : std::nullopt);
    });
  }
  void release(ReleaseReply reply) override {
    record("release");
    asio::post(main_, reply);
  }
  void heartbeat(HeartbeatReply reply) override {
    record("heartbeat");
    asio::post(main_, [reply] { reply(true); });
  }
  void status(StatusReply reply) override {
    record("status");
    asio::post(main_, [reply] { reply({'{', '}'}); });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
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
bool closedByPeer(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/run/service";
  }
  void TearDown() override {
    listener_.reset();
    delegate_->drop();
  }

  void start(const std::string& requirement) {
    listener_ = std::make_unique<SocketListener>(path_, log_);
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
  RecordingLog log_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<FakeDelegate> delegate_ = std::make_shared<FakeDelegate>(service_);
  std::unique_ptr<SocketListener> listener_;
};

TEST_F(ListenerTest, ServesTheFourOperations) {
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  std::optional<std::string> refusal = "unset";
  ASSERT_TRUE(client->hold("Lecture", 30, 3600, refusal, error)) << error;
  EXPECT_EQ(refusal, std::nullopt);
  ASSERT_TRUE(client->hold("refuse", 5, 1.5, refusal, error)) << error;
  EXPECT_EQ(refusal, "no");
  bool holding = false;
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
  std::vector<std::uint8_t> json;
  ASSERT_TRUE(client->status(json, error)) << error;
  EXPECT_EQ(std::string(json.begin(), json.end()), "{}");
  ASSERT_TRUE(client->release(error)) << error;

  EXPECT_THAT(service_->calls(),
              ElementsAre("Lecture 30 3600.000000", "refuse 5 1.500000", "heartbeat", "status",
                          "release"));
  EXPECT_EQ(delegate_->accepted(), 1);
  client.reset();
  EXPECT_TRUE(delegate_->waitEnded(1));
  EXPECT_TRUE(log_.lines().empty());  // an ordinary disconnection logs nothing
}

TEST_F(ListenerTest, RefusedClientsNeverReachTheDelegate) {
  start(PowerHelper::clientRequirement("ANOTHERTEAM").value());
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  bool holding = false;
  EXPECT_FALSE(client->heartbeat(holding, error));
  EXPECT_THAT(error, HasSubstr("closed the connection"));
  EXPECT_EQ(delegate_->accepted(), 0);
  EXPECT_TRUE(service_->calls().empty());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("error: Refused a client (pid " +
                                         std::to_string(::getpid()) + "): requirement not satisfied"));
}

TEST_F(ListenerTest, AnUnusableRequirementAdmitsNobody) {
  start("identifier \"" ORVALE_BUNDLE_ID "\" or anchor apple generic");
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  EXPECT_FALSE(client->release(error));
  EXPECT_EQ(delegate_->accepted(), 0);
  EXPECT_THAT(log_.lines()[0], HasSubstr("Unusable code-signing requirement"));
}

TEST_F(ListenerTest, BadFramesEndOnlyTheirOwnConnection) {
  start(kClient);
  auto steady = connect();
  ASSERT_TRUE(steady);
  std::string error;
  ASSERT_TRUE(steady->release(error)) << error;

  auto frame = [](wire::Message message) { return wire::encodeFrame(message); };
  const std::string hold = "holdWithReason:batteryFloor:maxSeconds:reply:";
  std::vector<std::uint8_t> truncated = frame({wire::Message::call, 1, "statusWithReply:",
                                               {wire::Block{}}});
  truncated.pop_back();
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool halfClose;
  } cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, false},
      {"oversized", {0, 0, 0x10, 0x01}, false},
      {"zero length", {0, 0, 0, 0}, false},
      {"undecodable", {0, 0, 0, 2, 9, 9}, false},
      {"unknown selector", frame({wire::Message::call, 1, "shutdown:", {wire::Block{}}}), false},
      {"wrongly typed", frame({wire::Message::call, 1, hold,
                               {std::string("r"), 20.0, 60.0, wire::Block{}}}), false},
      {"a reply", frame({wire::Message::reply, 1, "", {}}), false},
      {"truncated", truncated, true},
  };
  int ended = delegate_->ended();
  for (auto& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client);
    ::send(client->fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    if (c.halfClose) ::shutdown(client->fd(), SHUT_WR);
    EXPECT_TRUE(closedByPeer(client->fd())) << c.name;
    EXPECT_TRUE(delegate_->waitEnded(++ended)) << c.name;
    EXPECT_THAT(log_.lines().back(), HasSubstr("error: Closed a client connection")) << c.name;
  }
  // The first client and the service are untouched.
  bool holding = false;
  EXPECT_TRUE(steady->heartbeat(holding, error)) << error;
  EXPECT_THAT(service_->calls(), ElementsAre("release", "heartbeat"));
}

TEST_F(ListenerTest, PipelinedCallsAllGetTheirReply) {
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> burst;
  constexpr int kCalls = 40;  // more than a connection keeps in flight
  for (int i = 0; i < kCalls; ++i) {
    auto frame = wire::encodeFrame({wire::Message::call, std::uint32_t(i), "heartbeatWithReply:",
                                    {wire::Block{}}});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(::send(client->fd(), burst.data(), burst.size(), 0), ssize_t(burst.size()));
  for (int i = 0; i < kCalls; ++i) {
    std::uint8_t header[4];
    ASSERT_EQ(::recv(client->fd(), header, 4, MSG_WAITALL), 4);
    auto length = wire::frameLength(header);
    ASSERT_TRUE(length);
    std::vector<std::uint8_t> body(*length);
    ASSERT_EQ(::recv(client->fd(), body.data(), body.size(), MSG_WAITALL), ssize_t(body.size()));
    auto reply = wire::decodeMessage(body.data(), body.size(), nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, std::uint32_t(i));
    EXPECT_TRUE(wire::checkReply(2, *reply, nullptr));
  }
}

TEST_F(ListenerTest, AClientThatNeverReadsIsNotReadEither) {
  // The daemon stops reading a connection whose replies are not collected,
  // so the sender's buffers fill and its sends block; it never queues
  // unbounded replies.
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_EQ(::fcntl(client->fd(), F_SETFL, O_NONBLOCK), 0);
  std::vector<std::uint8_t> call =
      wire::encodeFrame({wire::Message::call, 1, "heartbeatWithReply:", {wire::Block{}}});
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), call.begin(), call.end());
  size_t sent = 0;
  constexpr size_t kLimit = size_t{64} << 20;
  bool blocked = false;
  while (sent < kLimit && !blocked) {
    ssize_t n = ::send(client->fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
    // Give the daemon time to drain what it still reads, then try again.
    pollfd fds{client->fd(), POLLOUT, 0};
    blocked = ::poll(&fds, 1, 500) == 0;
  }
  EXPECT_TRUE(blocked) << sent << " bytes were taken";
  EXPECT_LT(service_->calls().size(), sent / call.size());
}

TEST_F(ListenerTest, ACallWithoutAnswerTimesOut) {
  start(kClient);
  std::string error;
  auto client = PowerHelperClient::connect(path_, error, 0.2);
  ASSERT_TRUE(client) << error;
  std::optional<std::string> refusal;
  EXPECT_FALSE(client->hold("silent", 20, 60, refusal, error));
  EXPECT_EQ(error, "OrvalePowerHelper did not answer in time");
  // The connection is given up: no later call can read a stale reply.
  bool holding = false;
  EXPECT_FALSE(client->heartbeat(holding, error));
  EXPECT_EQ(client->fd(), -1);
}

TEST_F(ListenerTest, DestroyingTheListenerEndsItsConnections) {
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  ASSERT_TRUE(client->release(error)) << error;
  listener_.reset();
  EXPECT_EQ(delegate_->ended(), 1);
  EXPECT_FALSE(client->release(error));
}

}  // namespace
}  // namespace orvale
