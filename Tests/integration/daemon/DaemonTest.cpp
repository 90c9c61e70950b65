// The daemon program end to end: a test flavour whose marker, sysfs root and
// power tool live in the build tree, its socket in a short directory under
// /tmp. The power tool is a
// shell script that records its calls and keeps a SleepDisabled value in a
// file, as pmset keeps the real setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Files.h"
#include "PowerHelperClient.h"
#include "PrivateBus.h"
#include "Process.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "UserFlood.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "<6>OrvalePowerHelper 1 ready\n";
constexpr const char* kRecovered =
    "<6>Recovered: lid sleep was left off by an earlier hold, turned it back on\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The record's five contract keys, the optional ones left out.
PowerHelperStatus fiveKeys(const PowerHelperStatus& status) {
  return PowerHelperStatus{status.version, status.sleepDisabled, status.holding,
                           status.userDisabled, status.lastRelease};
}

// A started program whose stdout and stderr go to one file.
class Child {
 public:
  Child(std::vector<std::string> argv, fs::path output, std::vector<std::string> env = {},
        int fd3 = -1)
      : output_(std::move(output)) {
    test::ChildSetup setup;
    setup.environment = std::move(env);
    setup.clearEnvironment = true;
    setup.outputFile = output_.string();
    setup.nullInput = false;
    if (fd3 >= 0) setup.descriptors.emplace_back(fd3, 3);
    pid_ = test::spawnChild(argv, setup);
  }
  ~Child() {
    if (running()) kill(SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  std::string output() const { return readFile(output_); }
  bool waitFor(const std::string& text, double seconds = 10) {
    return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
  }
  void kill(int signal) {
    ::kill(pid_, signal);
    wait(10);
  }
  // The exit status, or none if it has not ended within `seconds` or ended
  // by a signal (then -signal).
  std::optional<int> wait(double seconds = 10) {
    eventually(
        [&] {
          int raw = 0;
          if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
          }
          return status_.has_value();
        },
        seconds);
    return status_;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Creates `dir` and its parents as needed; each must be a real directory
// of this user that nobody else can write, so no one else can place a
// socket or link in the tests' way.
bool privateDirectory(const fs::path& dir) {
  fs::path path;
  for (const fs::path& part : dir) {
    path /= part;
    if (path == "/" || path == "/tmp") continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
  }
  return true;
}

// The directories of one daemon flavour, reset before each test: `dir` in the
// build tree, `run` (the socket directory it was built with) under /tmp.
class Flavour {
 public:
  Flavour(fs::path dir, fs::path run) : dir_(std::move(dir)), run_(std::move(run)) {}
  ~Flavour() {
    std::error_code ignored;
    fs::remove_all(run_, ignored);
  }
  Flavour(const Flavour&) = delete;
  Flavour& operator=(const Flavour&) = delete;

  void reset(bool sleepDisabled, bool marker) {
    fs::remove_all(dir_);
    fs::remove_all(run_);
    if (!privateDirectory(run_.parent_path())) std::abort();
    fs::create_directories(dir_ / "root");
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ / "pmset.state") << (sleepDisabled ? "1" : "0") << "\n";
    // The tool pauses at a call listed in pmset.pause ("before <args>" or
    // "after <args>"), writing its pid to pmset.paused, until the list is
    // removed.
    std::ofstream script(dir_ / "pmset");
    script << "#!/bin/sh\n"
           << "dir='" << dir_.string() << "'\n"
           << "pauseAt() {\n"
           << "  [ -f \"$dir/pmset.pause\" ] && grep -qxF \"$1 $2\" \"$dir/pmset.pause\" || return 0\n"
           << "  echo $$ > \"$dir/pmset.paused\"\n"
           << "  while [ -f \"$dir/pmset.pause\" ]; do sleep 0.01; done\n"
           << "}\n"
           << "pauseAt before \"$*\"\n"
           << "echo \"$*\" >> \"$dir/pmset.calls\"\n"
           << "for f in /proc/$$/fd/*; do [ -S \"$f\" ] && echo \"${f##*/}\"; done"
              " >> \"$dir/pmset.sockets\"\n"
           << "case \"$1\" in\n"
           << "  -g) read state < \"$dir/pmset.state\"\n"
           << "      echo 'System-wide power settings:'\n"
           << "      printf ' SleepDisabled\\t\\t%s\\n' \"$state\" ;;\n"
           // While pmset.stuck exists, lid sleep cannot be turned back on.
           << "  -a) if [ \"$3\" = 0 ] && [ -e \"$dir/pmset.stuck\" ]; then exit 1; fi\n"
           << "      if [ \"$2\" = disablesleep ]; then echo \"$3\" > \"$dir/pmset.state\"; fi ;;\n"
           << "esac\n"
           << "pauseAt after \"$*\"\n";
    script.close();
    ::chmod((dir_ / "pmset").c_str(), 0755);
    if (marker) {
      fs::create_directories(markerPath().parent_path());
      std::ofstream(markerPath()).flush();
    }
  }

  std::vector<std::string> calls() const { return lines(readFile(dir_ / "pmset.calls")); }
  // Makes the tool pause at `step` ("before -a disablesleep 1"); true once a
  // run of the tool is paused there.
  void pauseAt(const std::string& step) {
    fs::remove(dir_ / "pmset.paused");
    std::ofstream(dir_ / "pmset.pause") << step << "\n";
  }
  bool paused() const {
    return eventually([&] { return fs::exists(dir_ / "pmset.paused"); });
  }
  // Lets the paused tool go on and waits for it to end (a zombie has ended).
  void unpause() const {
    std::string pid = readFile(dir_ / "pmset.paused");
    pid.erase(pid.find_last_not_of('\n') + 1);
    fs::remove(dir_ / "pmset.pause");
    eventually([&] {
      std::string stat = readFile("/proc/" + pid + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    });
  }
  // Descriptors of the tool that were sockets, over all its runs.
  std::string inheritedSockets() const { return readFile(dir_ / "pmset.sockets"); }
  bool sleepDisabled() const { return readFile(dir_ / "pmset.state") == "1\n"; }
  bool markerExists() const { return fs::exists(markerPath()); }
  fs::path markerPath() const { return dir_ / "state/Orvale/PowerHelper.marker"; }
  std::string socketPath() const {
    return (run_ / std::string(PowerHelper::machService)).string();
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& run() const { return run_; }

 private:
  fs::path dir_;
  fs::path run_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { main_.reset(false, false); }

  // Starts the test flavour and waits for its ready line.
  std::unique_ptr<Child> startDaemon() {
    auto daemon = std::make_unique<Child>(std::vector<std::string>{E2E_DAEMON},
                                          main_.dir() / ("daemon" + std::to_string(++runs_) + ".log"));
    EXPECT_TRUE(daemon->waitFor(kReady)) << daemon->output();
    return daemon;
  }

  std::unique_ptr<PowerHelperClient> connect() {
    std::string error;
    auto client = PowerHelperClient::connect(main_.socketPath(), error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  // A client holding lid sleep off for `reason` (floor 20 %, 600 s); null,
  // with the test failed, when it does not.
  std::unique_ptr<PowerHelperClient> holdingClient(const std::string& reason) {
    auto client = connect();
    if (!client) return nullptr;
    std::string error;
    std::optional<std::string> refusal;
    if (!client->hold(reason, 20, 600, refusal, error) || refusal) {
      ADD_FAILURE() << "no hold: " << error << refusal.value_or("");
      return nullptr;
    }
    return client;
  }

  PowerHelperStatus status(PowerHelperClient& client) {
    std::vector<std::uint8_t> json;
    std::string error;
    EXPECT_TRUE(client.status(json, error)) << error;
    std::string text(json.begin(), json.end());
    auto decoded = PowerHelperStatus::decode(text, &error);
    EXPECT_TRUE(decoded) << text << ": " << error;
    return decoded.value_or(PowerHelperStatus{});
  }

  // Runs a command-line client to its end; returns its status and output.
  std::pair<std::optional<int>, std::string> runClient(const std::string& program,
                                                       std::vector<std::string> args) {
    args.insert(args.begin(), program);
    Child client(args, main_.dir() / ("client" + std::to_string(++runs_) + ".out"));
    std::optional<int> status = client.wait(20);
    return {status, client.output()};
  }

  Flavour main_{fs::path(E2E_DIR) / "main", fs::path(E2E_RUN) / "main"};
  int runs_ = 0;
};

TEST_F(DaemonTest, StartedByAnotherUserRefusesAndTouchesNothing) {
  main_.reset(true, true);
  Child daemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                E2E_DAEMON},
               main_.dir() / "nonroot.log");
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_EQ(daemon.output(), "<3>OrvalePowerHelper must run as root, started by systemd's socket unit or "
            "orvale-power-helper-socket\n");
  EXPECT_THAT(main_.calls(), IsEmpty());
  EXPECT_TRUE(main_.markerExists());
  EXPECT_FALSE(fs::exists(main_.run()));
}

TEST_F(DaemonTest, UnsignedBuildRecoversThenRefusesToListen) {
  Flavour unsignedFlavour(fs::path(E2E_DIR) / "unsigned", fs::path(E2E_RUN) / "unsigned");
  unsignedFlavour.reset(true, true);
  Child daemon({E2E_DAEMON_UNSIGNED}, unsignedFlavour.dir() / "daemon.log");
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_EQ(daemon.output(), std::string(kRecovered) +
                                 "<3>No team ID in the helper's signature; not accepting "
                                 "connections\n");
  EXPECT_THAT(unsignedFlavour.calls(), ElementsAre("-g", "-a disablesleep 0", "-g"));
  EXPECT_FALSE(unsignedFlavour.sleepDisabled());
  EXPECT_FALSE(unsignedFlavour.markerExists());
  EXPECT_FALSE(fs::exists(unsignedFlavour.run()));
}

TEST_F(DaemonTest, SocketIsOpenToUsersInARootOnlyDirectory) {
  auto daemon = startDaemon();
  struct stat status {};
  ASSERT_EQ(::lstat(main_.run().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(main_.socketPath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}

TEST_F(DaemonTest, HoldHeartbeatStatusAndReleaseOverTheSocket) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  std::optional<std::string> refusal = "unset";
  ASSERT_TRUE(client->hold("Lecture recording", 30, 3600, refusal, error)) << error;
  EXPECT_EQ(refusal, std::nullopt);
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists());

  bool holding = false;
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
  PowerHelperStatus held = status(*client);
  EXPECT_EQ(fiveKeys(held), (PowerHelperStatus{1, true, true, false, std::nullopt}));
  // Who holds, why and until when.
  EXPECT_EQ(held.reason, "Lecture recording");
  EXPECT_EQ(held.heldBy, (HolderIdentity{0, ::getpid()}));
  EXPECT_EQ(held.batteryFloor, 30);
  EXPECT_EQ(held.clients, 1);
  ASSERT_TRUE(held.since && held.until);
  EXPECT_EQ(*held.until - *held.since, 3600);
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Holding: lid sleep off (Lecture recording), asked "
                                          "by uid 0, pid " + std::to_string(::getpid()) + "\n"));

  ASSERT_TRUE(client->release(error)) << error;
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_FALSE(holding);
  PowerHelperStatus released = status(*client);
  EXPECT_EQ(fiveKeys(released), (PowerHelperStatus{1, false, false, false, std::nullopt}));
  EXPECT_EQ(released.heldBy, std::nullopt);
  EXPECT_EQ(released.reason, std::nullopt);
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Released: lid sleep back on (asked), asked by uid "
                                          "0, pid " + std::to_string(::getpid()) + "\n"));
  EXPECT_THAT(main_.calls(), ::testing::Contains("-a disablesleep 1"));
  EXPECT_EQ(main_.inheritedSockets(), "");  // no socket reached the tool
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonTest, LastClientGoneEndsTheHold) {
  auto daemon = startDaemon();
  auto holder = holdingClient("Download");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(main_.sleepDisabled());
  holder.reset();

  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
  auto observer = connect();
  ASSERT_TRUE(observer);
  EXPECT_EQ(fiveKeys(status(*observer)), (PowerHelperStatus{1, false, false, false, "clientGone"}));
}

// A hold belongs to the connections it was granted to: a second holder
// keeps it after the first goes.
TEST_F(DaemonTest, ASecondHolderKeepsTheHold) {
  auto daemon = startDaemon();
  auto holder = connect();
  auto other = connect();
  ASSERT_TRUE(holder && other);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Render", 20, 600, refusal, error)) << error;
  ASSERT_TRUE(other->hold("Render too", 20, 600, refusal, error)) << error;
  ASSERT_EQ(refusal, std::nullopt);
  holder.reset();

  // A round trip on a connection made after the close orders this test
  // after the daemon has seen the holder go.
  auto late = connect();
  ASSERT_TRUE(late);
  status(*late);
  bool holding = false;
  ASSERT_TRUE(other->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_THAT(main_.calls(), ::testing::Not(::testing::Contains("-a disablesleep 0")));
}

// A connection that only reads status holds nothing up: the hold ends when
// its holder goes, while the reader stays connected.
TEST_F(DaemonTest, AReaderHoldsNothingUp) {
  auto daemon = startDaemon();
  auto holder = connect();
  auto reader = connect();
  ASSERT_TRUE(holder && reader);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Render", 20, 600, refusal, error)) << error;
  status(*reader);
  holder.reset();
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
  EXPECT_EQ(fiveKeys(status(*reader)), (PowerHelperStatus{1, false, false, false, "clientGone"}));
}

TEST_F(DaemonTest, KilledDuringAHoldThenRecoveredByTheNextStart) {
  auto daemon = startDaemon();
  {
    auto client = holdingClient("Backup");
    ASSERT_TRUE(client);
    daemon->kill(SIGKILL);
  }
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists());

  auto fresh = startDaemon();
  EXPECT_EQ(fresh->output(), std::string(kRecovered) + kReady);
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
}

// The children of `pid`, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::istringstream list(
      readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

TEST_F(DaemonTest, StoppedOrKilledUnderTheSocketServerKeepTellsWhich) {
  // The socket server starts a new daemon at the next connection; keep's
  // connection drops without an answer. A stop removed the marker before
  // the daemon exited, a crash left it: keep says which, then what is true
  // once the new daemon recovered. With a command, the command goes on and
  // its status is keep's.
  const struct {
    int signal;
    std::vector<std::string> args;
    const char* heldWhen;  // printed once the hold was granted
    int status;
    const char* told;
  } cases[] = {
      {SIGKILL, {"keep", "Crash", "20", "600"}, "holding", 1,
       "orvale-power: the power helper stopped unexpectedly; lid sleep is back on\n"},
      {SIGKILL, {"keep", "--reason", "Crash", "--", "sh", "-c", "echo running; sleep 3"}, "running", 0,
       "orvale-power: the power helper stopped unexpectedly; lid sleep is back on; sh goes on "
       "without the hold\n"},
      {SIGTERM, {"keep", "Stop", "20", "600"}, "holding", 1,
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on\n"},
      {SIGTERM, {"keep", "--reason", "Stop", "--", "sh", "-c", "echo running; sleep 3"}, "running", 0,
       "orvale-power: the hold has ended: the power helper was stopped; lid sleep is back on; sh "
       "goes on without the hold\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " " + c.args.back());
    Child server({E2E_SERVER, E2E_DAEMON, main_.socketPath()}, main_.dir() / "server.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(main_.socketPath()); }));
    std::vector<std::string> argv{E2E_CLIENT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child keep(argv, main_.dir() / ("keep-" + std::to_string(c.status) + ".out"));
    ASSERT_TRUE(keep.waitFor(c.heldWhen)) << keep.output();
    ASSERT_TRUE(main_.sleepDisabled());
    std::vector<pid_t> daemons = childrenOf(server.pid());
    ASSERT_EQ(daemons.size(), 1u);
    ::kill(daemons[0], c.signal);

    EXPECT_EQ(keep.wait(), c.status);
    EXPECT_THAT(keep.output(), HasSubstr(c.told));
    EXPECT_FALSE(main_.sleepDisabled());
    EXPECT_FALSE(main_.markerExists());
    server.kill(SIGTERM);
  }
}

TEST_F(DaemonTest, RefusedClientsGetNothingAndTheToolNeverRuns) {
  auto daemon = startDaemon();
  fs::path copies = main_.dir() / "copies";
  fs::create_directories(copies);
  ::chmod(copies.c_str(), 0755);
  fs::copy_file(E2E_CLIENT, copies / "user-owned");
  ASSERT_EQ(::chown((copies / "user-owned").c_str(), 65534, 65534), 0);
  ::chmod((copies / "user-owned").c_str(), 0755);
  fs::copy_file(E2E_CLIENT, copies / "group-writable");
  ::chmod((copies / "group-writable").c_str(), 0775);

  const std::string refused[] = {
      E2E_CLIENT_UNSIGNED,
      E2E_CLIENT_OTHER_TEAM,
      E2E_CLIENT_OTHER_ID,
      (copies / "user-owned").string(),
      (copies / "group-writable").string(),
  };
  for (const std::string& program : refused) {
    auto [status, output] = runClient(program, {"hold", "Refused", "20", "600"});
    EXPECT_EQ(status, 1) << program;
    EXPECT_THAT(output, HasSubstr("closed the connection")) << program;
  }
  EXPECT_THAT(main_.calls(), ElementsAre("-g"));  // recovery's only
  EXPECT_FALSE(main_.sleepDisabled());
  std::vector<std::string> log = lines(daemon->output());
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](auto& l) { return l.rfind("<3>Refused a client (pid ", 0) == 0; }),
            5);

  // The genuine client, for contrast, is served; its hold ends when it
  // leaves, as the last client gone.
  Child genuine({E2E_CLIENT, "keep", "Genuine", "20", "600"}, main_.dir() / "genuine.out");
  ASSERT_TRUE(genuine.waitFor("holding")) << genuine.output();
  EXPECT_THAT(main_.calls(), ::testing::Contains("-a disablesleep 1"));
  genuine.kill(SIGINT);
  EXPECT_EQ(genuine.wait(), 0);
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled(); }));
}

