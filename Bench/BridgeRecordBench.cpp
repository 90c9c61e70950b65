// Cost of one now-playing record in the bridge: copying the framework's info,
// building the record, Base64 when artwork is sent, serialising, writing the
// line (to /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Records.h"

namespace {

using namespace orvale::mediaremote;

struct Info {
  std::vector<OrvaleMRInfoEntry> entries;
  OrvaleMRInfo info() const { return {entries.data(), entries.size()}; }
};

OrvaleMRInfoEntry text(const char* key, const char* value) {
  return {key, {ORVALE_MR_VALUE_STRING, value, std::char_traits<char>::length(value), 0, 0}};
}
OrvaleMRInfoEntry number(const char* key, double value) {
  return {key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, value, 0}};
}

Info typicalInfo(const std::string* artwork) {
  Info info;
  info.entries = {
      text(ORVALE_MR_INFO_TITLE, "A Fairly Typical Song Title"),
      text(ORVALE_MR_INFO_ARTIST, "Some Artist"),
      text(ORVALE_MR_INFO_ALBUM, "An Album (Deluxe Edition)"),
      number(ORVALE_MR_INFO_DURATION, 245.32),
      number(ORVALE_MR_INFO_ELAPSED_TIME, 12.75),
      number(ORVALE_MR_INFO_PLAYBACK_RATE, 1),
      {ORVALE_MR_INFO_TIMESTAMP, {ORVALE_MR_VALUE_DATE, nullptr, 0, 1700000000.125, 0}},
  };
  if (artwork != nullptr) {
    info.entries.push_back({ORVALE_MR_INFO_ARTWORK_DATA,
                            {ORVALE_MR_VALUE_DATA, artwork->data(), artwork->size(), 0, 0}});
  }
  return info;
}

// One record the way the bridge makes it, written to `fd`.
void oneRecord(const OrvaleMRInfo& info, std::uint64_t& lastArtworkSignature, int fd) {
  const InfoDictionary copy = copyInfo(&info);
  const Record record = nowPlayingRecord(copy, true, "com.example.player", lastArtworkSignature);
  if (const auto line = recordLine(record)) {
    benchmark::DoNotOptimize(::write(fd, line->data(), line->size()));
  }
}

std::string artwork(char fill) {
  std::string bytes(1 << 20, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(i);
  return bytes;
}

void BM_BridgeRecordWithoutArtwork(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Info info = typicalInfo(nullptr);
  std::uint64_t last = 0;
  for (auto _ : state) oneRecord(info.info(), last, fd);
  ::close(fd);
}
BENCHMARK(BM_BridgeRecordWithoutArtwork);

void BM_BridgeRecordWithNewArtwork1MiB(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string a = artwork('a'), b = artwork('b');
  const Info infos[2] = {typicalInfo(&a), typicalInfo(&b)};
  std::uint64_t last = 0;
  std::size_t i = 0;
  for (auto _ : state) oneRecord(infos[i++ & 1].info(), last, fd);  // always differs from the last
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  ::close(fd);
}
BENCHMARK(BM_BridgeRecordWithNewArtwork1MiB)->Unit(benchmark::kMillisecond);

void BM_BridgeRecordWithUnchangedArtwork1MiB(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string a = artwork('a');
  const Info info = typicalInfo(&a);
  std::uint64_t last = 0;
  oneRecord(info.info(), last, fd);  // sent in full once
  for (auto _ : state) oneRecord(info.info(), last, fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  ::close(fd);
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
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(a));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BridgeBase64_1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
