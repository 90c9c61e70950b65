// The entry points run on threads of the IPC layer while the main thread
// serves the queue: every call is answered once, and the hold's one-time
// effects happen once.
#include <atomic>
#include <thread>

#include "HelperFixture.h"

namespace orvale {
namespace {

using ThreadsTest = HelperFixture;

TEST_F(ThreadsTest, EntryPointsFromOtherThreadsOnlyQueueWork) {
  helper->start();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> replies{0};
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<fakes::FakeConnection>> connections(kThreads);
  for (auto& c : connections) c = std::make_shared<fakes::FakeConnection>();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      helper->shouldAcceptNewConnection(listener, connections[t]);
      for (int i = 0; i < kRounds; ++i) {
        helper->hold("x", 20, 3600, [&](std::optional<std::string>) { ++replies; });
        helper->heartbeat([&](bool) { ++replies; });
        helper->status([&](std::vector<std::uint8_t>) { ++replies; });
      }
      ++done;
    });
  }
  // The main thread serves the queue while the others submit.
  while (done.load() < kThreads) queue.runUntilIdle();
  for (auto& t : threads) t.join();
  queue.runUntilIdle();

  EXPECT_EQ(replies.load(), kThreads * kRounds * 3);
  EXPECT_TRUE(holding());
  // One hold turned lid sleep off; the others found it active.
  EXPECT_EQ(marker.operations, (std::vector<std::string>{"create"}));
  // Every connection was recorded: only the last one's end ends the hold.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(holding()) << t;
    connections[t]->invalidate();
    queue.runUntilIdle();
  }
  EXPECT_EQ(lastRelease(), HelperRelease::clientGone);
}

}  // namespace
}  // namespace orvale