// Writes `bytes` on a fresh connection; true when the daemon then closes it.
bool closedAfter(const std::string& socketPath, const std::vector<std::uint8_t>& bytes,
                 bool halfClose) {
  std::string error;
  auto raw = PowerHelperClient::connect(socketPath, error);
  if (!raw) return false;
  ::send(raw->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (halfClose) ::shutdown(raw->fd(), SHUT_WR);
  timeval timeout{10, 0};
  ::setsockopt(raw->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  ssize_t n = ::recv(raw->fd(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(DaemonTest, BadFramesEndOnlyTheirOwnConnection) {
  auto daemon = startDaemon();
  auto holder = holdingClient("Steady");
  ASSERT_TRUE(holder);
  std::string error;

  std::vector<std::uint8_t> truncated =
      wire::encodeFrame({wire::Message::call, 1, "statusWithReply:", {wire::Block{}}});
  truncated.resize(truncated.size() - 3);
  std::vector<std::uint8_t> oversized = {0, 0, 0x40, 0};
  oversized.resize(4 + 16384, 'x');
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool halfClose;
  } cases[] = {
      {"garbage", {'h', 'e', 'l', 'l', 'o', '\n'}, false},
      {"truncated", truncated, true},
      {"oversized", oversized, false},
      {"wrongly typed",
       wire::encodeFrame({wire::Message::call, 1, "holdWithReason:batteryFloor:maxSeconds:reply:",
                          {std::string("x"), std::string("20"), 600.0, wire::Block{}}}),
       false},
      {"unknown selector",
       wire::encodeFrame({wire::Message::call, 1, "terminate:", {wire::Block{}}}), false},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(closedAfter(main_.socketPath(), c.bytes, c.halfClose)) << c.name;
  }
  EXPECT_TRUE(daemon->running());
  bool holding = false;
  ASSERT_TRUE(holder->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
  EXPECT_TRUE(main_.sleepDisabled());
  // A line per reason: the garbage and the oversized frame share theirs,
  // and a line repeated word for word is counted, not written again.
  const std::string closed = "<3>Closed a client connection (pid " + std::to_string(::getpid()) + "): ";
  std::vector<std::string> log = lines(daemon->output());
  log.erase(std::remove_if(log.begin(), log.end(),
                           [&](auto& l) { return l.rfind(closed, 0) != 0; }),
            log.end());
  EXPECT_THAT(log, ElementsAre(closed + "frame length out of bounds", closed + "truncated frame",
                               closed + "rejected message: argument of the wrong type",
                               closed + "rejected message: unknown selector"));
}

TEST_F(DaemonTest, KeepHoldsUntilInterruptedThenDisconnects) {
  auto daemon = startDaemon();
  Child keep({E2E_CLIENT, "keep", "Presentation", "40", "7200"}, main_.dir() / "keep.out");
  ASSERT_TRUE(keep.waitFor("holding")) << keep.output();
  EXPECT_TRUE(main_.sleepDisabled());
  keep.kill(SIGINT);
  EXPECT_EQ(keep.wait(), 0);
  EXPECT_EQ(keep.output(),
            "holding: lid sleep is off until this command ends (Ctrl-C)\n"
            "stopped: the hold ends unless another client keeps it\n");
  // The last client gone ends the hold.
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
}

// Leaving is disconnecting, not releasing: a hold that another client
// shares goes on.
TEST_F(DaemonTest, KeepLeavesASharedHoldToTheOtherClient) {
  auto daemon = startDaemon();
  auto holder = holdingClient("Backup");
  ASSERT_TRUE(holder);
  std::string error;
  Child keep({E2E_CLIENT, "keep", "Film", "20", "3600"}, main_.dir() / "shared.out");
  ASSERT_TRUE(keep.waitFor("holding")) << keep.output();
  keep.kill(SIGTERM);
  EXPECT_EQ(keep.wait(), 0);
  bool holding = false;
  ASSERT_TRUE(holder->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
  EXPECT_TRUE(main_.sleepDisabled());
}

// A hold the daemon ends while keep runs: keep says why and exits 4.
TEST_F(DaemonTest, KeepSaysWhyTheDaemonEndedTheHold) {
  auto daemon = startDaemon();
  Child keep({E2E_CLIENT, "keep", "Film", "20", "3600"}, main_.dir() / "ended.out");
  ASSERT_TRUE(keep.waitFor("holding")) << keep.output();
  auto [status, output] = runClient(E2E_CLIENT, {"release"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(keep.wait(10), 4);
  EXPECT_THAT(keep.output(), HasSubstr("orvale-power: the hold has ended: a client released it\n"));
}

// keep -- COMMAND: the hold lasts exactly while the command runs, and keep
// exits with the command's status.
TEST_F(DaemonTest, KeepRunsACommandUnderTheHold) {
  auto daemon = startDaemon();
  const std::string seen = (main_.dir() / "seen").string();
  Child keep({E2E_CLIENT, "keep", "--reason", "Build", "--", "/bin/sh", "-c",
              "cat '" + (main_.dir() / "pmset.state").string() + "' > '" + seen + "'; exit 7"},
             main_.dir() / "command.out");
  EXPECT_EQ(keep.wait(20), 7) << keep.output();
  EXPECT_EQ(readFile(seen), "1\n") << "lid sleep was off while the command ran";
  EXPECT_EQ(keep.output(), "") << "the command's output is its own";
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
  // keep leaves by disconnecting, never by a release for everyone: its
  // hold ends because its last client went.
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Holding: lid sleep off (Build), asked by uid 0, pid " +
                                          std::to_string(keep.pid()) + "\n"));
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Released: lid sleep back on (clientGone)\n"));
  EXPECT_THAT(daemon->output(), ::testing::Not(HasSubstr("(asked)")));

  // A command that cannot start: the shell's 127, and no hold left.
  auto [status, output] = runClient(E2E_CLIENT, {"keep", "--", "/nonexistent/command"});
  EXPECT_EQ(status, 127) << output;
  EXPECT_THAT(output, HasSubstr("orvale-power: /nonexistent/command: No such file or directory"));
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled(); }));
}

// The hold ends while the command runs: keep says so on stderr, the command
// goes on, and keep still exits with its status.
TEST_F(DaemonTest, KeepLetsTheCommandGoOnWhenTheHoldEnds) {
  auto daemon = startDaemon();
  const std::string stop = (main_.dir() / "stop").string();
  Child keep({E2E_CLIENT, "keep", "--reason", "Render", "--", "/bin/sh", "-c",
              "while [ ! -e '" + stop + "' ]; do sleep 0.02; done; echo done; exit 3"},
             main_.dir() / "ends.out");
  ASSERT_TRUE(eventually([&] { return main_.sleepDisabled(); }));
  auto [status, output] = runClient(E2E_CLIENT, {"release"});
  EXPECT_EQ(status, 0) << output;
  ASSERT_TRUE(keep.waitFor("orvale-power: the hold has ended: a client released it; /bin/sh "
                           "goes on without it\n"))
      << keep.output();
  EXPECT_TRUE(keep.running());
  std::ofstream(stop).flush();
  EXPECT_EQ(keep.wait(20), 3);
  EXPECT_THAT(keep.output(), HasSubstr("done\n"));
}

// Signals sent to keep go to the command, which decides what they mean; a
// command they kill takes keep with it.
TEST_F(DaemonTest, KeepPassesSignalsToTheCommand) {
  auto daemon = startDaemon();
  const std::string ready = (main_.dir() / "ready").string();
  struct {
    int signal;
    std::string script;
    int status;
  } cases[] = {
      {SIGTERM, "trap 'exit 42' TERM", 42},
      {SIGHUP, "trap 'exit 43' HUP", 43},
      {SIGUSR1, "true", -SIGUSR1},  // not caught: it kills the command, then keep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::remove(ready);
    Child keep({E2E_CLIENT, "keep", "--reason", "Signals", "--", "/bin/sh", "-c",
                c.script + "; touch '" + ready + "'; while :; do sleep 0.02; done"},
               main_.dir() / "signals.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    ::kill(keep.pid(), c.signal);
    EXPECT_EQ(keep.wait(20), c.status) << keep.output();
    EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled(); }));
  }
}

TEST_F(DaemonTest, CommandLineClientCommands) {
  auto daemon = startDaemon();
  auto holder = connect();  // keeps the CLI's holds alive between its runs
  ASSERT_TRUE(holder);
  const std::string holderPid = std::to_string(::getpid());
  struct {
    std::vector<std::string> args;
    int status;
    std::string output;
    bool prefix = false;  // the output goes on with times of day
  } steps[] = {
      {{"heartbeat"}, 0, "not holding\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false,"clients":2})" "\n"},
      {{"hold"}, 0, ""},  // by the connection above
      {{"heartbeat"}, 0, "holding\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false,"reason":"Film","since":)", true},
      {{"status"}, 0,
       "Holding:    yes\nWhy:        Film\nHeld by:    uid 0, pid " + holderPid + "\nSince:      ", true},
      {{"release"}, 0, "released\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false,"clients":2})" "\n"},
      {{"keep", "Film", "25"}, 2,
       "orvale-power: keep takes REASON FLOOR MAX-SECONDS, e.g. keep \"watching a film\" 20 3600, "
       "or [--reason TEXT] [--floor N] [--max SECONDS] -- COMMAND [ARG...]\n"
       "Try 'orvale-power --help'.\n"},
      {{"keep", "Film", "25", "0"}, 2,
       "orvale-power: MAX-SECONDS must be a number of seconds from 60 to 43200 (12 hours), not '0'\n"
       "Try 'orvale-power --help'.\n"},
      {{"keep", "caf\xe9", "25", "600"}, 2,
       "orvale-power: REASON is not valid UTF-8 text\nTry 'orvale-power --help'.\n"},
      {{"pause"}, 2, "orvale-power: unknown command 'pause'\nTry 'orvale-power --help'.\n"},
  };
  for (auto& step : steps) {
    if (step.args == std::vector<std::string>{"hold"}) {
      std::string error;
      std::optional<std::string> refusal;
      ASSERT_TRUE(holder->hold("Film", 25, 5400, refusal, error)) << error;
      continue;
    }
    auto [status, output] = runClient(E2E_CLIENT, step.args);
    EXPECT_EQ(status, step.status) << step.args[0] << ": " << output;
    if (step.prefix) {
      EXPECT_EQ(output.rfind(step.output, 0), 0u) << step.args[0] << ": " << output;
    } else {
      EXPECT_EQ(output, step.output) << step.args[0];
    }
  }
  // Help goes to stdout with status 0, from anywhere.
  for (const char* help : {"--help", "help"}) {
    auto [status, output] = runClient(E2E_CLIENT, {help});
    EXPECT_EQ(status, 0) << help;
    EXPECT_EQ(output.rfind("usage: orvale-power COMMAND [ARGUMENTS]\n", 0), 0u) << output;
  }
}

TEST_F(DaemonTest, ClientExplainsAnAbsentDaemon) {
  auto [status, output] = runClient(E2E_CLIENT, {"status"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, HasSubstr("OrvalePowerHelper is not reachable at " + main_.socketPath()));
  EXPECT_THAT(output, HasSubstr("start it with 'systemctl enable --now orvale-power-helper.socket'"));
  auto [usageStatus, usage] = runClient(E2E_CLIENT, {"hold", "x", "twenty", "60"});
  EXPECT_EQ(usageStatus, 2);
  EXPECT_THAT(usage, HasSubstr("FLOOR must be a whole percentage from 5 to 90, not 'twenty'"));
}

TEST_F(DaemonTest, UsesTheSocketSystemdPasses) {
  // A listening socket at another path, passed as descriptor 3 with
  // LISTEN_PID set to the daemon's pid by a shell that then execs it.
  ASSERT_TRUE(fs::create_directory(main_.run()));
  std::string path = (main_.run() / "activated.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  Child daemon({"/bin/sh", "-c", std::string("LISTEN_PID=$$ LISTEN_FDS=1 exec ") + E2E_DAEMON},
               main_.dir() / "activated.log", {}, listening);
  ::close(listening);
  ASSERT_TRUE(daemon.waitFor(kReady)) << daemon.output();
  EXPECT_FALSE(fs::exists(main_.socketPath()));

  std::string error;
  auto client = PowerHelperClient::connect(path, error);
  ASSERT_TRUE(client) << error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(client->hold("Activated", 20, 600, refusal, error)) << error;
  EXPECT_EQ(refusal, std::nullopt);
  EXPECT_EQ(main_.inheritedSockets(), "");  // descriptor 3 never reached the tool
}

TEST_F(DaemonTest, InheritedDescriptorsNeverReachTheTool) {
  // A socket at descriptor 3 without socket activation: the daemon binds its
  // own, and the power tool, run from recovery on, sees no socket.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Child daemon({E2E_DAEMON}, main_.dir() / "inherited.log", {}, pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(daemon.waitFor(kReady)) << daemon.output();
  auto client = holdingClient("Inherited");
  ASSERT_TRUE(client);
  EXPECT_THAT(main_.calls(), ::testing::Contains("-a disablesleep 1"));
  EXPECT_EQ(main_.inheritedSockets(), "");
}

TEST_F(DaemonTest, KilledAtEachStepOfHoldAndReleaseLeavesNothingBehind) {
  // The daemon is killed while the power tool it started is paused at one
  // step; the tool then finishes, and the next daemon leaves lid sleep on and
  // no marker.
  struct {
    const char* step;
    std::vector<std::string> command;
    bool holdFirst;
  } cases[] = {
      {"before -g", {"hold", "Kill", "20", "600"}, false},
      {"before -a disablesleep 1", {"hold", "Kill", "20", "600"}, false},
      {"after -a disablesleep 1", {"hold", "Kill", "20", "600"}, false},
      {"before -a disablesleep 0", {"release"}, true},
      {"after -a disablesleep 0", {"release"}, true},
  };
  for (auto& c : cases) {
    main_.reset(false, false);
    auto daemon = startDaemon();
    std::unique_ptr<PowerHelperClient> holder;
    if (c.holdFirst) {
      holder = connect();
      std::string error;
      std::optional<std::string> refusal;
      ASSERT_TRUE(holder && holder->hold("Held", 20, 600, refusal, error)) << error;
    }
    main_.pauseAt(c.step);
    std::vector<std::string> args = c.command;
    args.insert(args.begin(), E2E_CLIENT);
    Child client(args, main_.dir() / "client.out");
    ASSERT_TRUE(main_.paused()) << c.step;
    daemon->kill(SIGKILL);
    main_.unpause();

    auto next = startDaemon();
    EXPECT_FALSE(main_.sleepDisabled()) << c.step;
    EXPECT_FALSE(main_.markerExists()) << c.step;
    next->kill(SIGKILL);
  }
}

TEST_F(DaemonTest, AToolOfAKilledDaemonCannotUndoTheNextDaemonsRecovery) {
  // The tool that turns lid sleep off is held up; its daemon is killed and
  // the next one starts before the tool goes on. That tool must not leave
  // lid sleep off behind the next daemon's recovery.
  main_.reset(false, false);
  auto daemon = startDaemon();
  main_.pauseAt("before -a disablesleep 1");
  Child client({E2E_CLIENT, "hold", "Stray", "20", "600"}, main_.dir() / "client.out");
  ASSERT_TRUE(main_.paused());
  daemon->kill(SIGKILL);

  Child next({E2E_DAEMON}, main_.dir() / "next.log");
  EXPECT_FALSE(next.waitFor(kReady, 2)) << "recovered while the earlier tool still ran";
  main_.unpause();
  ASSERT_TRUE(next.waitFor(kReady)) << next.output();
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
  next.kill(SIGKILL);
}

TEST_F(DaemonTest, AFloodOfPipelinedStatusCallsCannotStarveTheHolder) {
  // Admitted connections pipeline status calls (each runs the power tool)
  // and never read a reply. The holder's heartbeats and release are answered
  // after at most one call of each flooding connection and the calls in
  // flight, counted in runs of the tool. The slowest heartbeat is printed.
  auto daemon = startDaemon();
  auto holder = holdingClient("Flooded");
  ASSERT_TRUE(holder);
  std::string error;

  constexpr int kFlooders = 40;
  constexpr size_t kInFlight = 16;
  std::vector<std::unique_ptr<PowerHelperClient>> flood;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 100; ++i) {
    auto frame = wire::encodeFrame(
        {wire::Message::call, std::uint32_t(i), "statusWithReply:", {wire::Block{}}});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(connect());
    ASSERT_TRUE(flood.back());
    ::send(flood.back()->fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ASSERT_TRUE(eventually([&] { return main_.calls().size() > 100; }));

  auto runsDuring = [&](auto call) {
    size_t before = main_.calls().size();
    call();
    return main_.calls().size() - before;
  };
  const size_t bound = kFlooders + 2 * kInFlight;
  double worst = 0;
  size_t mostRuns = 0;
  for (int i = 0; i < 5; ++i) {
    bool holding = false;
    auto sent = Clock::now();
    size_t runs = runsDuring([&] { ASSERT_TRUE(holder->heartbeat(holding, error)) << error; });
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - sent).count());
    EXPECT_TRUE(holding);
    EXPECT_LE(runs, bound);
    mostRuns = std::max(mostRuns, runs);
  }
  size_t runs = runsDuring([&] { ASSERT_TRUE(holder->release(error)) << error; });
  EXPECT_LE(runs, bound + 2);  // and the release's own two runs
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_LT(main_.calls().size(), size_t{kFlooders} * 100);  // the flood was still on
  std::printf("slowest heartbeat under the flood: %.1f ms, at most %zu runs of the tool\n",
              worst * 1000, mostRuns);
  RecordProperty("slowestHeartbeatMs", std::to_string(worst * 1000));
}

// In a child running as nobody: opens `count` connections to `socketPath`
// and sends a heartbeat on each; `together`, all are opened before any
// answer is read, otherwise each is answered or closed before the next is
// opened. Each is waited for, however long admission takes. Writes the two
// counts (answered, closed) to `report`, then keeps the connections until
// `release` is written to or closed.
enum class Pace { together, oneAfterAnother };

[[noreturn]] void heartbeatsAsNobody(const std::string& socketPath, int count, Pace pace,
                                     int report, int release) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  const std::vector<std::uint8_t> heartbeat =
      wire::encodeFrame({wire::Message::call, 1, "heartbeatWithReply:", {wire::Block{}}});
  if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
      ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
    ::_exit(2);
  }
  int outcomes[2] = {0, 0};  // answered, closed
  auto awaitAnswer = [&outcomes](int fd) {
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::uint8_t header[4];
    ssize_t n = ::recv(fd, header, sizeof header, MSG_WAITALL);
    if (n == ssize_t(sizeof header)) {
      std::uint8_t body[64];
      std::optional<std::uint32_t> length = wire::frameLength(header);
      if (length && *length <= sizeof body && ::recv(fd, body, *length, MSG_WAITALL) == *length) {
        ++outcomes[0];
      }
    } else if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      ++outcomes[1];
    }
  };
  std::vector<int> fds(static_cast<size_t>(count));
  for (int& fd : fds) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::send(fd, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL);
    if (pace == Pace::oneAfterAnother) awaitAnswer(fd);
  }
  if (pace == Pace::together) {
    for (int fd : fds) awaitAnswer(fd);
  }
  (void)!::write(report, outcomes, sizeof outcomes);
  char byte;
  (void)!::read(release, &byte, 1);
  ::_exit(0);
}

