// The framework in this process, through a queue that keeps what is handed
// to it: callbacks arrive only through submit and run only when the queue
// runs them; notifications reach the queue's center.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Framework.h"
#include "MprisHarness.h"

namespace orvale::mpris::testing {
namespace {

using std::chrono::milliseconds;

// A serial queue that only stores work until the test runs it, and a center
// that records the names posted to it.
class RecordingQueue {
 public:
  RecordingQueue() {
    center_.post = [](const OrvaleMRNotificationCenter* center, const char* name) {
      auto* self = static_cast<RecordingQueue*>(center->impl);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->posted_.emplace_back(name);
      self->changed_.notify_all();
    };
    center_.impl = this;
    queue_.submit = [](const OrvaleMRDispatchQueue* queue, OrvaleMRWorkFunction work,
                       void* context) {
      auto* self = static_cast<RecordingQueue*>(queue->impl);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->work_.emplace_back(work, context);
      self->changed_.notify_all();
    };
    queue_.impl = this;
    queue_.defaultCenter = &center_;
  }

  const OrvaleMRDispatchQueue* handle() const { return &queue_; }

  // Waits until some work was submitted, then runs all of it.
  bool runSubmitted(milliseconds timeout = milliseconds(5000)) {
    std::deque<std::pair<OrvaleMRWorkFunction, void*>> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, timeout, [this] { return !work_.empty(); })) return false;
      work.swap(work_);
    }
    for (auto& [function, context] : work) function(context);
    return true;
  }

  bool waitForPost(const std::string& name, milliseconds timeout = milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& posted : posted_) {
        if (posted == name) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<OrvaleMRWorkFunction, void*>> work_;
  std::vector<std::string> posted_;
  OrvaleMRNotificationCenter center_{};
  OrvaleMRDispatchQueue queue_{};
};

struct Answers {
  int infoCalls = 0;
  std::vector<std::string> keys;
  std::string title;
  int playingCalls = 0;
  bool playing = false;
  int clientCalls = 0;
  std::string bundleID;
  std::string parent;
};

void onInfo(void* context, const OrvaleMRInfo* info) {
  auto& answers = *static_cast<Answers*>(context);
  ++answers.infoCalls;
  answers.keys.clear();
  if (info == nullptr) return;
  for (std::size_t i = 0; i < info->count; ++i) {
    const OrvaleMRInfoEntry& entry = info->entries[i];
    answers.keys.emplace_back(entry.key);
    if (std::string(entry.key) == ORVALE_MR_INFO_TITLE) {
      answers.title.assign(static_cast<const char*>(entry.value.bytes), entry.value.length);
    }
  }
}

void onPlaying(void* context, unsigned char playing) {
  auto& answers = *static_cast<Answers*>(context);
  ++answers.playingCalls;
  answers.playing = playing != 0;
}

void onClient(void* context, OrvaleMRNowPlayingClientRef client) {
  auto& answers = *static_cast<Answers*>(context);
  ++answers.clientCalls;
  const auto* c = reinterpret_cast<const Client*>(client);
  answers.bundleID = c != nullptr ? c->bundleID : "";
  answers.parent = c != nullptr ? c->parentBundleID.value_or("") : "";
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  std::unique_ptr<Child> startPlayer(const std::string& suffix,
                                     const std::vector<std::string>& properties) {
    std::vector<std::string> argv = {ORVALE_MPRIS_TEST_PLAYER, suffix};
    argv.insert(argv.end(), properties.begin(), properties.end());
    auto player = std::make_unique<Child>(argv);
    EXPECT_EQ(player->readLine(milliseconds(10000)), "ready") << suffix;
    return player;
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(FrameworkTest, CallbacksComeOnlyThroughSubmitAndRunOnce) {
  auto player = startPlayer("inproc", {"status=Playing", "title=Here", "desktop=org.example.App"});
  RecordingQueue queue;
  Answers answers;
  {
    Framework framework;
    framework.registerQueue(queue.handle());
    framework.getInfo(queue.handle(), onInfo, &answers);
    framework.getIsPlaying(queue.handle(), onPlaying, &answers);
    framework.getClient(queue.handle(), onClient, &answers);
    // Nothing ran on this stack: only the queue runs callbacks.
    EXPECT_EQ(answers.infoCalls + answers.playingCalls + answers.clientCalls, 0);
    while (answers.infoCalls == 0 && queue.runSubmitted()) {
    }
    EXPECT_EQ(answers.infoCalls, 1);
    EXPECT_EQ(answers.title, "Here");

    // Asked after the first info answer, the quick queries see the player.
    framework.getIsPlaying(queue.handle(), onPlaying, &answers);
    framework.getClient(queue.handle(), onClient, &answers);
    EXPECT_EQ(answers.playingCalls + answers.clientCalls, 2);  // the new pair waits for the queue
    ASSERT_TRUE(queue.runSubmitted());
    EXPECT_TRUE(answers.playing);
    EXPECT_EQ(answers.bundleID, "inproc");
    EXPECT_EQ(answers.parent, "org.example.App");

    player->write("status=Paused\n");
    EXPECT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE));
    player->write("title=There\n");
    EXPECT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
    player->write("quit\n");
    EXPECT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE));
    framework.getInfo(queue.handle(), onInfo, &answers);
    ASSERT_TRUE(queue.runSubmitted());
  }
  EXPECT_EQ(answers.infoCalls, 2);
  EXPECT_TRUE(answers.keys.empty());  // the player quit: no information
  EXPECT_EQ(answers.playingCalls, 2);
  EXPECT_EQ(answers.clientCalls, 2);
}

TEST_F(FrameworkTest, UnknownCommandsAndOddPositionsAreRefused) {
  RecordingQueue queue;
  Framework framework;
  for (const int command : {3, 6, -1, 100}) EXPECT_FALSE(framework.sendCommand(command)) << command;
  for (const int command : {0, 1, 2, 4, 5}) EXPECT_TRUE(framework.sendCommand(command)) << command;
  framework.setElapsedTime(std::numeric_limits<double>::quiet_NaN());
  framework.setElapsedTime(1e300);
  Answers answers;
  framework.getInfo(queue.handle(), onInfo, &answers);  // still answers after those
  ASSERT_TRUE(queue.runSubmitted());
  EXPECT_EQ(answers.infoCalls, 1);
}

}  // namespace
}  // namespace orvale::mpris::testing
