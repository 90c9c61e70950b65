// Side by side: daemons under one user's flood while another user holds.
//   flood  nobody (65534), whom polkit refuses, sends releases on 48
//          connections as fast as the daemon reads them; each answer of
//          the authority takes 2 ms;
//   stall  the authority never answers about nobody, who asks to hold on
//          48 connections.
// Meanwhile a genuine user (4242), whom polkit allows, holds and then makes
// 10 status and heartbeat calls 100 ms apart. Printed per daemon: the hold's
// latency, status and heartbeat latencies (median, max), the lines the
// daemon logged during the flood, and the daemon's own CPU time, context
// switches and PSS (its threads' counters only; the flood, the authority and
// the bus are not billed to it).
//
// Each daemon is a flavour built with SYSTEM_BUS unix:path=<dir>/bus/bus and
// its other paths under <dir> (Bench/polkit_flood_flavour.cmake), so a daemon
// of another tree is measured by building that file there. The runs
// alternate between the daemons, on the same machine and input.
// Run as root:
//   polkit_flood_bench [--reps N] [NAME=DAEMON:DIR ...]
// Without a NAME=DAEMON:DIR, this tree's flavour alone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ipc/Wire.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "PrivateBus.h"
#include "Process.h"
#include "ScriptedPmset.h"
#include "UserFlood.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvale;

constexpr uid_t kFlooder = 65534;
constexpr uid_t kGenuine = 4242;
constexpr int kConnections = 48;
constexpr int kRounds = 10;
// The flood runs at least this long, so each daemon logs over the same span,
// one that ends a 10 s window of the daemon's counted log lines.
constexpr double kFloodSeconds = 12;

struct Side {
  std::string name;
  std::string daemon;
  fs::path dir;
};