// A process of nobody's with its connections (heartbeatsAsNobody), kept
// until end() or until the object goes.
class NobodysConnections {
 public:
  NobodysConnections(const std::string& socketPath, int count, Pace pace) {
    if (::pipe(report_) != 0 || ::pipe(release_) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) heartbeatsAsNobody(socketPath, count, pace, report_[1], release_[0]);
  }
  ~NobodysConnections() {
    end();
    for (int fd : {report_[0], report_[1], release_[0], release_[1]}) ::close(fd);
  }
  NobodysConnections(const NobodysConnections&) = delete;
  NobodysConnections& operator=(const NobodysConnections&) = delete;

  // How many connections were answered and how many closed; {-1, -1} when
  // the process ended without saying.
  std::pair<int, int> outcomes() {
    int counts[2] = {-1, -1};
    if (::read(report_[0], counts, sizeof counts) != ssize_t(sizeof counts)) return {-1, -1};
    return {counts[0], counts[1]};
  }

  // Closes the connections: the process ends.
  void end() {
    if (child_ <= 0) return;
    (void)!::write(release_[1], "x", 1);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_F(DaemonTest, OneUsersIdleConnectionsDoNotLockOthersOut) {
  auto daemon = startDaemon();
  std::string limits = readFile("/proc/" + std::to_string(daemon->pid()) + "/limits");
  std::smatch files;
  ASSERT_TRUE(std::regex_search(limits, files, std::regex(R"(Max open files +(\d+) +(\d+))")));
  EXPECT_EQ(files[1], files[2]);  // soft limit raised to the hard one

  // A process of another user opens more connections than it may hold and
  // sends a heartbeat on each; it reports how many were answered and how
  // many closed (each waited for, however long admission takes), and keeps
  // them until told to go.
  NobodysConnections nobody(main_.socketPath(), 80, Pace::together);
  auto [answered, closed] = nobody.outcomes();
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(closed, 16);

  auto genuine = connect();  // another user, and still served
  ASSERT_TRUE(genuine);
  std::string error;
  bool holding = true;
  EXPECT_TRUE(genuine->heartbeat(holding, error)) << error;
}

// Out of descriptors (its limit lowered while another user opens
// connection after connection), the daemon serves root's status from the
// descriptors it held back, turns the other user away, and says so once.
TEST_F(DaemonTest, RootsStatusIsServedWhenTheDaemonRunsOutOfDescriptors) {
  auto daemon = startDaemon();
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd")) {
    open.insert(std::stoi(entry.path().filename()));
  }
  int lowestFree = 0;
  while (open.count(lowestFree) != 0) ++lowestFree;
  // Room for a few connections more: a descriptor is given the lowest free
  // number, and none at or above the limit.
  const rlimit few{rlim_t(lowestFree + 24), rlim_t(lowestFree + 24)};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  NobodysConnections nobody(main_.socketPath(), 40, Pace::oneAfterAnother);
  auto [answered, closed] = nobody.outcomes();
  // Served until the descriptors ran out (a connection holds three: its
  // socket and two of its process's pidfd), then turned away.
  EXPECT_GE(answered, 5);
  EXPECT_GT(closed, 0);
  EXPECT_EQ(answered + closed, 40);

  auto [status, output] = runClient(E2E_CLIENT, {"status"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("Holding:    no")) << output;
  const std::string outOfDescriptors =
      "<3>Out of descriptors: serving only root's connections until some are free";
  std::vector<std::string> log = lines(daemon->output());
  EXPECT_EQ(std::count(log.begin(), log.end(), outOfDescriptors), 1) << daemon->output();
  // The status ran the power tool: the reserve was root's.
  EXPECT_THAT(daemon->output(), ::testing::Not(HasSubstr("pmset couldn't run")));

  // Once the other user's connections are gone, that user is served again.
  nobody.end();
  NobodysConnections again(main_.socketPath(), 1, Pace::together);
  EXPECT_EQ(again.outcomes(), std::make_pair(1, 0));
  again.end();
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Descriptors are free again: serving every user\n"));
}

// A power tool that cannot start fails every status call the same way: the
// log says so once, then gives the count of the repeats when its window
// ends, without another line to carry it, or when the daemon stops first.
TEST_F(DaemonTest, AToolThatCannotStartIsLoggedOnceThenCounted) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped within the window" : "the window ends");
    main_.reset(false, false);
    auto daemon = startDaemon();
    fs::remove(main_.dir() / "pmset");
    auto client = connect();
    ASSERT_TRUE(client);
    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
      std::vector<std::uint8_t> json;
      std::string error;
      ASSERT_TRUE(client->status(json, error)) << error;
    }
    const std::string failure = "<3>pmset couldn't run: " + (main_.dir() / "pmset").string() +
                                ": No such file or directory";
    std::vector<std::string> log = lines(daemon->output());
    EXPECT_EQ(std::count(log.begin(), log.end(), failure), 1) << daemon->output();
    if (stopped) {
      ::kill(daemon->pid(), SIGTERM);
      EXPECT_EQ(daemon->wait(), 0);
    }
    ASSERT_TRUE(daemon->waitFor(failure + " (", 15)) << daemon->output();
    log = lines(daemon->output());
    int failed = 0;
    for (const std::string& line : log) {
      if (line == failure) ++failed;
      if (line.rfind(failure + " (", 0) == 0) failed += std::atoi(line.c_str() + failure.size() + 2);
    }
    EXPECT_EQ(failed, kCalls) << daemon->output();
    EXPECT_LT(log.size(), 10u) << daemon->output();
  }
}

