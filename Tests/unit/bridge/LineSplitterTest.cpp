// Command lines from standard input under a cap: a table of inputs cut into
// reads of every size, and a random stream against a plain reference.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LineSplitter.h"

namespace orvale::mediaremote {
namespace {

// The lines `input` gives with reads of `chunk` bytes; checks on the way
// that no more than the cap is ever held.
std::vector<std::string> split(const std::string& input, std::size_t cap, std::size_t chunk) {
  LineSplitter splitter(cap);
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    splitter.feed(std::string_view(input).substr(at, chunk), keep);
    EXPECT_LE(splitter.held(), cap);
  }
  splitter.finish(keep);
  return lines;
}

TEST(LineSplitter, Table) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines", "play\npause\n", {"play\n", "pause\n"}},
      {"last without line feed", "play\nnext", {"play\n", "next"}},
      {"exactly the cap", "12345678\nplay\n", {"12345678\n", "play\n"}},
      {"one over the cap", "123456789\nplay\n", {"play\n"}},
      {"long line, then lines", std::string(1000, 'x') + "\nplay\npause\n", {"play\n", "pause\n"}},
      {"long last line", "play\n" + std::string(1000, 'x'), {"play\n"}},
      {"two long lines",
       std::string(20, 'a') + "\n" + std::string(30, 'b') + "\nseek 1\n",
       {"seek 1\n"}},
      {"empty lines kept", "\n\nplay\n", {"\n", "\n", "play\n"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(split(c.input, 9, chunk), c.lines);
    }
  }
}

// Random lines of random lengths around the cap, cut at random places: the
// lines within the cap come out whole and in order, the others not at all.
TEST(LineSplitter, RandomStreamsAgainstAReference) {
  std::mt19937 random(20240611);
  constexpr std::size_t kCap = 64;
  for (int round = 0; round < 200; ++round) {
    std::string input;
    std::vector<std::string> expected;
    const int count = static_cast<int>(random() % 20);
    for (int i = 0; i < count; ++i) {
      std::string line(random() % (2 * kCap), static_cast<char>('a' + random() % 26));
      const bool last = i + 1 == count;
      const bool feed = !last || random() % 2 == 0;
      if (feed) line += '\n';
      if (line.size() <= kCap && !line.empty()) expected.push_back(line);
      input += line;
    }
    std::vector<std::string> got;
    LineSplitter splitter(kCap);
    const auto keep = [&](std::string_view line) { got.emplace_back(line); };
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 100, input.size() - at);
      splitter.feed(std::string_view(input).substr(at, n), keep);
      ASSERT_LE(splitter.held(), kCap);
      at += n;
    }
    splitter.finish(keep);
    EXPECT_EQ(got, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace orvale::mediaremote
