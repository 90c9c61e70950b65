#include "Signing/Admission.h"

#include <gtest/gtest.h>

#include <fstream>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Ipc/ServiceSocket.h"
#include "Process.h"
#include "TempDir.h"

namespace orvale {
namespace {

// The requirement of a daemon signed with the build's team.
const std::string kClient = PowerHelper::clientRequirement(ORVALE_DEFAULT_TEAM_ID).value();

PeerExamination genuine() {
  PeerExamination peer;
  peer.pid = 42;
  peer.regularFile = true;
  peer.owner = 0;
  peer.mode = S_IFREG | 0755;
  peer.links = 1;
  peer.signature = SigningInfo{ORVALE_BUNDLE_ID, ORVALE_DEFAULT_TEAM_ID};
  return peer;
}

TEST(AdmissionTest, DecisionOverWhatWasFound) {
  auto requirement = Requirement::parse(kClient);
  ASSERT_TRUE(requirement);
  struct {
    const char* name;
    void (*change)(PeerExamination&);
    bool admitted;
  } cases[] = {
      {"genuine", [](PeerExamination&) {}, true},
      {"doubt", [](PeerExamination& p) { p.doubt = "peer process is gone"; }, false},
      {"unsigned", [](PeerExamination& p) { p.signature.reset(); }, false},
      {"other team", [](PeerExamination& p) { p.signature->teamIdentifier = "OTHER"; }, false},
      {"no team", [](PeerExamination& p) { p.signature->teamIdentifier.reset(); }, false},
      {"other identifier", [](PeerExamination& p) { p.signature->identifier = "x.y"; }, false},
      {"owned by a user", [](PeerExamination& p) { p.owner = 65534; }, false},
      {"group-writable", [](PeerExamination& p) { p.mode |= S_IWGRP; }, false},
      {"world-writable", [](PeerExamination& p) { p.mode |= S_IWOTH; }, false},
      {"owner-writable is fine", [](PeerExamination& p) { p.mode |= S_IWUSR; }, true},
      {"deleted", [](PeerExamination& p) { p.links = 0; }, false},
      {"not a regular file", [](PeerExamination& p) { p.regularFile = false; }, false},
      {"non-root peer user is fine", [](PeerExamination& p) { p.uid = 1000; }, true},
  };
  for (auto& c : cases) {
    PeerExamination peer = genuine();
    c.change(peer);
    AdmissionDecision decision = decideAdmission(peer, &*requirement);
    EXPECT_EQ(decision.admitted, c.admitted) << c.name;
    EXPECT_EQ(decision.reason.empty(), c.admitted) << c.name << ": " << decision.reason;
  }
  EXPECT_FALSE(decideAdmission(genuine(), nullptr).admitted);
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    listening_ = bindServiceSocket(dir_ + "/s", error);
    ASSERT_GE(listening_.get(), 0) << error;
  }

  // Starts `program` connecting to the socket; returns its pid and the
  // accepted end once it has connected.
  pid_t startPeer(const std::string& program, UniqueFd& accepted) {
    test::ChildSetup setup;
    setup.nullInput = false;
    const pid_t pid = test::spawnChild({program, socketPath()}, setup);
    if (pid < 0) return -1;
    accepted.reset(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return pid;
  }
  const std::string& socketPath() {
    path_ = dir_ + "/s";
    return path_;
  }

  test::TempDir tmp_{"orvale-peer"};
  std::string dir_ = tmp_.path();
  std::string path_;
  UniqueFd listening_;
};

TEST_F(PeerTest, ExaminesALivePeerThroughItsExecutable) {
  UniqueFd accepted;
  pid_t pid = startPeer(IPC_TEST_PEER, accepted);
  ASSERT_GT(pid, 0);
  PeerExamination peer = examinePeer(accepted.get());
  EXPECT_FALSE(peer.doubt) << *peer.doubt;
  EXPECT_EQ(peer.pid, pid);
  EXPECT_EQ(peer.uid, ::getuid());
  EXPECT_TRUE(peer.regularFile);
  EXPECT_GT(peer.links, 0u);
  EXPECT_FALSE(peer.signature);  // the peer program is not signed
  // The start time is the peer's own, as the kernel lists it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_EQ(statStartTime(line), peer.startTime);
  EXPECT_GT(peer.startTime, 0u);
  accepted.reset();
  ::waitpid(pid, nullptr, 0);
}

TEST(AdmissionTest, StartTimeIsField22CountedAfterTheCommand) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 19 20\n";
  struct {
    std::string line;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"42 (sleep)" + tail, 987654321},
      // A command may hold spaces and parentheses of its own.
      {"42 (a) b (c) d)" + tail, 987654321},
      {"42 (x", std::nullopt},
      {"42 (sleep) S 1 2 3", std::nullopt},
      {"42 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 19\n", std::nullopt},
      {"42 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x 19\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statStartTime(c.line), c.expected) << c.line;
}

TEST_F(PeerTest, APeerThatIsGoneIsADoubt) {
  UniqueFd accepted;
  pid_t pid = startPeer(IPC_TEST_PEER, accepted);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  PeerExamination peer = examinePeer(accepted.get());
  ASSERT_TRUE(peer.doubt);
  // The doubt itself refuses, whatever the requirement.
  auto requirement = Requirement::parse(kClient);
  ASSERT_TRUE(requirement);
  AdmissionDecision decision = decideAdmission(peer, &*requirement);
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.reason, *peer.doubt);
}

TEST_F(PeerTest, ADeletedExecutableIsRefused) {
  // A copy of the peer program, removed while it runs.
  std::string copy = dir_ + "/peer";
  std::filesystem::copy_file(IPC_TEST_PEER, copy);
  ::chmod(copy.c_str(), 0755);
  UniqueFd accepted;
  pid_t pid = startPeer(copy, accepted);
  ASSERT_GT(pid, 0);
  ::unlink(copy.c_str());
  PeerExamination peer = examinePeer(accepted.get());
  ASSERT_FALSE(peer.doubt) << *peer.doubt;
  EXPECT_EQ(peer.links, 0u);
  auto requirement = Requirement::parse(R"(identifier "x")");
  AdmissionDecision decision = decideAdmission(peer, &*requirement);
  EXPECT_FALSE(decision.admitted);
  EXPECT_EQ(decision.reason, "executable was deleted");
  accepted.reset();
  ::waitpid(pid, nullptr, 0);
}

TEST(AdmissionSelfTest, ASocketPairPeerIsThisProgram) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  PeerExamination peer = examinePeer(a.get());
  ASSERT_FALSE(peer.doubt) << *peer.doubt;
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.signature, (SigningInfo{ORVALE_BUNDLE_ID, ORVALE_DEFAULT_TEAM_ID}));
}

}  // namespace
}  // namespace orvale
