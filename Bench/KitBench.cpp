// Costs of the pure decisions that run on every safety check and status.
#include <benchmark/benchmark.h>

#include "PowerHelperKit/HelperRules.h"
#include "PowerHelperKit/PowerHelperProtocol.h"

namespace {

using orvale::HelperRules;

// Times four pure calls on fixed inputs: the release rule, the search of a power settings listing,
// and the encoding and decoding of a status. Each result goes to DoNotOptimize, so the compiler
// cannot drop the call.
void BM_ReleaseRuleNoReason(benchmark::State& state) {
  HelperRules::Inputs in{true, 10, true, 50, false, 100, 3600, 20};
  for (auto _ : state) {
    // Hiding the input as well keeps the compiler from working out the answer once from constants
    // and timing an empty loop.
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(HelperRules::release(in));
  }
}
BENCHMARK(BM_ReleaseRuleNoReason);

void BM_IsDisabledListing(benchmark::State& state) {
  const std::string listing =
      "System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n"
      " standby              1\n lidwake              1\n hibernatemode        3\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvale::SleepDisabledState::isDisabled(listing));
  }
}
BENCHMARK(BM_IsDisabledListing);

void BM_StatusEncode(benchmark::State& state) {
  orvale::PowerHelperStatus status{1, true, true, false, "battery"};
  for (auto _ : state) benchmark::DoNotOptimize(status.encode());
}
BENCHMARK(BM_StatusEncode);

void BM_StatusDecode(benchmark::State& state) {
  // Encoded once, before the loop, so only decoding is timed.
  const std::string json = orvale::PowerHelperStatus{1, true, true, false, "battery"}.encode();
  for (auto _ : state) benchmark::DoNotOptimize(orvale::PowerHelperStatus::decode(json));
}
BENCHMARK(BM_StatusDecode);

}  // namespace
