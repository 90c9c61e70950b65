// The daemon program measured from outside: start-up to its ready line,
// status and hold round trips over the socket, and its resident memory
// while idle. Run as root (the daemon refuses anything else).
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PowerHelperClient.h"
#include "Process.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "ScriptedPmset.h"

namespace {

namespace fs = std::filesystem;
using orvale::PowerHelperClient;

const fs::path kDir = BENCH_DIR;

void prepare() { orvale::bench::prepareScriptedPmset(kDir); }

class Daemon {
 public:
  // Starts the daemon and returns once it has logged its ready line.
  Daemon() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    orvale::test::ChildSetup setup;
    setup.clearEnvironment = true;
    setup.nullInput = false;
    setup.descriptors.emplace_back(fds[1], 2);
    pid_ = orvale::test::spawnChild({BENCH_DAEMON}, setup);
    if (pid_ < 0) std::abort();
    close(fds[1]);
    std::string output;
    char buffer[256];
    while (output.find(" ready\n") == std::string::npos) {
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      output.append(buffer, static_cast<size_t>(n));
    }
    // Keep draining the log so the daemon never blocks on a full pipe.
    drain_ = std::thread([fd = fds[0]] {
      char sink[256];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
    });
  }
  ~Daemon() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    drain_.join();  // ends at the daemon's end of file
  }
  pid_t pid() const { return pid_; }

  // Resident set size in KiB, from /proc.
  long rssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::thread drain_;
};

std::unique_ptr<PowerHelperClient> connect() {
  std::string error;
  auto client = PowerHelperClient::connect((kDir / "run" / std::string(orvale::PowerHelper::machService)).string(), error);
  if (!client) std::abort();
  return client;
}

void BM_DaemonStartToReady(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto daemon = std::make_unique<Daemon>();
    state.PauseTiming();
    daemon.reset();  // kill and reap outside the measured time
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DaemonStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonStatusRoundTrip(benchmark::State& state) {
  prepare();
  Daemon daemon;
  auto client = connect();
  std::vector<std::uint8_t> json;
  std::string error;
  for (auto _ : state) {
    if (!client->status(json, error)) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_DaemonStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DaemonHoldRoundTrip(benchmark::State& state) {
  // A hold while one is active: the refresh path every client takes.
  prepare();
  Daemon daemon;
  auto client = connect();
  std::optional<std::string> refusal;
  std::string error;
  if (!client->hold("Benchmark", 20, 3600, refusal, error) || refusal) std::abort();
  for (auto _ : state) {
    if (!client->hold("Benchmark", 20, 3600, refusal, error)) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_DaemonHoldRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DaemonHoldReleaseCycle(benchmark::State& state) {
  // A hold from idle and its release: runs the power tool each time.
  prepare();
  Daemon daemon;
  auto client = connect();
  std::optional<std::string> refusal;
  std::string error;
  for (auto _ : state) {
    if (!client->hold("Benchmark", 20, 3600, refusal, error) || !client->release(error)) {
      state.SkipWithError(error.c_str());
    }
  }
}
BENCHMARK(BM_DaemonHoldReleaseCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonIdleRss(benchmark::State& state) {
  prepare();
  Daemon daemon;
  long afterStart = daemon.rssKiB();
  {
    auto client = connect();
    std::vector<std::uint8_t> json;
    std::string error;
    for (int i = 0; i < 1000; ++i) client->status(json, error);
  }
  usleep(100 * 1000);
  long afterUse = daemon.rssKiB();
  for (auto _ : state) benchmark::DoNotOptimize(afterUse);
  state.counters["rss_ready_KiB"] = static_cast<double>(afterStart);
  state.counters["rss_after_1000_calls_KiB"] = static_cast<double>(afterUse);
}
BENCHMARK(BM_DaemonIdleRss)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