TEST_F(DaemonTest, TerminationSignalsReleaseTheHoldThenExit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    main_.reset(false, false);
    auto daemon = startDaemon();
    auto client = holdingClient("Signalled");
    ASSERT_TRUE(client);
    ASSERT_TRUE(main_.sleepDisabled());

    ::kill(daemon->pid(), signal);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_FALSE(main_.sleepDisabled());
    EXPECT_FALSE(main_.markerExists());
    EXPECT_THAT(daemon->output(), HasSubstr("<6>Released: lid sleep back on (terminated)\n"));
  }
}

TEST_F(DaemonTest, ReleaseThatDoesNotTakeKeepsTheMarkerUntilARetryWorks) {
  auto daemon = startDaemon();
  auto client = holdingClient("Stuck");
  ASSERT_TRUE(client);
  std::string error;
  std::ofstream(main_.dir() / "pmset.stuck").flush();

  ASSERT_TRUE(client->release(error)) << error;
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists()) << "kept for the retries and the next start-up";
  EXPECT_THAT(daemon->output(),
              HasSubstr("<3>pmset didn't turn lid sleep back on; keeping the marker\n"
                        "<3>Released: lid sleep still off (asked), asked by uid 0, pid " +
                        std::to_string(::getpid()) + "\n"));

  // The next release tries again.
  fs::remove(main_.dir() / "pmset.stuck");
  ASSERT_TRUE(client->release(error)) << error;
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Lid sleep is back on\n"));
}

