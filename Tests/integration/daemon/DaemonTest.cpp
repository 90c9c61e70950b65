// The daemon program end to end: a test flavour whose marker, socket,
// sysfs root and power tool live in the build tree. The power tool is a
// shell script that records its calls and keeps a SleepDisabled value in a
// file, as pmset keeps the real setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PowerHelperClient.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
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

// Polls `condition` every 10 ms for up to `seconds`.
template <typename Condition>
bool eventually(Condition condition, double seconds = 10) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A started program whose stdout and stderr go to one file.
class Child {
 public:
  Child(std::vector<std::string> argv, fs::path output, std::vector<std::string> env = {},
        int fd3 = -1)
      : output_(std::move(output)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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

// The directory of one daemon flavour, reset before each test.
class Flavour {
 public:
  explicit Flavour(fs::path dir) : dir_(std::move(dir)) {}

  void reset(bool sleepDisabled, bool marker) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ / "pmset.state") << (sleepDisabled ? "1" : "0") << "\n";
    std::ofstream script(dir_ / "pmset");
    script << "#!/bin/sh\n"
           << "dir='" << dir_.string() << "'\n"
           << "echo \"$*\" >> \"$dir/pmset.calls\"\n"
           << "for f in /proc/$$/fd/*; do [ -S \"$f\" ] && echo \"${f##*/}\"; done"
              " >> \"$dir/pmset.sockets\"\n"
           << "case \"$1\" in\n"
           << "  -g) read state < \"$dir/pmset.state\"\n"
           << "      echo 'System-wide power settings:'\n"
           << "      printf ' SleepDisabled\\t\\t%s\\n' \"$state\" ;;\n"
           << "  -a) if [ \"$2\" = disablesleep ]; then echo \"$3\" > \"$dir/pmset.state\"; fi ;;\n"
           << "esac\n";
    script.close();
    ::chmod((dir_ / "pmset").c_str(), 0755);
    if (marker) {
      fs::create_directories(markerPath().parent_path());
      std::ofstream(markerPath()).flush();
    }
  }

  std::vector<std::string> calls() const { return lines(readFile(dir_ / "pmset.calls")); }
  // Descriptors of the tool that were sockets, over all its runs.
  std::string inheritedSockets() const { return readFile(dir_ / "pmset.sockets"); }
  bool sleepDisabled() const { return readFile(dir_ / "pmset.state") == "1\n"; }
  bool markerExists() const { return fs::exists(markerPath()); }
  fs::path markerPath() const { return dir_ / "state/Orvale/PowerHelper.marker"; }
  std::string socketPath() const {
    return (dir_ / "run" / std::string(PowerHelper::machService)).string();
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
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

  Flavour main_{fs::path(E2E_DIR) / "main"};
  int runs_ = 0;
};

TEST_F(DaemonTest, StartedByAnotherUserRefusesAndTouchesNothing) {
  main_.reset(true, true);
  Child daemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                E2E_DAEMON},
               main_.dir() / "nonroot.log");
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.output(), "<3>OrvalePowerHelper must run as root through launchd\n");
  EXPECT_THAT(main_.calls(), IsEmpty());
  EXPECT_TRUE(main_.markerExists());
  EXPECT_FALSE(fs::exists(main_.dir() / "run"));
}

TEST_F(DaemonTest, UnsignedBuildRecoversThenRefusesToListen) {
  Flavour unsignedFlavour(fs::path(E2E_DIR) / "unsigned");
  unsignedFlavour.reset(true, true);
  Child daemon({E2E_DAEMON_UNSIGNED}, unsignedFlavour.dir() / "daemon.log");
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.output(), std::string(kRecovered) +
                                 "<3>No team ID in the helper's signature; not accepting "
                                 "connections\n");
  EXPECT_THAT(unsignedFlavour.calls(), ElementsAre("-g", "-a disablesleep 0", "-g"));
  EXPECT_FALSE(unsignedFlavour.sleepDisabled());
  EXPECT_FALSE(unsignedFlavour.markerExists());
  EXPECT_FALSE(fs::exists(unsignedFlavour.dir() / "run"));
}

TEST_F(DaemonTest, SocketIsOpenToUsersInARootOnlyDirectory) {
  auto daemon = startDaemon();
  struct stat status {};
  ASSERT_EQ(::lstat((main_.dir() / "run").c_str(), &status), 0);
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
  EXPECT_EQ(status(*client), (PowerHelperStatus{1, true, true, false, std::nullopt}));

  ASSERT_TRUE(client->release(error)) << error;
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_FALSE(holding);
  EXPECT_EQ(status(*client), (PowerHelperStatus{1, false, false, false, std::nullopt}));
  EXPECT_THAT(main_.calls(), ::testing::Contains("-a disablesleep 1"));
  EXPECT_EQ(main_.inheritedSockets(), "");  // no socket reached the tool
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonTest, LastClientGoneEndsTheHold) {
  auto daemon = startDaemon();
  auto holder = connect();
  ASSERT_TRUE(holder);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Download", 20, 600, refusal, error)) << error;
  ASSERT_TRUE(main_.sleepDisabled());
  holder.reset();

  EXPECT_TRUE(eventually([&] { return !main_.sleepDisabled() && !main_.markerExists(); }));
  auto observer = connect();
  ASSERT_TRUE(observer);
  EXPECT_EQ(status(*observer), (PowerHelperStatus{1, false, false, false, "clientGone"}));
}

