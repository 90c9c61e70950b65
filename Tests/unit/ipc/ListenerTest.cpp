#include "Ipc/SocketListener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <sys/resource.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include "ListenerFixture.h"
#include "PidNamespace.h"
#include "PowerHelperClient.h"
#include "RecordingLog.h"
#include "TempDir.h"

namespace orvale {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace listener_test;

class ListenerTest : public ListenerFixture {};

// Sends `count` pipelined calls of `selector` without ever reading a reply;
// what the socket does not take at once is dropped.
void pipeline(int fd, const char* selector, int count) {
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < count; ++i) {
    auto frame = callFrame(selector, std::uint32_t(i));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// How many replies were given after the first `before` and ahead of the
// first `call` among them; -1 when `call` was never answered.
int answeredAhead(const std::vector<std::string>& answered, size_t before,
                  const std::string& call) {
  for (size_t i = before; i < answered.size(); ++i) {
    if (answered[i] == call) return static_cast<int>(i - before);
  }
  return -1;
}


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

TEST_F(ListenerTest, AFloodOfPipelinedCallsCannotStarveAHeartbeatOrARelease) {
  // Admitted connections of the same user pipeline slow calls and never
  // read; the genuine client's heartbeat and release wait for no turn, only
  // for the calls already in flight.
  limits_.callsInFlight = 8;
  constexpr int kFlooders = 30;
  service_->statusWork = std::chrono::microseconds(500);
  start(kClient);
  auto holder = connect();
  ASSERT_TRUE(holder);
  std::vector<std::unique_ptr<PowerHelperClient>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(connect());
    ASSERT_TRUE(flood.back());
    pipeline(flood.back()->fd(), "statusWithReply:", 100);
  }
  ASSERT_TRUE(eventually([&] { return service_->answered().size() >= 40; }));

  // The calls in flight, what was answered while the call was on its way,
  // and, on a slow machine (a sanitizer's build), one more filling of the
  // places those freed before the call was read. Waiting for a turn would
  // put every flooding connection's turn (30 here) ahead of it as well.
  const int bound = 3 * static_cast<int>(limits_.callsInFlight);
  ASSERT_LT(bound, kFlooders + static_cast<int>(limits_.callsInFlight));
  std::string error;
  size_t before = service_->answered().size();
  bool holding = false;
  ASSERT_TRUE(holder->heartbeat(holding, error)) << error;
  int ahead = answeredAhead(service_->answered(), before, "heartbeat");
  EXPECT_GE(ahead, 0);
  EXPECT_LE(ahead, bound);

  before = service_->answered().size();
  ASSERT_TRUE(holder->release(error)) << error;
  ahead = answeredAhead(service_->answered(), before, "release");
  EXPECT_GE(ahead, 0);
  EXPECT_LE(ahead, bound);
  EXPECT_LT(service_->answered().size(), size_t{kFlooders} * 100);  // the flood was still on
}

TEST_F(ListenerTest, HoldsWaitingForAnAnswerLeaveStatusItsPlaces) {
  // More holds than the bound wait for their answer (polkit thinking): all
  // reach the service, and another client's status is still served.
  limits_.callsInFlight = 2;
  start(kClient);
  std::vector<std::unique_ptr<PowerHelperClient>> holders;
  for (std::uint32_t i = 0; i < 4; ++i) {
    holders.push_back(connect());
    ASSERT_TRUE(holders.back());
    auto frame = wire::encodeFrame({wire::Message::call, i,
                                    "holdWithReason:batteryFloor:maxSeconds:reply:",
                                    {std::string("waiting"), std::int64_t{20}, 60.0,
                                     wire::Block{}}});
    ASSERT_EQ(::send(holders.back()->fd(), frame.data(), frame.size(), MSG_NOSIGNAL),
              ssize_t(frame.size()));
  }
  ASSERT_TRUE(eventually([&] { return service_->calls().size() == 4; }))
      << service_->calls().size() << " of the 4 holds reached the service";
  std::string error;
  auto reader = PowerHelperClient::connect(path_, error, 5);
  ASSERT_TRUE(reader) << error;
  std::vector<std::uint8_t> json;
  EXPECT_TRUE(reader->status(json, error)) << error;
}

TEST_F(ListenerTest, CallsOfEndedConnectionsAreDroppedUnlessInFlight) {
  limits_.callsInFlight = 4;
  constexpr int kFlooders = 20;
  service_->statusWork = std::chrono::microseconds(1000);
  start(kClient);
  auto holder = connect();
  ASSERT_TRUE(holder);
  std::vector<std::unique_ptr<PowerHelperClient>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(connect());
    ASSERT_TRUE(flood.back());
    pipeline(flood.back()->fd(), "statusWithReply:", 16);
  }
  ASSERT_TRUE(eventually([&] { return !service_->answered().empty(); }));
  flood.clear();
  ASSERT_TRUE(delegate_->waitEnded(kFlooders));