TEST_F(DaemonTest, SecondDaemonTouchesNothingAndExits) {
  auto first = startDaemon();
  auto client = holdingClient("First");
  ASSERT_TRUE(client);
  std::string error;
  const auto callsBefore = main_.calls();

  Child second({E2E_DAEMON}, main_.dir() / "second.log");
  EXPECT_EQ(second.wait(), 3);
  EXPECT_EQ(second.output(), "<3>Another OrvalePowerHelper is running; exiting\n");
  EXPECT_EQ(main_.calls(), callsBefore) << "no recovery under the first one's hold";
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists());
  bool holding = false;
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
}

// Started by systemd for its socket while another daemon runs: the second
// one refuses, but first turns away the client that woke it, which would
// otherwise wait, and make systemd start the service again and again.
TEST_F(DaemonTest, ARefusedStartTurnsAwayTheClientsWaitingOnItsSocket) {
  auto first = startDaemon();  // its socket's directory is made by now
  std::string path = (main_.run() / "activated.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The listening socket stays open here, as systemd keeps it.
  Child second({"/bin/sh", "-c", std::string("LISTEN_PID=$$ LISTEN_FDS=1 exec ") + E2E_DAEMON},
               main_.dir() / "second.log", {}, listening);
  timeval timeout{20, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  EXPECT_EQ(::recv(waiting, &byte, 1, 0), 0) << "closed, not left waiting";
  EXPECT_EQ(second.wait(), 3);
  EXPECT_EQ(second.output(), "<3>Another OrvalePowerHelper is running; exiting\n");
  ::close(waiting);
  ::close(listening);
}

TEST_F(DaemonTest, MarkerThatCannotBeWrittenRefusesTheHold) {
  // A directory at the marker's name: the marker cannot be created.
  fs::create_directories(main_.markerPath());
  auto daemon = startDaemon();
  auto [status, output] = runClient(E2E_CLIENT, {"hold", "NoMarker", "20", "600"});
  EXPECT_EQ(status, 3) << output;  // the client's status for a refused hold
  // The daemon's text, translated for people on Linux.
  EXPECT_THAT(output, HasSubstr("orvale-power: no hold: lid sleep could not be turned off\n"));
  EXPECT_THAT(main_.calls(), ::testing::Not(::testing::Contains("-a disablesleep 1")));
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_THAT(daemon->output(),
              HasSubstr("<3>Couldn't write the marker; not turning lid sleep off\n"));
}

TEST_F(DaemonTest, NoSocketExitsWithoutReady) {
  // A file where the socket's directory belongs.
  std::ofstream(main_.run()) << "not a directory";
  Child daemon({E2E_DAEMON}, main_.dir() / "nosocket.log");
  EXPECT_EQ(daemon.wait(), 3);
  EXPECT_THAT(daemon.output(), HasSubstr("<3>Couldn't open the service socket"));
  EXPECT_THAT(daemon.output(), ::testing::Not(HasSubstr("ready")));
}

TEST(DaemonIdleTest, ExitsAfterSixtySecondsWithoutClients) {
  Flavour idle(fs::path(E2E_DIR) / "idle", fs::path(E2E_RUN) / "idle");
  idle.reset(false, false);
  Child daemon({E2E_DAEMON_IDLE}, idle.dir() / "daemon.log");
  ASSERT_TRUE(daemon.waitFor(kReady)) << daemon.output();
  auto ready = Clock::now();
  EXPECT_EQ(daemon.wait(90), 0);
  double seconds = std::chrono::duration<double>(Clock::now() - ready).count();
  EXPECT_GE(seconds, 59.5);
  EXPECT_EQ(daemon.output(), std::string(kReady) + "<6>Idle, exiting\n");
}

}  // namespace
}  // namespace orvale

