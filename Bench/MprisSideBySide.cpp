// mpris_side_by_side: the bridge with the MPRIS framework, `playerctl
// --follow metadata` and a one-thread sd-bus follower (the floor, once as it
// is and once with the bridge's 50 ms window and Position rule), all four
// following one mpv on one private session bus through the same changes
// (next track, pause/resume, seek +5 s in turn), sent over one persistent
// bus connection. Twice: with a 100 KiB cover beside the tracks, and without.
//
//   mpris_side_by_side [changes=200] [interval_ms=250] [anywhere|pinned]
//
// pinned: the four followers share one CPU, the bus, mpv and the driver the
// others (on two CPUs or more); anywhere (the default): the scheduler's
// choice.
//
// For each program, only its own process is measured: CPU time and run
// slices (each one a wake-up or a return after preemption) from
// /proc/<pid>/task/*/schedstat over the changes, per change and per line,
// and the typical CPU time of a change (the median of each kind of change,
// read from schedstat at each change);
// the latency from each change to the program's first line after it;
// proportional (PSS) and private memory, idle and after the changes.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MprisHarness.h"

namespace {

using namespace orvale::mpris::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kMpv = "org.mpris.MediaPlayer2.mpv";

struct Program {
  const char* name;
  std::vector<std::string> argv;
  bool (*counts)(const std::string& line);  // whether a line is a now-playing line
};

bool isRecord(const std::string& line) {
  return line.find("\"nowPlaying\"") != std::string::npos &&
         line.find("\"title\"") != std::string::npos;
}
bool anyLine(const std::string& line) { return !line.empty(); }

// Lines of one child, each with the time it was read.
class Recorder {
 public:
  Recorder(Child& child, bool (*counts)(const std::string&)) : child_(child), counts_(counts) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto line = child_.readLine(std::chrono::milliseconds(50));
        if (!line || !counts_(*line)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  Child& child_;
  bool (*counts_)(const std::string&);
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

long kibOf(pid_t pid, const char* field, const char* file) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
  }
  return -1;
}

struct Memory {
  long pss = 0;
  long privateKib = 0;
};

Memory memoryOf(pid_t pid) {
  return {kibOf(pid, "Pss:", "smaps_rollup"), kibOf(pid, "Private_Clean:", "smaps_rollup") +
                                                  kibOf(pid, "Private_Dirty:", "smaps_rollup")};
}

// CPU time (ns) and run slices of every thread of a process, from schedstat.
struct Sched {
  double ns = 0;
  double slices = 0;
};

Sched schedOf(pid_t pid) {
  Sched total;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return total;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0, waited = 0, slices = 0;
    if (stat >> ns >> waited >> slices) {
      total.ns += ns;
      total.slices += slices;
    }
  }
  ::closedir(dir);
  return total;
}

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Where the processes run when pinned: the four followers share the last
// CPU and everything else (bus, mpv, this driver) the others, so each
// follower meets the same neighbours and caches at each change. Affects the
// calling thread and what it starts from then on.
enum class Place { followers, others };

void runOn(Place place) {
  static const int cpus = cpuCount();
  if (cpus < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < cpus; ++cpu) {
    if ((place == Place::followers) == (cpu == cpus - 1)) CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * q))];
}

// The typical CPU time of a change: for each kind of change (next track,
// play/pause, seek), the median over the changes of that kind, averaged
// over the kinds. Unlike the mean, it is not moved by the few changes
// during which the host took the CPU away for milliseconds (on a virtual
// machine that time is billed to whichever process was running).
struct Typical {
  double byKind[3] = {};  // next track, play/pause, seek
  double perChange() const { return (byKind[0] + byKind[1] + byKind[2]) / 3; }
};

Typical typicalOf(const std::vector<double>& perChange) {
  Typical typical;
  for (std::size_t kind = 0; kind < 3; ++kind) {
    std::vector<double> ofKind;
    for (std::size_t c = kind; c < perChange.size(); c += 3) ofKind.push_back(perChange[c]);
    typical.byKind[kind] = quantile(ofKind, 0.5);
  }
  return typical;
}

struct Result {
  const char* name;
  double cpuNsPerChange;
  Typical cpuNsTypical;
  double cpuNsPerLine, wakeupsPerChange;
  std::size_t lines;
  double latencyMedian, latencyP95;
  std::size_t seen;
  Memory idle, after;
};