TEST_F(DaemonTest, ASecondClientKeepsTheHold) {
  auto daemon = startDaemon();
  auto holder = connect();
  auto other = connect();
  ASSERT_TRUE(holder && other);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Render", 20, 600, refusal, error)) << error;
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

TEST_F(DaemonTest, KilledDuringAHoldThenRecoveredByTheNextStart) {
  auto daemon = startDaemon();
  {
    auto client = connect();
    ASSERT_TRUE(client);
    std::string error;
    std::optional<std::string> refusal;
    ASSERT_TRUE(client->hold("Backup", 20, 600, refusal, error)) << error;
    daemon->kill(SIGKILL);
  }
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists());

  auto fresh = startDaemon();
  EXPECT_EQ(fresh->output(), std::string(kRecovered) + kReady);
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_FALSE(main_.markerExists());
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
  auto holder = connect();
  ASSERT_TRUE(holder);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Steady", 20, 600, refusal, error)) << error;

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
  std::vector<std::string> log = lines(daemon->output());
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](auto& l) { return l.rfind("<3>Closed a client connection", 0) == 0; }),
            5);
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
  auto holder = connect();
  ASSERT_TRUE(holder);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(holder->hold("Backup", 20, 600, refusal, error)) << error;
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

TEST_F(DaemonTest, CommandLineClientCommands) {
  auto daemon = startDaemon();
  auto holder = connect();  // keeps the CLI's holds alive between its runs
  ASSERT_TRUE(holder);
  struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } steps[] = {
      {{"heartbeat"}, 0, "not holding\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false})" "\n"},
      {{"hold"}, 0, ""},  // by the connection above
      {{"heartbeat"}, 0, "holding\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false})" "\n"},
      {{"status"}, 0,
       "Holding:    yes\nLid sleep:  off, by the hold\n"
       "Last hold ended: no reason recorded (no hold yet, or a client released it)\n"},
      {{"release"}, 0, "released\n"},
      {{"status", "--json"}, 0, R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":false})" "\n"},
      {{"keep", "Film", "25"}, 2,
       "orvale-power: keep takes REASON FLOOR MAX-SECONDS, e.g. keep \"watching a film\" 20 3600\n"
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
    EXPECT_EQ(output, step.output) << step.args[0];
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
  std::string path = (main_.dir() / "activated.sock").string();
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
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(client->hold("Inherited", 20, 600, refusal, error)) << error;
  EXPECT_THAT(main_.calls(), ::testing::Contains("-a disablesleep 1"));
  EXPECT_EQ(main_.inheritedSockets(), "");
}

TEST_F(DaemonTest, TerminationSignalsReleaseTheHoldThenExit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    main_.reset(false, false);
    auto daemon = startDaemon();
    auto client = connect();
    ASSERT_TRUE(client);
    std::string error;
    std::optional<std::string> refusal;
    ASSERT_TRUE(client->hold("Signalled", 20, 600, refusal, error)) << error;
    ASSERT_TRUE(main_.sleepDisabled());

    ::kill(daemon->pid(), signal);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_FALSE(main_.sleepDisabled());
    EXPECT_FALSE(main_.markerExists());
    EXPECT_THAT(daemon->output(), HasSubstr("<6>Released: lid sleep back on (terminated)\n"));
  }
}

TEST_F(DaemonTest, SecondDaemonTouchesNothingAndExits) {
  auto first = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client);
  std::string error;
  std::optional<std::string> refusal;
  ASSERT_TRUE(client->hold("First", 20, 600, refusal, error)) << error;
  const auto callsBefore = main_.calls();

  Child second({E2E_DAEMON}, main_.dir() / "second.log");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.output(), "<3>Another OrvalePowerHelper is running; exiting\n");
  EXPECT_EQ(main_.calls(), callsBefore) << "no recovery under the first one's hold";
  EXPECT_TRUE(main_.sleepDisabled());
  EXPECT_TRUE(main_.markerExists());
  bool holding = false;
  ASSERT_TRUE(client->heartbeat(holding, error)) << error;
  EXPECT_TRUE(holding);
}

TEST_F(DaemonTest, MarkerThatCannotBeWrittenRefusesTheHold) {
  // A directory at the marker's name: the marker cannot be created.
  fs::create_directories(main_.markerPath());
  auto daemon = startDaemon();
  auto [status, output] = runClient(E2E_CLIENT, {"hold", "NoMarker", "20", "600"});
  EXPECT_EQ(status, 3) << output;  // the client's status for a refused hold
  EXPECT_THAT(output, HasSubstr("macOS didn't allow it"));
  EXPECT_THAT(main_.calls(), ::testing::Not(::testing::Contains("-a disablesleep 1")));
  EXPECT_FALSE(main_.sleepDisabled());
  EXPECT_THAT(daemon->output(),
              HasSubstr("<3>Couldn't write the marker; not turning lid sleep off\n"));
}

TEST_F(DaemonTest, NoSocketExitsWithoutReady) {
  // A file where the socket's directory belongs.
  std::ofstream(main_.dir() / "run") << "not a directory";
  Child daemon({E2E_DAEMON}, main_.dir() / "nosocket.log");
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_THAT(daemon.output(), HasSubstr("<3>Couldn't open the service socket"));
  EXPECT_THAT(daemon.output(), ::testing::Not(HasSubstr("ready")));
}

TEST(DaemonIdleTest, ExitsAfterSixtySecondsWithoutClients) {
  Flavour idle(fs::path(E2E_DIR) / "idle");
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