namespace orvale {
namespace {

// Who may hold and release, end to end: the daemon asks the authority on
// its (private) system bus about every client that is not root. Clients of
// another user run as nobody.
class DaemonPolkitTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::remove_all(busDir_);
    ASSERT_TRUE(privateDirectory(busDir_));
    ASSERT_TRUE(bus_.start(DBUS_DAEMON, busDir_.string()));
  }
  void TearDown() override {
    authority_.stop();
    bus_.stop();
    fs::remove_all(busDir_);
  }
  bool startAuthority(const std::string& mode) {
    return authority_.start({TEST_AUTHORITY, bus_.address(), mode, calls_.string()}, "ready");
  }
  // orvale-power as nobody.
  std::pair<std::optional<int>, std::string> runAsNobody(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", E2E_CLIENT});
    Child client(args, main_.dir() / ("nobody" + std::to_string(++runs_) + ".out"));
    std::optional<int> status = client.wait(20);
    return {status, client.output()};
  }

  // The flavour's system bus: E2E_SYSTEM_BUS names <busDir_>/bus.
  fs::path busDir_ = fs::path(E2E_RUN) / "main-bus";
  fs::path calls_ = main_.dir() / "polkit.calls";
  test::PrivateBus bus_;
  test::RunningProcess authority_;
};

