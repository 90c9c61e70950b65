// Two figures of the daemon under its socket server, measured from outside:
//   recovery  from kill -9 of the daemon during a hold to lid sleep on again
//             and no marker, with no client connecting after the kill;
//   flood     the slowest heartbeat and status of a holding client while
//             other users flood the daemon with status calls.
// Run as root: recovery_flood_bench recovery [runs] | flood [users] [seconds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ipc/Wire.h"
#include "PowerHelperClient.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "ScriptedPmset.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvale::PowerHelperClient;

const fs::path kDir = BENCH_DIR;
const std::string kSocket = (kDir / "run" / std::string(orvale::PowerHelper::machService)).string();

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void prepare() { orvale::bench::prepareScriptedPmset(kDir); }

bool sleepDisabled() { return orvale::bench::scriptedSleepDisabled(kDir); }

bool markerExists() { return fs::exists(fs::path(BENCH_MARKER)); }

// The socket server with the benchmark's daemon; its log goes to a file.
class Server {
 public:
  Server() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (kDir / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    char* argv[] = {const_cast<char*>(BENCH_SERVER), const_cast<char*>(BENCH_DAEMON),
                    const_cast<char*>(kSocket.c_str()), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, BENCH_SERVER, &actions, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    while (!fs::exists(kSocket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The daemon it runs now, if any.
  pid_t daemon() const {
    std::ifstream list("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                       "/children");
    pid_t child = -1;
    list >> child;
    return child;
  }

 private:
  pid_t pid_ = -1;
};

std::unique_ptr<PowerHelperClient> connect() {
  std::string error;
  auto client = PowerHelperClient::connect(kSocket, error, 30);
  if (!client) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return client;
}

void printFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf("%-28s n=%zu  min %.1f ms  median %.1f ms  p99 %.1f ms  max %.1f ms\n", what,
              ms.size(), ms.front(), ms[ms.size() / 2], ms[(ms.size() * 99) / 100],
              ms.back());
}

int recovery(int runs) {
  prepare();
  Server server;
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i) {
    auto client = connect();
    std::optional<std::string> refusal;
    std::string error;
    if (!client->hold("Recovery", 20, 3600, refusal, error) || refusal || !sleepDisabled()) {
      std::fprintf(stderr, "no hold: %s\n", error.c_str());
      return 1;
    }
    const pid_t daemon = server.daemon();
    const auto killed = Clock::now();
    kill(daemon, SIGKILL);
    client.reset();  // no client connects from here on
    while (sleepDisabled() || markerExists()) {
      if (millisecondsSince(killed) > 30000) {
        std::fprintf(stderr, "not recovered within 30 s\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    figures.push_back(millisecondsSince(killed));
    // The recovered daemon idles; the next hold reaches it. Runs are spaced
    // so each crash is a first one (the server slows down after 5 in 10 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  printFigures("kill -9 to lid sleep on", figures);
  return 0;
}

// One flooding user: `connections` connections, each keeping 8 status calls
// pipelined and reading every reply, until `stop`.
// Counts the reply bytes it reads in `received`.
[[noreturn]] void flood(uid_t uid, int connections, const std::atomic<bool>* stop,
                        std::atomic<long>* received) {
  if (syscall(SYS_setresgid, uid, uid, uid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0) {
    _exit(2);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  kSocket.copy(address.sun_path, sizeof address.sun_path - 1);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 8; ++i) {
    auto frame = orvale::wire::encodeFrame(
        {orvale::wire::Message::call, std::uint32_t(i), "statusWithReply:", {orvale::wire::Block{}}});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  std::vector<pollfd> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    (void)!send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<std::uint8_t> sink(65536);
  while (!stop->load()) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = recv(p.fd, sink.data(), sink.size(), 0);
      if (n <= 0) continue;
      received->fetch_add(n);
      // Roughly one new call per reply read (a status reply is ~100 bytes).
      for (ssize_t sent = 0; sent < n; sent += 100) {
        (void)!send(p.fd, burst.data(), burst.size() / 8, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }
  _exit(0);
}

int floodFigures(int users, int seconds) {
  prepare();
  Server server;
  auto holder = connect();
  std::optional<std::string> refusal;
  std::string error;
  if (!holder->hold("Flooded", 20, 3600, refusal, error) || refusal) return 1;

  // The flooders share the flag and the count through memory mapped before
  // the forks.
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  auto* shared = new (memory) Shared;
  std::vector<pid_t> flooders;
  for (int u = 0; u < users; ++u) {
    pid_t pid = fork();
    if (pid == 0) flood(static_cast<uid_t>(61000 + u), 64, &shared->stop, &shared->received);
    flooders.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood builds up

  const long before = shared->received.load();
  const auto started = Clock::now();
  std::vector<double> heartbeats;
  std::vector<double> statuses;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    bool holding = false;
    auto start = Clock::now();
    if (!holder->heartbeat(holding, error)) return 1;
    heartbeats.push_back(millisecondsSince(start));
    std::vector<std::uint8_t> json;
    start = Clock::now();
    if (!holder->status(json, error)) return 1;
    statuses.push_back(millisecondsSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double floodKiB = static_cast<double>(shared->received.load() - before) / 1024;
  const double elapsed = millisecondsSince(started) / 1000;
  shared->stop.store(true);
  for (pid_t pid : flooders) waitpid(pid, nullptr, 0);
  std::printf("%d flooding users x 64 connections, %.0f s, flood replies read: %.0f KiB/s\n",
              users, elapsed, floodKiB / elapsed);
  printFigures("genuine heartbeat", heartbeats);
  printFigures("genuine status", statuses);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (getuid() != 0) {
    std::fprintf(stderr, "run as root\n");
    return 2;
  }
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "recovery") return recovery(argc > 2 ? std::stoi(argv[2]) : 20);
  if (what == "flood") {
    return floodFigures(argc > 2 ? std::stoi(argv[2]) : 10, argc > 3 ? std::stoi(argv[3]) : 10);
  }
  std::fprintf(stderr, "usage: recovery_flood_bench recovery [runs] | flood [users] [seconds]\n");
  return 2;
}
