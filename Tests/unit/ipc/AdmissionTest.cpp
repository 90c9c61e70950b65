/*
 * Peers are admitted in two steps, and the tests take them apart: examinePeer() gathers facts
 * about the process at the other end of a Unix socket, and decideAdmission() judges those facts
 * against a parsed Requirement. Table tests feed the decision and the /proc text parsers with
 * made-up input. PeerTest spawns real children that connect to a bound socket, while
 * AdmissionSelfTest uses a socket pair whose peer is the test program itself. A child has to stay
 * alive until it is examined, so its connection is closed and the child reaped only afterwards.
 */
#include "Signing/Admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Ipc/ServiceSocket.h"
#include "Process.h"
#include "TempDir.h"

namespace orvale {
namespace {

// The requirement of a daemon signed with the build's team.
const std::string kClient = PowerHelper::clientRequirement(ORVALE_DEFAULT_TEAM_ID).value();

// The baseline that must be admitted: a root-owned regular file, mode 0755, still linked, with the
// build's identifier and team. Table cases alter a fresh copy, so a refusal comes from that one
// change.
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
    // A reason must be given exactly when the peer is refused, so an admitted peer with a leftover
    // reason fails too.
    EXPECT_EQ(decision.reason.empty(), c.admitted) << c.name << ": " << decision.reason;
  }
  // Without a requirement even the genuine peer is refused: a missing rule must not mean that
  // anyone may enter.
  EXPECT_FALSE(decideAdmission(genuine(), nullptr).admitted);
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    listening_ = bindServiceSocket(dir_ + "/s", error);
    ASSERT_GE(listening_.get(), 0) << error;
  }

  // Starts `program` connecting to the socket, as `uid` when given; returns
  // its pid and the accepted end once it has connected.
  pid_t startPeer(const std::string& program, UniqueFd& accepted,
                  std::optional<uid_t> uid = std::nullopt) {
    test::ChildSetup setup;
    setup.nullInput = false;
    std::vector<std::string> argv{program, socketPath()};
    if (uid) {
      // For uid 65534 the command becomes setpriv --reuid=65534 --regid=65534 --clear-groups, then
      // the program and the socket path. setpriv execs the program in its own process, so the pid
      // returned below is still the peer's.
      const std::string id = std::to_string(*uid);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                 "--clear-groups"});
    }
    const pid_t pid = test::spawnChild(argv, setup);
    // Returning here matters: with no child to connect, the accept below would block forever.
    if (pid < 0) return -1;
    // Blocks until the child connects. A failed accept still returns the pid, so a caller that
    // needs the connection has to check `accepted` itself.
    accepted.reset(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return pid;
  }
  const std::string& socketPath() {
    // Kept in a member because the function returns a reference, which must outlive the call.
    path_ = dir_ + "/s";
    return path_;
  }

  // The order of these members matters: dir_ is initialised from tmp_, and destruction in reverse
  // closes the listening socket before tmp_ goes.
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
  // Read while the child is still unreaped, since its /proc entry disappears with waitpid().
  EXPECT_EQ(statStartTime(line), peer.startTime);
  EXPECT_GT(peer.startTime, 0u);
  accepted.reset();
  ::waitpid(pid, nullptr, 0);
}

TEST(AdmissionTest, StartTimeIsField22CountedAfterTheCommand) {
  // Fields are counted from the state letter, which is field 3: the values 1 to 18 are then fields
  // 4 to 21, and 987654321 is field 22.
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
  // With "(a) b (c) d)" only the last closing parenthesis ends the command; stopping at an earlier
  // one would shift the count. An unclosed command, too few fields, a negative value or trailing
  // letters give no value rather than a wrong start time.
  for (const auto& c : cases) EXPECT_EQ(statStartTime(c.line), c.expected) << c.line;
}

TEST_F(PeerTest, APeerThatIsGoneIsADoubt) {
  UniqueFd accepted;
  pid_t pid = startPeer(IPC_TEST_PEER, accepted);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and reaped, so not even a zombie holds its pid, yet the accepted
  // socket is still open and can be asked about its peer.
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
  // A copy is used because the test unlinks the executable, and the real peer program is needed by
  // other tests.
  std::filesystem::copy_file(IPC_TEST_PEER, copy);
  ::chmod(copy.c_str(), 0755);
  UniqueFd accepted;
  pid_t pid = startPeer(copy, accepted);
  ASSERT_GT(pid, 0);
  ::unlink(copy.c_str());
  PeerExamination peer = examinePeer(accepted.get());
  ASSERT_FALSE(peer.doubt) << *peer.doubt;
  // The running process keeps the inode alive after its last name is gone, so the file can still
  // be examined but has no links.
  EXPECT_EQ(peer.links, 0u);
  auto requirement = Requirement::parse(R"(identifier "x")");
  AdmissionDecision decision = decideAdmission(peer, &*requirement);
  EXPECT_FALSE(decision.admitted);
  // The unsigned peer program could not meet the requirement either, so this exact reason shows
  // that deletion is judged before the signature.
  EXPECT_EQ(decision.reason, "executable was deleted");
  accepted.reset();
  ::waitpid(pid, nullptr, 0);
}