TEST_F(DaemonPolkitTest, ARefusedUserCanNeitherHoldNorRelease) {
  ASSERT_TRUE(startAuthority("deny"));
  auto daemon = startDaemon();
  auto [holdStatus, holdOutput] = runAsNobody({"keep", "--reason", "Sneaky", "--", "/bin/true"});
  EXPECT_EQ(holdStatus, 3) << holdOutput;
  EXPECT_THAT(holdOutput, HasSubstr("orvale-power: no hold: not authorized to keep this machine awake\n"
                                "polkit did not allow this user the action "
                                "com.orvale.Orvale.PowerHelper.hold.\n"));
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
  // The subject is the client process: its pid, start time and uid.
  std::string asked = readFile(calls_);
  EXPECT_THAT(asked, ::testing::MatchesRegex("com\\.orvale\\.Orvale\\.PowerHelper\\.hold unix-process "
                                             "pid=[0-9]+u start-time=[1-9][0-9]*t uid=65534i "
                                             "flags=0\n"));
  EXPECT_THAT(daemon->output(), ::testing::ContainsRegex(
                                    "<3>Refused a hold \\(uid 65534, pid [0-9]+\\): not authorized\n"));

  // Root holds without asking; nobody's release changes nothing.
  auto holder = connect();
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Root's", 20, 600, refusal, error)) << error;
  ASSERT_EQ(refusal, std::nullopt);
  auto [releaseStatus, releaseOutput] = runAsNobody({"release"});
  EXPECT_EQ(releaseStatus, 1) << releaseOutput;
  EXPECT_THAT(releaseOutput, HasSubstr("the hold goes on: this user may not end it (polkit action "
                                "com.orvale.Orvale.PowerHelper.hold"));
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(status(*holder).holding);
  EXPECT_THAT(daemon->output(),
              ::testing::ContainsRegex("<3>Refused a release \\(uid 65534, pid [0-9]+\\): not "
                                       "authorized; nothing changed\n"));
  // Only the two questions about nobody reached the authority.
  EXPECT_EQ(lines(readFile(calls_)).size(), 2u);
}

