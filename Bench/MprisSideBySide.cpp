// mpris_side_by_side: the bridge with the MPRIS framework against
// `playerctl --follow metadata`, on one private session bus and one mpv,
// through the same scripted changes (track, pause/resume, seek in turn).
//
//   mpris_side_by_side [changes=120] [interval_ms=250]
//
// Prints for each program: start-up to its first now-playing line (median of
// five fresh starts), CPU time per line, resident memory when idle and at its
// peak, and the latency from each change to the first line after it (ours
// also less the bridge's 50 ms merge window).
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
#include <iterator>
#include <mutex>
#include <optional>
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
  std::string name;
  std::vector<std::string> argv;
  // Whether a line counts as a now-playing line.
  bool (*counts)(const std::string& line);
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
        if (!line) continue;
        if (!counts_(*line)) continue;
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

long kibOf(pid_t pid, const char* field, const char* file = "status") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

// User plus system CPU time of a running process, in ms.
double cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(text[i]);
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after ")".
  if (fields.size() < 13) return -1;
  const double ticks =
      std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile95(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

double startUp(const Program& program, const std::string& environment) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto begin = Clock::now();
    Child child(program.argv, {environment});
    for (;;) {
      auto line = child.readLine(std::chrono::milliseconds(5000));
      if (!line) break;
      if (program.counts(*line)) {
        runs.push_back(ms(Clock::now() - begin));
        break;
      }
    }
  }
  return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 120;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 250;
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* program : {"dbus-daemon", "mpv", "playerctl"}) {
    if (!haveProgram(program)) {
      std::fprintf(stderr, "%s is not installed\n", program);
      return 77;
    }
  }

  char pattern[] = "/tmp/orvale-side-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::vector<std::string> tracks;
  for (int i = 0; i < 4; ++i) {
    tracks.push_back(dir + "/track" + std::to_string(i) + ".wav");
    writeTrack(tracks.back(), "Track " + std::to_string(i), "Side By Side", "Bench", 60);
  }
  {
    // A cover of 100 KiB beside the tracks, as mpv-mpris finds it.
    std::string cover(100 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : cover) c = static_cast<char>(random());
    std::ofstream(dir + "/cover.png", std::ios::binary) << cover;
  }

  PrivateBus bus;
  const std::string environment = bus.environment();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  PlayerProbe probe(bus.address());
  std::vector<std::string> mpvArgv = mpvCommand(tracks, {"--loop-playlist=inf"});
  Child mpv(mpvArgv, {environment});
  if (!probe.waitForName(kMpv, std::chrono::milliseconds(10000))) {
    std::fprintf(stderr, "mpv did not appear on the bus\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const Program ours{"bridge+MPRIS", {ORVALE_BRIDGE_HOST, ORVALE_BRIDGE_MPRIS}, isRecord};
  const Program peer{"playerctl",
                     {"playerctl", "--follow", "metadata", "--format",
                      "{{status}} {{artist}} - {{title}} {{position}}"},
                     anyLine};
  const double oursStart = startUp(ours, environment);
  const double peerStart = startUp(peer, environment);

  Child oursChild(ours.argv, {environment});
  Child peerChild(peer.argv, {environment});
  Recorder oursLines(oursChild, ours.counts);
  Recorder peerLines(peerChild, peer.counts);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long oursIdle = kibOf(oursChild.pid(), "VmRSS:");
  const long peerIdle = kibOf(peerChild.pid(), "VmRSS:");
  // Resident memory not shared with other processes, and the proportional
  // share: the shared libraries' pages count once per machine.
  const auto privateKib = [](pid_t pid) {
    return kibOf(pid, "Private_Clean:", "smaps_rollup") +
           kibOf(pid, "Private_Dirty:", "smaps_rollup");
  };
  std::printf(
      "idle: bridge+MPRIS private %ld KiB, PSS %ld KiB;  playerctl private %ld KiB, PSS %ld KiB\n",
      privateKib(oursChild.pid()), kibOf(oursChild.pid(), "Pss:", "smaps_rollup"),
      privateKib(peerChild.pid()), kibOf(peerChild.pid(), "Pss:", "smaps_rollup"));
  const std::size_t oursBefore = oursLines.times().size();
  const std::size_t peerBefore = peerLines.times().size();
  const double oursCpuBefore = cpuMs(oursChild.pid());
  const double peerCpuBefore = cpuMs(peerChild.pid());

  std::vector<Clock::time_point> changed;
  for (int i = 0; i < changes; ++i) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double oursCpuChanges = cpuMs(oursChild.pid()) - oursCpuBefore;
  const double peerCpuChanges = cpuMs(peerChild.pid()) - peerCpuBefore;
  const long oursPeak = kibOf(oursChild.pid(), "VmHWM:");
  const long peerPeak = kibOf(peerChild.pid(), "VmHWM:");

  struct rusage oursUsage {
  }, peerUsage{};
  oursChild.closeInput();
  oursChild.wait(std::chrono::milliseconds(5000), &oursUsage);
  ::kill(peerChild.pid(), SIGTERM);
  peerChild.wait(std::chrono::milliseconds(5000), &peerUsage);

  auto report = [&](const char* name, Recorder& lines, std::size_t before, const rusage& usage,
                    double cpuChanges, long idleKib, long peakKib, double start, double window) {
    const auto times = lines.times();
    std::vector<double> latency;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const auto end =
          i + 1 < changed.size() ? changed[i + 1] : changed[i] + std::chrono::seconds(1);
      auto first = std::find_if(times.begin(), times.end(),
                                [&](Clock::time_point t) { return t > changed[i] && t < end; });
      if (first != times.end()) latency.push_back(ms(*first - changed[i]) - window);
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    const std::size_t counted = times.size();
    std::printf(
        "%-13s lines %4zu (%zu during the changes)  CPU %7.1f ms total, %6.3f ms per line\n", name,
        counted, counted - before, cpu, counted > 0 ? cpu / static_cast<double>(counted) : 0);
    const std::size_t during = counted - before;
    std::printf("%-13s during the changes: CPU %7.1f ms, %6.3f ms per line\n", name, cpuChanges,
                during > 0 ? cpuChanges / static_cast<double>(during) : 0);
    std::printf("%-13s RSS idle %6ld KiB, peak %6ld KiB;  start-up to first line %6.1f ms\n", name,
                idleKib, peakKib, start);
    std::printf(
        "%-13s latency change -> line%s: median %6.1f ms, p95 %6.1f ms (%zu of %zu changes seen)\n",
        name, window > 0 ? " beyond the 50 ms window" : "", median(latency), percentile95(latency),
        latency.size(), changed.size());
  };
  std::printf(
      "%d changes (track, pause/resume, seek +5 s in turn) every %d ms, one mpv, one private bus\n",
      changes, intervalMs);
  report(ours.name.c_str(), oursLines, oursBefore, oursUsage, oursCpuChanges, oursIdle, oursPeak,
         oursStart, 50);
  report(peer.name.c_str(), peerLines, peerBefore, peerUsage, peerCpuChanges, peerIdle, peerPeak,
         peerStart, 0);

  mpv.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