  size_t before = service_->answered().size();
  std::string error;
  bool holding = false;
  ASSERT_TRUE(holder->heartbeat(holding, error)) << error;
  int ahead = answeredAhead(service_->answered(), before, "heartbeat");
  EXPECT_GE(ahead, 0);
  EXPECT_LE(ahead, static_cast<int>(limits_.callsInFlight));
  EXPECT_LT(service_->calls().size(), size_t{kFlooders} * 16);
}

// The one test of a forked sender: the admitted process forks; its child,
// which was never examined, asks for a hold on the inherited connection. The
// hold never reaches the service, and the connection ends for both.
TEST_F(ListenerTest, AMessageFromAnotherProcessEndsTheConnection) {
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  bool holding = false;
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  std::vector<std::uint8_t> frame = wire::encodeFrame(
      {wire::Message::call, 9, "holdWithReason:batteryFloor:maxSeconds:reply:",
       {std::string("Forked"), std::int64_t{20}, 600.0, wire::Block{}}});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ssize_t sent = ::send(client->fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
    ::_exit(sent == ssize_t(frame.size()) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(closedByPeer(client->fd()));
  EXPECT_FALSE(client->heartbeat(holding, error));
  EXPECT_TRUE(delegate_->waitEnded(1));
  EXPECT_THAT(log_.lines(),
              ElementsAre(HasSubstr("Closed a client connection (pid " + std::to_string(::getpid()) +
                                    "): a message from another process (pid " +
                                    std::to_string(child) + ")")));
  EXPECT_THAT(service_->calls(), ElementsAre("heartbeat"));
}

TEST_F(ListenerTest, RepliesThatAreDroppedGiveBackTheirPlace) {
  // Each "silent" hold is dropped without a reply; the connection is read on
  // and still serves the heartbeat sent after more of them than it keeps.
  start(kClient);
  auto client = connect();
  ASSERT_TRUE(client);
  const std::string hold = "holdWithReason:batteryFloor:maxSeconds:reply:";
  std::vector<std::uint8_t> burst;
  constexpr std::uint32_t kDropped = 40;
  for (std::uint32_t i = 0; i < kDropped; ++i) {
    auto frame = wire::encodeFrame({wire::Message::call, i, hold,
                                    {std::string("silent"), std::int64_t{20}, 60.0,
                                     wire::Block{}}});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  auto heartbeat = callFrame("heartbeatWithReply:", kDropped);
  burst.insert(burst.end(), heartbeat.begin(), heartbeat.end());
  ASSERT_EQ(::send(client->fd(), burst.data(), burst.size(), 0), ssize_t(burst.size()));

  timeval timeout{10, 0};
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint8_t header[4];
  ASSERT_EQ(::recv(client->fd(), header, 4, MSG_WAITALL), 4) << "the heartbeat was never read";
  auto length = wire::frameLength(header);
  ASSERT_TRUE(length);
  std::vector<std::uint8_t> body(*length);
  ASSERT_EQ(::recv(client->fd(), body.data(), body.size(), MSG_WAITALL), ssize_t(body.size()));
  auto reply = wire::decodeMessage(body.data(), body.size(), nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, kDropped);
  EXPECT_EQ(service_->calls().size(), kDropped + 1);
}

TEST_F(ListenerTest, AConnectionEndsWithTheProcessItAdmitted) {
  // The admitted process hands its socket to a child and ends: the
  // connection ends with it, though the child still holds the socket.
  start(kClient);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t admitted = ::fork();
  ASSERT_GE(admitted, 0);
  if (admitted == 0) {
    std::string error;
    auto client = PowerHelperClient::connect(path_, error, 10);
    bool holding = false;
    if (!client || !client->heartbeat(holding, error)) ::_exit(1);
    pid_t keeper = ::fork();
    if (keeper == 0) {
      ::close(ready[1]);
      char byte;
      (void)!::read(ready[0], &byte, 1);  // until the test ends
      ::_exit(0);
    }
    ::_exit(keeper > 0 ? 0 : 1);
  }
  ::close(ready[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(admitted, &status, 0), admitted);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(delegate_->waitEnded(1));
  ::close(ready[1]);  // the keeper ends
  EXPECT_THAT(service_->calls(), ElementsAre("heartbeat"));
}

TEST_F(ListenerTest, RefusalsAreLoggedAtABoundedRateWithACount) {
  limits_.refusalsLogged = 3;
  limits_.refusalWindow = std::chrono::milliseconds(500);
  start(PowerHelper::clientRequirement("ANOTHERTEAM").value());
  constexpr int kRefused = 40;
  for (int i = 0; i < kRefused; ++i) {
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(closedByPeer(client->fd()));
  }
  // Every refusal is accounted for: one line each, or in a count.
  auto accounted = [&] {
    int total = 0;
    for (const std::string& line : log_.lines()) {
      int more = 0;
      if (std::sscanf(line.c_str(), "error: Refused %d more client connections", &more) == 1) {
        total += more;
      } else if (line.find("error: Refused a client (pid ") == 0) {
        ++total;
      }
    }
    return total;
  };
  EXPECT_TRUE(eventually([&] { return accounted() == kRefused; })) << accounted();
  EXPECT_LT(log_.lines().size(), size_t{kRefused} / 2);
  EXPECT_THAT(log_.lines(), testing::Contains(HasSubstr("more client connections in the last 500 ms")));
}


TEST_F(ListenerTest, OneUserCannotTakeEveryConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  limits_.connectionsPerUser = 3;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // another user reaches the socket
  start(kClient);
  std::vector<std::unique_ptr<PowerHelperClient>> mine;
  std::string error;
  bool holding = false;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(connect());
    ASSERT_TRUE(mine.back() && mine.back()->heartbeat(holding, error)) << error;
  }
  auto extra = connect();
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closedByPeer(extra->fd()));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("Refused a client (uid 0): 3 connections")));
  EXPECT_EQ(delegate_->accepted(), 3);

  EXPECT_EQ(heartbeatAs(65534, path_), 0);  // another user is still served

  mine.pop_back();  // a connection that ends frees its place
  ASSERT_TRUE(delegate_->waitEnded(2));
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->heartbeat(holding, error)) << error;
}


