// The bridge as a process (host program, full test flavour, scripted fake
// framework): start-up to the ready record and to the first now-playing
// record, and peak resident memory.
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>

#include "BridgeProcess.h"

namespace {

using namespace orvale::mediaremote::testing;
using std::chrono::duration;

void BM_BridgeStartUpToReady(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = Clock::now();
    BridgeProcess bridge(ORVALE_BRIDGE_HOST, ORVALE_BRIDGE_FULL);
    if (!bridge.readLine()) state.SkipWithError("no ready record");
    const auto ready = Clock::now();
    if (!bridge.readLine()) state.SkipWithError("no first record");
    const auto first = Clock::now();
    state.SetIterationTime(duration<double>(ready - begin).count());
    state.counters["toFirstRecord_ms"] += duration<double, std::milli>(first - begin).count();
    bridge.closeInput();
    bridge.wait();
  }
  state.counters["toFirstRecord_ms"] /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeStartUpToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Peak resident set of the whole process (host, library, fake) after
// `records` now-playing records carrying `artworkBytes` of new artwork each.
void BM_BridgePeakRss(benchmark::State& state) {
  const auto artworkBytes = static_cast<std::size_t>(state.range(0));
  const int records = static_cast<int>(state.range(1));
  for (auto _ : state) {
    BridgeProcess bridge(ORVALE_BRIDGE_HOST, ORVALE_BRIDGE_FULL);
    bridge.readLine();
    bridge.readLine();
    if (artworkBytes > 0) {
      bridge.control("stream " + std::to_string(artworkBytes) + " 5");
      for (int i = 0; i < records; ++i) {
        if (!bridge.readLine()) state.SkipWithError("record missing");
      }
    }
    bridge.closeInput();
    bridge.readRest();
    struct rusage usage {};
    bridge.wait(std::chrono::milliseconds(10000), &usage);
    state.counters["peakRss_KiB"] = static_cast<double>(usage.ru_maxrss);
  }
}
BENCHMARK(BM_BridgePeakRss)
    ->Args({0, 0})
    ->Args({1 << 20, 40})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
