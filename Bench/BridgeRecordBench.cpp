// Cost of one now-playing record in the bridge, the way the bridge makes it:
// a refresh through the Linux binding of a framework (info copy included),
// building the record, Base64 when artwork is sent, serialising and writing
// the line (to /dev/null). The framework answers through a queue that the
// benchmark drains after each refresh.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Bridge.h"
#include "FrameworkBinding.h"

namespace {

using namespace orvale::mediaremote;

// Times one bridge refresh from the request to the written line, with no threads and no event
// loop. refreshes() binds the two fake framework functions into a table; then each iteration calls
// Bridge::refresh() and drains the queue that holds the fakes' answers. Which artwork is served
// depends on the shared `artworks` and `next`, so refreshes() sets both before the first request.
// The last two benchmarks time the artwork signature and the Base64 step alone, on the same kind
// of 1 MiB input.
class InlineQueue final : public MainQueue {
 public:
  void async(Task task) override { tasks_.push_back(std::move(task)); }
  // The delay is dropped: a delayed task runs in the same drain, in the order it was queued, so
  // its cost lands in the iteration that asked for it.
  void after(std::chrono::nanoseconds, Task task) override { tasks_.push_back(std::move(task)); }
  void run() noexcept override {}
  void drain() {
    while (!tasks_.empty()) {
      // The task leaves the deque before it runs, so whatever it queues goes to the back and is
      // run by this same loop.
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<Task> tasks_;
};

class NullOutput final : public Output {
 public:
  NullOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() override { ::close(fd_); }
  void writeLine(std::string_view line) noexcept override {
    benchmark::DoNotOptimize(::write(fd_, line.data(), line.size()));
  }
  void exitProcess(int) noexcept override {}

 private:
  int fd_;
};

// The entry borrows both pointers, so key and value must outlive the answer; the literals used
// here do. The length leaves out the final null: "Some Artist" gives 11.
OrvaleMRInfoEntry text(const char* key, const char* value) {
  return {key, {ORVALE_MR_VALUE_STRING, value, std::char_traits<char>::length(value), 0, 0}};
}
OrvaleMRInfoEntry number(const char* key, double value) {
  return {key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, value, 0}};
}

// The framework: typical info, with the artwork of `artworks[next % size]`.
std::vector<const std::string*> artworks;
// Counts answers that carried artwork. With two pictures, 0, 1, 2, 3 serve the first, second,
// first and second.
std::size_t next = 0;

void getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback, void* context) {
  struct Answer {
    OrvaleMRInfoCallback callback;
    void* context;
  };
  // The submitted lambda has no captures and gets a single pointer, so callback and context travel
  // in a heap Answer. The lambda deletes it, which means each submitted task has to run exactly
  // once.
  queue->submit(queue, [](void* c) {
    const auto* answer = static_cast<Answer*>(c);
    std::vector<OrvaleMRInfoEntry> entries = {
        text(ORVALE_MR_INFO_TITLE, "A Fairly Typical Song Title"),
        text(ORVALE_MR_INFO_ARTIST, "Some Artist"),
        text(ORVALE_MR_INFO_ALBUM, "An Album (Deluxe Edition)"),
        number(ORVALE_MR_INFO_DURATION, 245.32),
        number(ORVALE_MR_INFO_ELAPSED_TIME, 12.75),
        number(ORVALE_MR_INFO_PLAYBACK_RATE, 1),
        {ORVALE_MR_INFO_TIMESTAMP, {ORVALE_MR_VALUE_DATE, nullptr, 0, 1700000000.125, 0}},
    };
    if (!artworks.empty()) {
      const std::string& artwork = *artworks[next++ % artworks.size()];
      entries.push_back({ORVALE_MR_INFO_ARTWORK_DATA,
                         {ORVALE_MR_VALUE_DATA, artwork.data(), artwork.size(), 0, 0}});
    }
    const OrvaleMRInfo info{entries.data(), entries.size()};
    // `info` points into `entries`, which ends with this lambda, so the receiver must copy what it
    // keeps before it returns.
    answer->callback(answer->context, &info);
    delete answer;
  }, new Answer{callback, context});
}

void getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                  void* context) {
  struct Answer {
    OrvaleMRIsPlayingCallback callback;
    void* context;
  };
  queue->submit(queue, [](void* c) {
    const auto* answer = static_cast<Answer*>(c);
    answer->callback(answer->context, 1);
    delete answer;
  }, new Answer{callback, context});
}

// Runs the bridge's refresh once per iteration with `pictures` as the
// artworks served in turn (none: no artwork).
void refreshes(benchmark::State& state, std::vector<const std::string*> pictures) {
  // Both globals outlive a benchmark, while the strings behind the pointers do not. Resetting them
  // here keeps a run from serving pictures of the one before.
  artworks = std::move(pictures);
  next = 0;
  InlineQueue queue;
  NullOutput output;
  NotificationCenter center;
  FrameworkBinding binding(queue, center);
  MediaRemoteTable mr;
  // The function goes in as void*, so the compiler cannot check that its signature fits the entry.
  binding.bind(MediaRemoteEntry::getNowPlayingInfo, reinterpret_cast<void*>(&getInfo), mr);
  binding.bind(MediaRemoteEntry::getNowPlayingApplicationIsPlaying,
               reinterpret_cast<void*>(&getIsPlaying), mr);
  Bridge bridge(mr, queue, output, center);
  for (auto _ : state) {
    bridge.refresh();
    // The drain belongs inside the timed loop: without it only the request would be measured, and
    // the answers would pile up.
    queue.drain();
  }
  if (!artworks.empty()) {
    // Counts raw artwork bytes, one picture per iteration, not the longer Base64 text. The
    // pictures are equally long, so the first stands for each.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(artworks.front()->size()));
  }
}

// 1 MiB of `fill`, with each 97th byte replaced by the low byte of its index: index 194 gives 194,
// index 291 gives 35. Pictures with different fills differ at all the other positions.
std::string artwork(char fill) {
  std::string bytes(1 << 20, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(i);
  return bytes;
}

void BM_BridgeRecordWithoutArtwork(benchmark::State& state) { refreshes(state, {}); }
BENCHMARK(BM_BridgeRecordWithoutArtwork);

void BM_BridgeRecordWithNewArtwork1MiB(benchmark::State& state) {
  const std::string a = artwork('a'), b = artwork('b');
  refreshes(state, {&a, &b});  // always differs from the last
}
BENCHMARK(BM_BridgeRecordWithNewArtwork1MiB)->Unit(benchmark::kMillisecond);

void BM_BridgeRecordWithUnchangedArtwork1MiB(benchmark::State& state) {
  const std::string a = artwork('a');
  // One picture makes the index `next % 1`, thus 0 each time, so only the first refresh of a run
  // can meet artwork that is new to the bridge.
  refreshes(state, {&a});
}
BENCHMARK(BM_BridgeRecordWithUnchangedArtwork1MiB)->Unit(benchmark::kMicrosecond);

// The pieces of the artwork path on their own.
void BM_BridgeArtworkSignature1MiB(benchmark::State& state) {
  const std::string a = artwork('a');
  for (auto _ : state) benchmark::DoNotOptimize(artworkSignature(a));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BridgeArtworkSignature1MiB)->Unit(benchmark::kMicrosecond);

void BM_BridgeBase64_1MiB(benchmark::State& state) {
  const std::string a = artwork('a');
  // Kept outside the loop so that its buffer can be reused from one iteration to the next.
  std::string text;
  for (auto _ : state) {
    base64Encode(a, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BridgeBase64_1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