struct Scenario {
  const char* name;
  const char* answers;  // the stand-in authority's
  std::vector<std::uint8_t> frame;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t lineCount(const fs::path& path) {
  const std::string text = readFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The process's CPU time (ns) and context switches, over all its threads,
// from /proc/<pid>/task/*/schedstat: run time, wait time, timeslices.
struct Counters {
  unsigned long long cpuNs = 0;
  unsigned long long switches = 0;
};

Counters countersOf(pid_t pid) {
  Counters total;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
    unsigned long long wait = 0;
    unsigned long long slices = 0;
    if (in >> run >> wait >> slices) {
      total.cpuNs += run;
      total.switches += slices;
    }
  }
  return total;
}

long pssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// One daemon with its log in DIR/daemon.log; killed when the object goes.
class Daemon {
 public:
  Daemon(const std::string& program, const fs::path& log) : log_(log) {
    test::ChildSetup setup;
    setup.clearEnvironment = true;
    setup.outputFile = log.string();
    pid_ = test::spawnChild({program}, setup);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (readFile(log_).find(" ready\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

struct Run {
  test::GenuineReport genuine;
  size_t logLines = 0;
  double floodSeconds = 0;
  double cpuMs = 0;
  unsigned long long switches = 0;
  long pss = -1;
  long long floodBytes = -1;
};

std::optional<Run> runOnce(const Side& side, const Scenario& scenario) {
  bench::prepareScriptedPmset(side.dir);
  const fs::path busDir = side.dir / "bus";
  fs::create_directories(busDir);
  fs::permissions(busDir, fs::perms(0755));
  test::PrivateBus bus;
  if (!bus.start(ORVALE_DBUS_DAEMON, busDir.string())) {
    std::fprintf(stderr, "%s: no private bus\n", side.name.c_str());
    return std::nullopt;
  }
  const fs::path calls = side.dir / "polkit.calls";
  test::RunningProcess authority;
  if (!authority.start({ORVALE_TEST_AUTHORITY, bus.address(), scenario.answers, calls.string()},
                       "ready")) {
    std::fprintf(stderr, "%s: no authority\n", side.name.c_str());
    return std::nullopt;
  }
  const fs::path log = side.dir / "daemon.log";
  Daemon daemon(side.daemon, log);
  if (!daemon.ready()) {
    std::fprintf(stderr, "%s: the daemon did not start:\n%s\n", side.name.c_str(),
                 readFile(log).c_str());
    return std::nullopt;
  }
  const std::string socket = (side.dir / "run" / std::string(PowerHelper::machService)).string();

  Run run;
  const size_t linesBefore = lineCount(log);
  const Counters before = countersOf(daemon.pid());
  const auto started = Clock::now();
  test::UserFlood flood(kFlooder, socket, scenario.frame, kConnections);
  if (!flood.start()) {
    std::fprintf(stderr, "%s: the flood did not start\n", side.name.c_str());
    return std::nullopt;
  }
  const auto asked = Clock::now() + std::chrono::seconds(5);
  while (readFile(calls).find("uid=65534i") == std::string::npos && Clock::now() < asked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.genuine = test::runGenuineClient(kGenuine, socket, kRounds, std::chrono::milliseconds(100),
                                       15, 40);
  const auto floodEnd = started + std::chrono::duration<double>(kFloodSeconds);
  if (Clock::now() < floodEnd) std::this_thread::sleep_until(floodEnd);
  run.floodBytes = flood.stop();
  run.floodSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const Counters after = countersOf(daemon.pid());
  run.cpuMs = static_cast<double>(after.cpuNs - before.cpuNs) / 1e6;
  run.switches = after.switches - before.switches;
  run.pss = pssKiB(daemon.pid());
  run.logLines = lineCount(log) - linesBefore;
  return run;
}

std::string holdWords(int hold) {
  switch (hold) {
    case 0: return "granted";
    case 1: return "refused";
    case 2: return "failed";
    default: return "no report";
  }
}

void printSummary(const std::string& side, const char* scenario, const std::vector<Run>& runs) {
  std::vector<double> holds;
  std::vector<double> status;
  std::vector<double> heartbeat;
  std::vector<double> lines;
  std::vector<double> linesPerSecond;
  std::vector<double> cpu;
  std::vector<double> switches;
  std::vector<double> pss;
  std::vector<double> floodKiB;
  std::map<std::string, int> outcomes;
  int failures = 0;
  for (const Run& run : runs) {
    ++outcomes[holdWords(run.genuine.ran ? run.genuine.hold : -1)];
    holds.push_back(run.genuine.holdSeconds * 1000);
    for (double s : run.genuine.status) status.push_back(s * 1000);
    for (double s : run.genuine.heartbeat) heartbeat.push_back(s * 1000);
    failures += run.genuine.failures;
    lines.push_back(static_cast<double>(run.logLines));
    linesPerSecond.push_back(static_cast<double>(run.logLines) / run.floodSeconds);
    cpu.push_back(run.cpuMs);
    switches.push_back(static_cast<double>(run.switches));
    pss.push_back(static_cast<double>(run.pss));
    floodKiB.push_back(static_cast<double>(run.floodBytes) / 1024);
  }
  std::string outcomeWords;
  for (const auto& [word, count] : outcomes) {
    outcomeWords += (outcomeWords.empty() ? "" : ", ") + std::to_string(count) + " " + word;
  }
  std::printf("%-6s %-5s hold: %s; latency median %.1f ms, max %.1f ms\n", side.c_str(), scenario,
              outcomeWords.c_str(), test::median(holds), test::largest(holds));
  std::printf("%-6s %-5s status: n=%zu median %.1f ms, max %.1f ms; heartbeat: n=%zu median "
              "%.1f ms, max %.1f ms; calls failed %d\n",
              side.c_str(), scenario, status.size(), test::median(status), test::largest(status),
              heartbeat.size(), test::median(heartbeat), test::largest(heartbeat), failures);
  std::printf("%-6s %-5s log lines per run: median %.0f, max %.0f (%.0f/s); daemon CPU %.0f ms, "
              "%.0f context switches, PSS %.0f KiB; the flood read %.0f KiB of replies "
              "(medians per run)\n",
              side.c_str(), scenario, test::median(lines), test::largest(lines),
              test::median(linesPerSecond), test::median(cpu), test::median(switches),
              test::median(pss), test::median(floodKiB));
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root\n");
    return 2;
  }
  int reps = 3;
  std::vector<Side> sides;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::stoi(argv[++i]);
      continue;
    }
    const auto equals = arg.find('=');
    const auto colon = arg.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
      std::fprintf(stderr, "usage: polkit_flood_bench [--reps N] [NAME=DAEMON:DIR ...]\n");
      return 2;
    }
    sides.push_back({arg.substr(0, equals), arg.substr(equals + 1, colon - equals - 1),
                     fs::path(arg.substr(colon + 1))});
  }
  if (sides.empty()) sides.push_back({"this", BENCH_POLKIT_DAEMON, BENCH_POLKIT_DIR});

  auto frame = [](const std::string& selector, std::vector<wire::Value> values) {
    values.emplace_back(wire::Block{});
    return wire::encodeFrame({wire::Message::call, 1, selector, std::move(values)});
  };
  const Scenario scenarios[] = {
      {"flood", "65534=deny,allow,delay=2", frame("releaseWithReply:", {})},
      {"stall", "65534=silent,allow",
       frame("holdWithReason:batteryFloor:maxSeconds:reply:",
             {std::string("Stalled"), std::int64_t{20}, 600.0})},
  };
  std::map<std::pair<std::string, std::string>, std::vector<Run>> results;
  for (int rep = 0; rep < reps; ++rep) {
    for (const Scenario& scenario : scenarios) {
      for (const Side& side : sides) {
        std::optional<Run> run = runOnce(side, scenario);
        if (!run) return 1;
        const test::GenuineReport& g = run->genuine;
        std::printf("run %d %-6s %-5s hold %s in %.1f ms; status max %.1f ms; heartbeat max "
                    "%.1f ms; %zu log lines in %.1f s; flood read %lld bytes\n",
                    rep + 1, side.name.c_str(), scenario.name,
                    holdWords(g.ran ? g.hold : -1).c_str(), g.holdSeconds * 1000,
                    test::largest(g.status) * 1000, test::largest(g.heartbeat) * 1000,
                    run->logLines, run->floodSeconds, run->floodBytes);
        std::fflush(stdout);
        results[{side.name, scenario.name}].push_back(std::move(*run));
      }
    }
  }
  std::printf("\n%d runs each; %d connections of uid %d; the genuine user %d\n", reps,
              kConnections, static_cast<int>(kFlooder), static_cast<int>(kGenuine));
  for (const Scenario& scenario : scenarios) {
    for (const Side& side : sides) {
      printSummary(side.name, scenario.name, results[{side.name, scenario.name}]);
    }
  }
  return 0;
}
