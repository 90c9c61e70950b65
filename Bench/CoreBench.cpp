// Costs of the daemon core's main-queue work: one safety check of an active
// hold, the reason cut, and the battery selection. The fakes answer at once,
// so the figures are the core's own share.
#include <benchmark/benchmark.h>

#include <string>

#include "DaemonFakes.h"
#include "Helper.h"
#include "PowerHelper/Probes.h"
#include "ReasonText.h"

namespace {

using namespace orvale;

void BM_CheckWhileHolding(benchmark::State& state) {
  fakes::FakeWallClock clock;
  fakes::FakeMainQueue queue;
  fakes::FakePowerTool tool;
  fakes::FakeReadings readings;
  fakes::FakeMarkerFile marker;
  fakes::RecordingLog log;
  fakes::FakeProcess process;
  fakes::FakeChangeObservers observers;
  fakes::FakeAuthorizer authorizer;
  fakes::FakeListener listener;
  auto helper = Helper::create(
      HelperPorts{queue, clock, tool, readings, marker, log, process, observers, authorizer});
  helper->shouldAcceptNewConnection(listener, std::make_shared<fakes::FakeConnection>());
  helper->hold("bench", 20, 3600, [](std::optional<std::string>) {});
  queue.runUntilIdle();
  for (auto _ : state) helper->check();
  if (queue.liveTimers() != 1) state.SkipWithError("the hold ended");
}
BENCHMARK(BM_CheckWhileHolding);

void BM_ReasonCut(benchmark::State& state) {
  std::string reason;
  if (state.range(0) == 0) reason = std::string(100, 'a');
  // 100 family emoji: 5 code points and 18 bytes each.
  for (int i = 0; state.range(0) == 1 && i < 100; ++i)
    reason += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  for (auto _ : state)
    benchmark::DoNotOptimize(firstGraphemes(reason, kLoggedReasonGraphemes));
}
BENCHMARK(BM_ReasonCut)->Arg(0)->Arg(1);

void BM_BatterySelection(benchmark::State& state) {
  PowerSourceDescription ups{{kTypeKey, std::string("UPS")}};
  PowerSourceDescription internal{{kTypeKey, std::string(kInternalBatteryType)},
                                  {kCurrentCapacityKey, std::int64_t{37}},
                                  {kMaxCapacityKey, std::int64_t{100}}};
  std::optional<PowerSourcesSnapshot> snapshot =
      PowerSourcesSnapshot{PropertyValue(std::string(kBatteryPowerType)), {ups, internal}};
  for (auto _ : state) benchmark::DoNotOptimize(battery(snapshot));
}
BENCHMARK(BM_BatterySelection);

}  // namespace