TEST_F(DaemonPolkitTest, AnAllowedUserHoldsWhileACommandRuns) {
  ASSERT_TRUE(startAuthority("allow"));
  auto daemon = startDaemon();
  const std::string seen = (main_.dir() / "seen").string();
  std::ofstream(seen).flush();
  ::chmod(seen.c_str(), 0666);
  auto [keepStatus, keepOutput] = runAsNobody(
      {"keep", "--reason", "Allowed", "--", "/bin/sh", "-c",
       "cat '" + (main_.dir() / "pmset.state").string() + "' > '" + seen + "'"});
  EXPECT_EQ(keepStatus, 0) << keepOutput;
  EXPECT_EQ(readFile(seen), "1\n");
  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
  EXPECT_THAT(daemon->output(), HasSubstr("<6>Released: lid sleep back on (clientGone)\n"));
}

TEST_F(DaemonPolkitTest, WithoutAnAuthorityOnlyRootHolds) {
  auto daemon = startDaemon();
  auto [status, output] = runAsNobody({"keep", "--reason", "Nobody", "--", "/bin/true"});
  EXPECT_EQ(status, 3) << output;
  EXPECT_THAT(daemon->output(), HasSubstr("<3>No polkit authority on the system bus: only root "
                                          "may hold and release\n"));
  auto [rootStatus, rootOutput] = runClient(E2E_CLIENT, {"keep", "--", "/bin/true"});
  EXPECT_EQ(rootStatus, 0) << rootOutput;
}

// One user (nobody) floods the daemon while a user polkit allows holds and
// reads status: what one user sends, or how slowly polkit answers it, must
// not stop another user. The flood's user and the genuine user are
// ordinary uids, so polkit is asked about both.
constexpr uid_t kFlooder = 65534;
constexpr uid_t kGenuine = 4242;
constexpr int kFloodConnections = 48;

std::vector<std::uint8_t> callOf(const std::string& selector, std::vector<wire::Value> values) {
  values.emplace_back(wire::Block{});
  return wire::encodeFrame({wire::Message::call, 1, selector, std::move(values)});
}

void printFigures(const char* what, const test::GenuineReport& genuine) {
  std::printf("%s: hold %.1f ms; status median %.1f ms, max %.1f ms; heartbeat median %.1f ms, "
              "max %.1f ms\n",
              what, genuine.holdSeconds * 1000, test::median(genuine.status) * 1000,
              test::largest(genuine.status) * 1000, test::median(genuine.heartbeat) * 1000,
              test::largest(genuine.heartbeat) * 1000);
}

// The genuine user's run beside a flood: its hold granted, its ten status
// calls and its heartbeats all answered, none of them kept waiting.
void expectServedBesideTheFlood(const test::GenuineReport& genuine) {
  EXPECT_EQ(genuine.hold, 0) << "the genuine hold was not granted (1 refused, 2 failed)";
  EXPECT_EQ(genuine.failures, 0);
  EXPECT_EQ(genuine.status.size(), 10u);
  EXPECT_LT(test::largest(genuine.status), 2.0);
  EXPECT_LT(test::largest(genuine.heartbeat), 2.0);
}

TEST_F(DaemonPolkitTest, ARefusedUsersReleaseFloodStopsNoOneElse) {
  // Each answer takes 2 ms, as polkitd's do on a busy machine: the flood
  // asks faster than the authority answers.
  ASSERT_TRUE(startAuthority("65534=deny,allow,delay=2"));
  auto daemon = startDaemon();
  test::UserFlood flood(kFlooder, main_.socketPath(), callOf("releaseWithReply:", {}),
                        kFloodConnections);
  ASSERT_TRUE(flood.start());
  ASSERT_TRUE(eventually([&] { return readFile(calls_).find("uid=65534i") != std::string::npos; }));

  const auto genuine = test::runGenuineClient(kGenuine, main_.socketPath(), 10,
                                              std::chrono::milliseconds(100), 5);
  const long long floodRead = flood.stop();
  printFigures("under the release flood", genuine);
  ASSERT_TRUE(genuine.ran);
  expectServedBesideTheFlood(genuine);
  // The flood was on, refused, and answered.
  EXPECT_GT(floodRead, 0);
  EXPECT_THAT(daemon->output(), ::testing::ContainsRegex("Refused a release \\(uid 65534, pid "));
  EXPECT_NE(readFile(calls_).find("uid=4242i"), std::string::npos)
      << "the genuine user was never asked about";
}

TEST_F(DaemonPolkitTest, AStalledAuthorityDelaysNoOtherUsersStatusOrHeartbeat) {
  // polkit never answers about nobody, whose many connections ask to hold.
  ASSERT_TRUE(startAuthority("65534=silent,allow"));
  auto daemon = startDaemon();
  test::UserFlood flood(kFlooder, main_.socketPath(),
                        callOf("holdWithReason:batteryFloor:maxSeconds:reply:",
                               {std::string("Stalled"), std::int64_t{20}, 600.0}),
                        kFloodConnections);
  ASSERT_TRUE(flood.start());
  ASSERT_TRUE(eventually([&] { return readFile(calls_).find("uid=65534i") != std::string::npos; }));

  const auto genuine = test::runGenuineClient(kGenuine, main_.socketPath(), 10,
                                              std::chrono::milliseconds(100), 5);
  std::string error;
  auto root = PowerHelperClient::connect(main_.socketPath(), error, 5);
  ASSERT_TRUE(root) << error;
  std::vector<std::uint8_t> json;
  const auto sent = Clock::now();
  EXPECT_TRUE(root->status(json, error)) << error;
  const double rootStatus = std::chrono::duration<double>(Clock::now() - sent).count();
  flood.stop();
  printFigures("under a stalled authority", genuine);
  ASSERT_TRUE(genuine.ran);
  expectServedBesideTheFlood(genuine);
  EXPECT_LT(rootStatus, 2.0);
}

}  // namespace
}  // namespace orvale