void runScenario(bool cover, int changes, int intervalMs, bool pinned) {
  if (pinned) runOn(Place::others);
  char pattern[] = "/tmp/orvale-side-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  const std::string dir = pattern;
  std::vector<std::string> tracks;
  for (int i = 0; i < 4; ++i) {
    tracks.push_back(dir + "/track" + std::to_string(i) + ".wav");
    writeTrack(tracks.back(), "Track " + std::to_string(i), "Side By Side", "Bench", 60);
  }
  if (cover) {
    // A cover of 100 KiB beside the tracks, as mpv-mpris finds it.
    std::string bytes(100 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(dir + "/cover.png", std::ios::binary) << bytes;
  }

  PrivateBus bus;
  const std::string environment = bus.environment();
  PlayerProbe probe(bus.address());  // the one connection every change goes over
  Child mpv(mpvCommand(tracks, {"--loop-playlist=inf"}), {environment});
  if (!probe.waitForName(kMpv, std::chrono::milliseconds(10000))) {
    std::fprintf(stderr, "mpv did not appear on the bus\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const Program programs[] = {
      {"playerctl",
       {"playerctl", "--follow", "metadata", "--format",
        "{{status}} {{artist}} - {{title}} {{position}}"},
       anyLine},
      {"bridge+MPRIS", {ORVALE_BRIDGE_HOST, ORVALE_BRIDGE_MPRIS}, isRecord},
      {"floor (sd-bus)", {ORVALE_FLOOR_FOLLOWER}, anyLine},
      {"floor+window", {ORVALE_FLOOR_FOLLOWER, "--window"}, anyLine},
  };
  std::vector<std::unique_ptr<Child>> children;
  if (pinned) runOn(Place::followers);
  for (const Program& program : programs) {
    children.push_back(std::make_unique<Child>(program.argv, std::vector{environment}));
  }
  if (pinned) runOn(Place::others);
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (std::size_t i = 0; i < children.size(); ++i) {
    recorders.push_back(std::make_unique<Recorder>(*children[i], programs[i].counts));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  std::vector<Memory> idle;
  std::vector<Sched> before;
  std::vector<std::size_t> linesBefore;
  for (std::size_t i = 0; i < children.size(); ++i) {
    idle.push_back(memoryOf(children[i]->pid()));
    before.push_back(schedOf(children[i]->pid()));
    linesBefore.push_back(recorders[i]->times().size());
  }

  std::vector<Clock::time_point> changed;
  // Each program's CPU time at each change: what it spent between one
  // change and the next is that change's.
  std::vector<std::vector<double>> cpuAt(children.size());
  for (int i = 0; i < changes; ++i) {
    for (std::size_t p = 0; p < children.size(); ++p) {
      cpuAt[p].push_back(schedOf(children[p]->pid()).ns);
    }
    changed.push_back(Clock::now());
    switch (i % 3) {
      case 0:
        probe.call(kMpv, "Next");
        break;
      case 1:
        probe.call(kMpv, "PlayPause");
        break;
      default:
        probe.seek(kMpv, 5000000);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::vector<Result> results;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Sched after = schedOf(children[i]->pid());
    const auto times = recorders[i]->times();
    const std::size_t lines = times.size() - linesBefore[i];
    std::vector<double> latency;
    for (std::size_t c = 0; c < changed.size(); ++c) {
      const auto end =
          c + 1 < changed.size() ? changed[c + 1] : changed[c] + std::chrono::seconds(1);
      const auto first = std::find_if(times.begin(), times.end(), [&](Clock::time_point t) {
        return t > changed[c] && t < end;
      });
      if (first != times.end()) latency.push_back(ms(*first - changed[c]));
    }
    const double ns = after.ns - before[i].ns;
    std::vector<double> perChange;
    for (std::size_t c = 0; c < cpuAt[i].size(); ++c) {
      perChange.push_back((c + 1 < cpuAt[i].size() ? cpuAt[i][c + 1] : after.ns) - cpuAt[i][c]);
    }
    results.push_back({programs[i].name, ns / changes, typicalOf(perChange),
                       lines > 0 ? ns / static_cast<double>(lines) : 0,
                       (after.slices - before[i].slices) / changes, lines, quantile(latency, 0.5),
                       quantile(latency, 0.95), latency.size(), idle[i],
                       memoryOf(children[i]->pid())});
  }
  recorders.clear();
  children.clear();
  mpv.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("\n%s: %d changes every %d ms, %s\n",
              cover ? "with a 100 KiB cover" : "without a cover", changes, intervalMs,
              pinned ? "the followers on one CPU" : "on any CPU");
  std::printf("%-15s %10s %10s %10s %9s %6s %15s %6s %13s %13s\n", "", "CPU/change", "typical",
              "CPU/line", "wake/chg", "lines", "latency med/p95", "seen", "PSS idle/aft",
              "priv idle/aft");
  const Result& peer = results[0];
  for (const Result& r : results) {
    std::printf(
        "%-15s %7.1f us %7.1f us %7.1f us %9.2f %6zu %6.1f/%6.1f ms %3zu/%d %6ld/%6ld %6ld/%6ld "
        "KiB\n",
        r.name, r.cpuNsPerChange / 1e3, r.cpuNsTypical.perChange() / 1e3, r.cpuNsPerLine / 1e3,
        r.wakeupsPerChange, r.lines, r.latencyMedian, r.latencyP95, r.seen, changes, r.idle.pss,
        r.after.pss, r.idle.privateKib, r.after.privateKib);
  }
  for (const Result& r : results) {
    std::printf("%-15s typical CPU by change: next %.1f us, play/pause %.1f us, seek %.1f us\n",
                r.name, r.cpuNsTypical.byKind[0] / 1e3, r.cpuNsTypical.byKind[1] / 1e3,
                r.cpuNsTypical.byKind[2] / 1e3);
  }
  for (const Result& r : results) {
    std::printf(
        "%-15s vs playerctl: CPU/change %.2fx (typical %.2fx), wake-ups %.2fx, PSS %.2fx, latency "
        "median %+.1f ms\n",
        r.name, r.cpuNsPerChange / peer.cpuNsPerChange,
        r.cpuNsTypical.perChange() / peer.cpuNsTypical.perChange(),
        r.wakeupsPerChange / peer.wakeupsPerChange,
        static_cast<double>(r.after.pss) / static_cast<double>(peer.after.pss),
        r.latencyMedian - peer.latencyMedian);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 200;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 250;
  ::signal(SIGPIPE, SIG_IGN);
  const bool pinned = argc > 3 && std::string(argv[3]) == "pinned";
  runScenario(true, changes, intervalMs, pinned);
  runScenario(false, changes, intervalMs, pinned);
  return 0;
}