// Drops `capability` from the calling thread's effective set (capabilities
// are per thread); false when it cannot.
bool dropEffectiveCapability(int capability) {
  // Version 3 of the interface spreads the capability bits over two 32-bit words, hence two data
  // elements; pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_KILL is 5, so it is bit 0x20 of element 0. A bit that is already clear counts as failure,
  // because the caller then has not shown the effect of dropping it.
  if ((data[capability / 32].effective & (1u << (capability % 32))) == 0) return false;
  data[capability / 32].effective &= ~(1u << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Without CAP_KILL (a sandboxed daemon) root may not signal another user's
// process, not even with signal 0: that says nothing about whether it runs.
TEST_F(PeerTest, APeerOfAnotherUserIsExaminedWithoutTheRightToSignalIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  // The other user must be able to search the directory to reach the socket in it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  UniqueFd accepted;
  pid_t pid = startPeer(IPC_TEST_PEER, accepted, 65534);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(accepted.valid());
  std::optional<PeerExamination> peer;
  bool dropped = false;
  // The capability is dropped in a thread of its own, so the main thread keeps it for the rest of
  // the run.
  std::thread examiner([&] {
    dropped = dropEffectiveCapability(CAP_KILL);
    if (dropped) peer = examinePeer(accepted.get());
  });
  examiner.join();
  if (!dropped) GTEST_SKIP() << "CAP_KILL cannot be dropped here";
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->doubt) << *peer->doubt;
  EXPECT_EQ(peer->pid, pid);
  EXPECT_EQ(peer->uid, 65534u);
  EXPECT_TRUE(peer->regularFile);
  accepted.reset();
  ::waitpid(pid, nullptr, 0);
}

TEST(AdmissionTest, EffectiveIdsAreTheSecondValueOfTheirLines) {
  // These lines come before the ids, so the parser has to find its keys at line starts instead of
  // at the beginning of the text.
  const std::string head = "Name:\tpeer\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\n";
  struct {
    const char* name;
    std::string text;
    std::optional<std::pair<uid_t, gid_t>> expected;
  } cases[] = {
      {"real and effective differ", head + "Uid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\n",
       std::pair<uid_t, gid_t>{0, 5}},
      {"last lines, no final newline", head + "Uid:\t7 8 9 10\nGid:\t1 2 3 4",
       std::pair<uid_t, gid_t>{8, 2}},
      {"no Gid line", head + "Uid:\t0\t0\t0\t0\n", std::nullopt},
      {"one value only", head + "Uid:\t0\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"not a number", head + "Uid:\t0\tx\t0\t0\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"negative", head + "Uid:\t0\t-1\t0\t0\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"a key only inside a line", "Name:\tUid:\t0\t0\nGid:\t0\t0\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Each line lists the real id first and the effective one second, so "1000 0 0 0" gives 0. A
  // process can choose its name, so "Uid:" inside the Name line must not be taken for the key.
  for (const auto& c : cases) EXPECT_EQ(statusEffectiveIds(c.text), c.expected) << c.name;
}

// The pidfd names a process that runs as someone other than the peer that
// connected (a pid reused before accept, on a kernel that cannot say which
// process connected): that process is not examined as the peer.
TEST(AdmissionSelfTest, AProcessWithOtherIdsThanThePeerIsADoubt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  const PeerIdentity identity = identifyPeer(a.get());
  ASSERT_FALSE(identity.doubt) << *identity.doubt;
  struct {
    const char* name;
    void (*change)(PeerIdentity&);
  } cases[] = {
      {"another uid", [](PeerIdentity& p) { p.uid += 1; }},
      {"another gid", [](PeerIdentity& p) { p.gid += 1; }},
  };
  for (const auto& c : cases) {
    PeerIdentity other = identity;
    c.change(other);
    PeerExamination peer = examinePeer(other);
    ASSERT_TRUE(peer.doubt) << c.name;
    // The message names the uid the process really runs as, not the altered one, which is why
    // geteuid() is expected even in the gid case.
    EXPECT_THAT(*peer.doubt, ::testing::HasSubstr("the process at the peer's pid runs as uid " +
                                                  std::to_string(::geteuid())))
        << c.name;
    EXPECT_FALSE(decideAdmission(peer, nullptr).admitted) << c.name;
  }
  // The unaltered identity passes, so the doubts above come from the changed ids alone.
  EXPECT_FALSE(examinePeer(identity).doubt);
}

TEST(AdmissionSelfTest, ASocketPairPeerIsThisProgram) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  PeerExamination peer = examinePeer(a.get());
  ASSERT_FALSE(peer.doubt) << *peer.doubt;
  EXPECT_EQ(peer.pid, ::getpid());
  // Holds only when the test binary itself carries a signature with this identifier and team.
  EXPECT_EQ(peer.signature, (SigningInfo{ORVALE_BUNDLE_ID, ORVALE_DEFAULT_TEAM_ID}));
}

}  // namespace
}  // namespace orvale