TEST_F(ListenerTest, OneUsersFloodDoesNotDelayAnotherUser) {
  // One user's many connections take one turn together: another user's hold
  // comes after the calls in flight and at most one turn of the flood.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  limits_.callsInFlight = 4;
  constexpr int kFlooders = 40;
  service_->statusWork = std::chrono::microseconds(2000);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  start(kClient);
  ClientAs other(65534, path_);
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(eventually([&] { return delegate_->accepted() == 1; }));
  std::vector<std::unique_ptr<PowerHelperClient>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(connect());
    ASSERT_TRUE(flood.back());
    pipeline(flood.back()->fd(), "statusWithReply:", 16);
  }
  ASSERT_TRUE(eventually([&] { return service_->answered().size() >= 20; }));

  size_t before = service_->answered().size();
  ASSERT_TRUE(other.call(wire::encodeFrame(
      {wire::Message::call, 7, "holdWithReason:batteryFloor:maxSeconds:reply:",
       {std::string("genuine"), std::int64_t{20}, 60.0, wire::Block{}}})));
  int ahead = answeredAhead(service_->answered(), before, "hold");
  EXPECT_GE(ahead, 0);
  // In flight, one turn of the flood, and what was answered while the
  // other process woke up to send.
  EXPECT_LE(ahead, static_cast<int>(limits_.callsInFlight) + 4);
  EXPECT_LT(service_->answered().size(), size_t{kFlooders} * 16);  // the flood was still on
}

// Lowers this process's soft limit on descriptors so that only `spare`
// more can be opened (a descriptor gets the lowest free number, and none at
// or above the limit), and restores it.
class OutOfDescriptors {
 public:
  explicit OutOfDescriptors(int spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit few = saved_;
    few.rlim_cur = static_cast<rlim_t>(lowest + spare);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &few) == 0;
  }
  ~OutOfDescriptors() { restore(); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

  bool lowered() const { return lowered_; }
  void restore() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Out of descriptors, at whichever step of taking a connection, root's call
// is served with the reserve while another user's connection is closed at
// once; once descriptors are free again, every user is served.
TEST_F(ListenerTest, RootIsServedFromTheReserveWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's type check of a thread it starts needs a pipe of
  // its own to read memory; with no descriptor to spare it reports a valid
  // object as one with an invalid vptr. The case runs in the other builds.
  GTEST_SKIP() << "the sanitizers' checks need descriptors that this case takes away";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  struct {
    const char* name;
    int spare;
  } cases[] = {
      {"accept fails", 0},
      {"the peer's pidfd cannot be had", 1},
      {"the peer's executable cannot be opened", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    start(kClient);
    std::string error;
    auto before = connect();  // served before, and kept
    bool holding = false;
    ASSERT_TRUE(before && before->heartbeat(holding, error)) << error;
    OutOfDescriptors exhausted(c.spare);
    ASSERT_TRUE(exhausted.lowered());

    EXPECT_EQ(heartbeatAs(65534, path_), 1);
    EXPECT_EQ(heartbeatAs(0, path_), 0);
    EXPECT_EQ(heartbeatAs(0, path_), 0);
    EXPECT_TRUE(before->heartbeat(holding, error)) << error;
    auto lines = log_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error: Out of descriptors: serving only root's connections until some "
                         "are free"),
              1)
        << testing::PrintToString(lines);

    exhausted.restore();
    EXPECT_EQ(heartbeatAs(65534, path_), 0);
    EXPECT_EQ(log_.last(), "info: Descriptors are free again: serving every user");
    before.reset();
    listener_.reset();
  }
}

// With no reserve, accept fails for as long as descriptors are short: the
// failure is logged once, then counted per window; the connection waiting
// is served once descriptors are free.
TEST_F(ListenerTest, AFailureToAcceptIsLoggedOnceThenCounted) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's type checks in the loop's handlers need a pipe of
  // their own to read memory, and this case (no reserve) leaves the process
  // no descriptor at all: it runs in the other builds.
  GTEST_SKIP() << "the sanitizers' checks need descriptors that this case takes away";
#endif
  limits_.reservedDescriptors = 0;
  limits_.refusalWindow = std::chrono::milliseconds(300);
  start(kClient);
  const std::string failure = "error: Couldn't accept a connection: Too many open files";
  auto isReport = [&](const std::string& line) {
    return line.rfind(failure + " (", 0) == 0 && line.find("in the last 300 ms)") != std::string::npos;
  };
  // The client's thread is made before the limit is lowered: the
  // sanitizers' own checks need descriptors.
  std::atomic<bool> go{false};
  int served = -1;
  std::thread client([&] {
    while (!go) std::this_thread::yield();
    served = heartbeatAs(::geteuid(), path_);
  });
  OutOfDescriptors exhausted;
  go = true;
  EXPECT_TRUE(exhausted.lowered());
  const bool reported = eventually([&] {
    auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(), isReport) >= 2;
  });
  exhausted.restore();
  client.join();
  ASSERT_TRUE(reported) << testing::PrintToString(log_.lines());
  EXPECT_EQ(served, 0);
  std::vector<std::string> lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], failure);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(isReport(lines[i])) << lines[i];
}

// The pid-reuse attack, run as the first process of new pid and mount
// namespaces (where nothing else takes pids and ns_last_pid picks the next
// one): an admitted client hands its socket to a keeper and exits; the
// keeper has a process made with the client's pid send a hold. Returns 0
// when the hold was not served, 77 when the namespaces cannot be had.
int pidReuseAttack(const std::string& path) {
  if (::mount(nullptr, "/proc", "proc", 0, nullptr) != 0) return 77;
  RecordingLog log;
  auto service = std::make_shared<FakeService>();
  auto delegate = std::make_shared<FakeDelegate>(service);
  SocketListener listener(path, log);
  listener.setConnectionCodeSigningRequirement(kClient);
  listener.setDelegate(delegate);
  if (!listener.resume()) return 10;

  int go[2];
  if (::pipe(go) != 0) return 11;
  pid_t admitted = ::fork();
  if (admitted == 0) {
    std::string error;
    auto client = PowerHelperClient::connect(path, error, 10);
    bool holding = false;
    if (!client || !client->heartbeat(holding, error)) ::_exit(1);
    if (::fork() == 0) {  // the keeper
      pid_t reused = 0;
      if (::read(go[0], &reused, sizeof reused) != sizeof reused) ::_exit(12);
      std::string last = std::to_string(reused - 1);
      int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
      if (fd < 0 || ::write(fd, last.data(), last.size()) != ssize_t(last.size())) ::_exit(77);
      ::close(fd);
      pid_t impostor = ::fork();
      if (impostor == 0) {
        if (::getpid() != reused) ::_exit(13);
        auto frame = wire::encodeFrame(
            {wire::Message::call, 9, "holdWithReason:batteryFloor:maxSeconds:reply:",
             {std::string("impostor"), std::int64_t{20}, 60.0, wire::Block{}}});
        (void)!::send(client->fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        std::uint8_t header[4];
        timeval timeout{10, 0};
        ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::_exit(::recv(client->fd(), header, sizeof header, MSG_WAITALL) == 4 ? 1 : 0);
      }
      int status = -1;
      if (impostor < 0 || ::waitpid(impostor, &status, 0) != impostor || !WIFEXITED(status)) {
        ::_exit(14);
      }
      ::_exit(WEXITSTATUS(status));
    }
    ::_exit(0);
  }
  int status = -1;
  if (admitted < 0 || ::waitpid(admitted, &status, 0) != admitted || status != 0) return 15;
  // The admitted pid is free now.
  if (::write(go[1], &admitted, sizeof admitted) != sizeof admitted) return 16;
  pid_t keeper = ::wait(&status);
  if (keeper < 0 || !WIFEXITED(status)) return 17;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  for (const std::string& call : service->calls()) {
    if (call.rfind("impostor", 0) == 0) return 1;
  }
  return 0;
}

// Without the fixture, whose service thread would make the fork below one of
// a multi-threaded process (which the thread sanitizer cannot follow).
TEST(ListenerAttackTest, AProcessGivenTheAdmittedPidIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for pid namespaces";
  test::TempDir tmp{"orvale-listener"};
  const std::string path = tmp.path() + "/run/service";
  const int status = test::exitStatusInNewPidNamespace([&] { return pidReuseAttack(path); });
  ASSERT_GE(status, 0);
  if (status == 77) GTEST_SKIP() << "no pid namespace or ns_last_pid here";
  EXPECT_EQ(status, 0) << "1: the impostor's hold was served; other: setup step";
}

}  // namespace
}  // namespace orvale
