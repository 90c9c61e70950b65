// The framework in this process, through a queue that keeps what is handed
// to it: callbacks arrive only through submit and run only when the queue
// runs them; notifications reach the queue's center.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Framework.h"
#include "MprisFixture.h"
#include "SilentSocket.h"
#include "TempDir.h"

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

  void forgetPosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.clear();
  }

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

  // Waits until `name` has been posted, and forgets that post.
  bool waitForPost(const std::string& name, milliseconds timeout = milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (auto posted = posted_.begin(); posted != posted_.end(); ++posted) {
        if (*posted == name) {
          posted_.erase(posted);
          return true;
        }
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
  std::optional<double> elapsed;
  double timestamp = 0;
  double rate = -1;
  int playingCalls = 0;
  bool playing = false;
  int clientCalls = 0;
  std::string bundleID;
  std::string parent;
  std::string artwork;
  std::optional<double> artworkIdentity;
};

void onInfo(void* context, const OrvaleMRInfo* info) {
  auto& answers = *static_cast<Answers*>(context);
  ++answers.infoCalls;
  answers.keys.clear();
  answers.title.clear();
  answers.elapsed.reset();
  answers.artwork.clear();
  answers.artworkIdentity.reset();
  if (info == nullptr) return;
  for (std::size_t i = 0; i < info->count; ++i) {
    const OrvaleMRInfoEntry& entry = info->entries[i];
    const std::string key = entry.key;
    answers.keys.emplace_back(key);
    if (key == ORVALE_MR_INFO_TITLE) {
      answers.title.assign(static_cast<const char*>(entry.value.bytes), entry.value.length);
    }
    if (key == ORVALE_MR_INFO_ELAPSED_TIME) answers.elapsed = entry.value.number;
    if (key == ORVALE_MR_INFO_TIMESTAMP) answers.timestamp = entry.value.number;
    if (key == ORVALE_MR_INFO_PLAYBACK_RATE) answers.rate = entry.value.number;
    if (key == ORVALE_MR_INFO_ARTWORK_DATA) {
      answers.artwork.assign(static_cast<const char*>(entry.value.bytes), entry.value.length);
    }
    if (key == ORVALE_MR_INFO_ARTWORK_IDENTITY) answers.artworkIdentity = entry.value.number;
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

using FrameworkTest = MprisBusTest;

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

    queue.forgetPosts();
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

// The info now, through the queue; false when no answer came in time.
bool askInfo(Framework& framework, RecordingQueue& queue, Answers& answers,
             milliseconds timeout = milliseconds(5000)) {
  const int before = answers.infoCalls;
  framework.getInfo(queue.handle(), onInfo, &answers);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answers.infoCalls == before) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !queue.runSubmitted(left)) return false;
  }
  return true;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The player's own Position in seconds, and the wall-clock time it was read.
std::pair<double, double> playerPosition(Child& player) {
  player.write("position\n");
  const auto line = player.readLine();
  const double at = wallSeconds();
  return {line ? std::atof(line->c_str()) / 1e6 : -1, at};
}

struct Stats {
  long getAll = -1;
  long get = -1;
};

Stats playerStats(Child& player, milliseconds timeout = milliseconds(10000)) {
  player.write("stats\n");
  Stats stats;
  if (auto line = player.readLine(timeout)) {
    std::sscanf(line->c_str(), "GetAll=%ld Get=%ld", &stats.getAll, &stats.get);
  }
  return stats;
}

// Elapsed time against the player's own Position across play, pause, rate
// and seek, and no Position call for any of those answers: the position is
// extrapolated from what the signals said. Tolerance: 50 ms, the time
// between the two readings aside.
TEST_F(FrameworkTest, ElapsedFollowsThePlayerWithoutAskingIt) {
  auto player = startPlayer(
      "clock", {"status=Playing", "title=T", "rate=1", "position=5000000", "length=600000000"});
  RecordingQueue queue;
  Framework framework;
  framework.registerQueue(queue.handle());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, queue, answers));
  Stats before = playerStats(*player);

  const struct {
    const char* change;  // written to the player; "" for none
    const char* posted;  // the notification it gives
    double rate;         // the info's rate afterwards
    long reads;          // Position calls it costs
  } steps[] = {
      {"", nullptr, 1.0, 0},
      {"status=Paused\n", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 0.0, 0},
      {"status=Playing\n", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 1.0, 0},
      {"rate=2\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 2.0, 0},
      {"seeked 100000000\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 2.0, 0},
      {"rate=0.5\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.5, 0},
      {"status=Paused\n", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 0.0, 0},
      {"seeked 7000000\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.0, 0},
      {"status=Playing\n", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 0.5, 0},
      // Another track after a seek: that Seeked may have been its start.
      {"track U\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.5, 1},
      // Another track with no seek since the last one starts at 0.
      {"track W\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.5, 0},
      // Started elsewhere, Seeked before Metadata (as mpv-mpris does).
      {"track V 42000000\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.5, 1},
      // Started elsewhere, Metadata before Seeked.
      {"track X\nseeked 9000000\n", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 0.5, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    if (step.posted != nullptr) {
      queue.forgetPosts();
      player->write(step.change);
      ASSERT_TRUE(queue.waitForPost(step.posted));
    }
    std::this_thread::sleep_for(milliseconds(200));  // let the position move on
    ASSERT_TRUE(askInfo(framework, queue, answers));
    ASSERT_TRUE(answers.elapsed.has_value());
    EXPECT_EQ(answers.rate, step.rate);
    const auto [position, readAt] = playerPosition(*player);
    const double rate = step.rate;
    const double expected = *answers.elapsed + (readAt - answers.timestamp) * rate;
    // The reading comes back through a pipe: allow for that time too.
    EXPECT_NEAR(position, expected, 0.05 + (readAt - answers.timestamp) * rate * 0.1)
        << "elapsed " << *answers.elapsed << " at " << answers.timestamp;
    const Stats after = playerStats(*player);
    EXPECT_EQ(after.get - before.get, step.reads);
    EXPECT_EQ(after.getAll, before.getAll);
    before = after;
  }
}

// The cover's identity stays while its bytes do, and changes with them.
TEST_F(FrameworkTest, ArtworkIdentityFollowsTheBytes) {
  test::TempDir dir("orvale-art");
  const std::string cover = dir.path() + "/cover.png";
  std::ofstream(cover, std::ios::binary) << "first";
  auto player = startPlayer("art", {"status=Playing", "title=T", "art=file://" + cover});
  RecordingQueue queue;
  Framework framework;
  framework.registerQueue(queue.handle());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, queue, answers));
  ASSERT_EQ(answers.artwork, "first");
  ASSERT_TRUE(answers.artworkIdentity.has_value());
  const double first = *answers.artworkIdentity;

  queue.forgetPosts();
  player->write("title=U\n");  // a Metadata signal, the same cover
  ASSERT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, queue, answers));
  EXPECT_EQ(answers.artwork, "first");
  EXPECT_EQ(answers.artworkIdentity, first);

  std::ofstream(cover, std::ios::binary | std::ios::trunc) << "second, longer";
  queue.forgetPosts();
  player->write("title=V\n");
  ASSERT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, queue, answers));
  EXPECT_EQ(answers.artwork, "second, longer");
  ASSERT_TRUE(answers.artworkIdentity.has_value());
  EXPECT_NE(*answers.artworkIdentity, first);
}

// The same against mpv's own Position (read over the bus here, a round trip):
// play, pause, resume and a seek, each within 150 ms, and the next track within
// 500 ms (on a busy machine mpv holds a new track at its start for a while,
// which it does not signal); and, with every track started at 30 s (mpv-mpris
// then signals Seeked before the Metadata), the next track.
TEST_F(FrameworkTest, ElapsedFollowsMpv) {
  if (!haveProgram("mpv") || ::access(kMprisPlugin, R_OK) != 0) {
    GTEST_SKIP() << "mpv or mpv-mpris is not installed";
  }
  const char* const name = "org.mpris.MediaPlayer2.mpv";
  test::TempDir dir("orvale-mpv");
  const std::string track = dir.path() + "/long.wav";
  const std::string next = dir.path() + "/next.wav";
  writeTrack(track, "Long", "Band", "Album", 120);
  writeTrack(next, "Next", "Band", "Album", 120);
  PlayerProbe probe(bus_->address());

  struct Step {
    const char* action;  // a method of mpv's player; "" for none
    const char* posted;
    double rate;
    double tolerance = 0.15;  // seconds
  };
  const struct {
    std::vector<std::string> options;
    std::vector<Step> steps;
  } runs[] = {
      {{},
       {{"", nullptr, 1.0},
        {"Pause", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 0.0},
        {"Play", ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE, 1.0},
        {"Seek", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0},
        {"Next", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0, 0.5}}},
      {{"--start=30"},
       {{"", nullptr, 1.0}, {"Next", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0, 0.5}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.options.empty() ? "from 0" : run.options.front());
    Child mpv(mpvCommand({track, next}, run.options));
    ASSERT_TRUE(probe.waitForName(name, milliseconds(10000)));
    RecordingQueue queue;
    Framework framework;
    framework.registerQueue(queue.handle());
    Answers answers;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (answers.title != "Long" || answers.rate != 1.0 || !answers.elapsed) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mpv never played";
      std::this_thread::sleep_for(milliseconds(50));
      ASSERT_TRUE(askInfo(framework, queue, answers));
    }
    for (const Step& step : run.steps) {
      SCOPED_TRACE(step.action);
      if (step.posted != nullptr) {
        queue.forgetPosts();
        if (std::string(step.action) == "Seek") {
          ASSERT_TRUE(probe.seek(name, 30000000));
        } else {
          ASSERT_TRUE(probe.call(name, step.action));
        }
        ASSERT_TRUE(queue.waitForPost(step.posted));
      }
      std::this_thread::sleep_for(milliseconds(300));
      ASSERT_TRUE(askInfo(framework, queue, answers));
      ASSERT_TRUE(answers.elapsed.has_value());
      EXPECT_EQ(answers.rate, step.rate);
      const std::optional<std::int64_t> position = probe.positionUs(name);
      const double readAt = wallSeconds();
      ASSERT_TRUE(position.has_value());
      const double expected = *answers.elapsed + (readAt - answers.timestamp) * step.rate;
      EXPECT_NEAR(static_cast<double>(*position) / 1e6, expected, step.tolerance)
          << "elapsed " << *answers.elapsed << " at " << answers.timestamp;
    }
    mpv.stop();
    ASSERT_TRUE(probe.waitForName(name, milliseconds(10000), false)) << "mpv's name outlived it";
  }
}

// A bus that takes the connection and never finishes the handshake: the
// framework answers "nothing playing" within the connect bound, not after
// sd-bus's own 90 s.
TEST_F(FrameworkTest, BusThatNeverFinishesTheHandshake) {
  test::TempDir dir("orvale-hs");
  const test::SilentSocket silent(dir.path() + "/bus");  // accepts, never answers
  ASSERT_TRUE(silent.listening());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);

  RecordingQueue queue;
  Answers answers;
  {
    Framework framework;
    framework.registerQueue(queue.handle());
    EXPECT_TRUE(askInfo(framework, queue, answers, kConnectTimeout + milliseconds(3000)));
    EXPECT_TRUE(answers.keys.empty());
  }  // and closing does not wait for the peer either
  EXPECT_EQ(answers.infoCalls, 1);
}

// The bridge's side of an attached framework, as a small loop on the test's
// thread: the watch keeps what the framework armed; drive() runs the queue's
// work and, between, waits for the armed descriptor or deadline with poll.
class LoopWatch {
 public:
  LoopWatch() {
    handle_.arm = [](const OrvaleMRDescriptorWatch* watch, int armedFd, short armedEvents,
                     std::uint64_t armedDeadlineUs, OrvaleMRWorkFunction armedFired,
                     void* armedContext) {
      auto& self = *static_cast<LoopWatch*>(watch->impl);
      self.fd = armedFired != nullptr ? armedFd : -1;
      self.events = armedEvents;
      self.deadlineUs = armedFired != nullptr ? armedDeadlineUs : kNever;
      self.fired = armedFired;
      self.context = armedContext;
    };
    handle_.impl = this;
  }
  const OrvaleMRDescriptorWatch* handle() const { return &handle_; }

  // Runs the loop until `done` holds or `limit` passes; false then.
  template <typename Done>
  bool drive(RecordingQueue& queue, Done done, milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (queue.runSubmitted(milliseconds(0))) {
      }
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      auto wait = std::chrono::duration_cast<milliseconds>(end - now);
      if (deadlineUs != kNever) {
        wait = std::min(wait, std::chrono::duration_cast<milliseconds>(
                                  std::chrono::microseconds(deadlineUs) -
                                  now.time_since_epoch()));
      }
      pollfd watched{fd, events, 0};
      const int ready = ::poll(&watched, fd >= 0 ? 1 : 0,
                               static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
      const bool due = deadlineUs != kNever && monotonicUs() >= deadlineUs;
      if ((ready > 0 || due) && fired != nullptr) std::exchange(fired, nullptr)(context);
    }
  }

  static std::uint64_t monotonicUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  int fd = -1;
  short events = 0;
  std::uint64_t deadlineUs = kNever;
  OrvaleMRWorkFunction fired = nullptr;
  void* context = nullptr;

 private:
  OrvaleMRDescriptorWatch handle_{};
};

// Attached, the framework never waits on the queue's thread: with a bus that
// never finishes its handshake, the first round returns at once with the
// connection's descriptor and the connect bound armed; at the bound the
// connection is dropped and "no information" is the answer.
TEST_F(FrameworkTest, AttachedItNeverWaitsOnTheQueuesThread) {
  test::TempDir dir("orvale-at");
  const test::SilentSocket silent(dir.path() + "/bus");  // accepts, never answers
  ASSERT_TRUE(silent.listening());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);

  RecordingQueue queue;
  LoopWatch watch;
  Framework framework(queue.handle(), watch.handle());
  EXPECT_TRUE(framework.attached());
  const std::uint64_t before = LoopWatch::monotonicUs();
  ASSERT_TRUE(queue.runSubmitted(milliseconds(0))) << "the first round is queued at once";
  EXPECT_GE(watch.fd, 0) << "the handshake goes on without the thread waiting for it";
  const auto bound = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout).count());
  EXPECT_GT(watch.deadlineUs, before);
  EXPECT_LE(watch.deadlineUs, LoopWatch::monotonicUs() + bound);

  framework.registerQueue(queue.handle());
  Answers answers;
  framework.getInfo(queue.handle(), onInfo, &answers);
  ASSERT_TRUE(watch.drive(queue, [&] { return answers.infoCalls == 1; },
                          kConnectTimeout + milliseconds(3000)));
  EXPECT_TRUE(answers.keys.empty());
  EXPECT_EQ(watch.fd, -1) << "the dropped connection is not watched";
  EXPECT_NE(watch.deadlineUs, LoopWatch::kNever) << "a later connect is armed";
}

// Attached, the same rounds follow a player: the info comes from what it
// has, a change posts the info notification, and a command reaches it.
TEST_F(FrameworkTest, AttachedItFollowsAPlayer) {
  auto player = startPlayer("one", {"status=Playing", "title=First", "rate=1"});
  RecordingQueue queue;
  LoopWatch watch;
  Framework framework(queue.handle(), watch.handle());
  framework.registerQueue(queue.handle());
  Answers answers;
  framework.getInfo(queue.handle(), onInfo, &answers);
  ASSERT_TRUE(watch.drive(queue, [&] { return answers.infoCalls == 1; }, milliseconds(5000)));
  EXPECT_EQ(answers.title, "First");

  queue.forgetPosts();
  player->write("title=Second\n");
  const auto infoPosted = [&] {
    return queue.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, milliseconds(0));
  };
  ASSERT_TRUE(watch.drive(queue, infoPosted, milliseconds(5000)));
  framework.getInfo(queue.handle(), onInfo, &answers);
  ASSERT_TRUE(watch.drive(queue, [&] { return answers.infoCalls == 2; }, milliseconds(5000)));
  EXPECT_EQ(answers.title, "Second");

  EXPECT_TRUE(framework.sendCommand(1));  // Pause, sent by a round
  std::optional<std::string> line;
  ASSERT_TRUE(watch.drive(
      queue, [&] { return (line = player->readLine(milliseconds(20))).has_value(); },
      milliseconds(5000)));
  EXPECT_EQ(line, "Pause");
}

// One player that floods invalidations and then stops answering: the other
// player's change still reaches the bridge at once, the stalled player's
// time-out is not followed by property-by-property reads, and the flood
// costs a few GetAll calls, not one each.
TEST_F(FrameworkTest, StalledOrFloodingPlayerDelaysNoOtherPlayer) {
  auto bad = startPlayer("bad", {"status=Playing", "title=Bad", "rate=1", "position=0"});
  RecordingQueue queue;
  Framework framework;
  framework.registerQueue(queue.handle());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, queue, answers));
  ASSERT_EQ(answers.title, "Bad");
  queue.forgetPosts();
  auto good = startPlayer("good", {"status=Playing", "title=Good", "rate=1", "position=0"});
  ASSERT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, queue, answers));
  ASSERT_EQ(answers.title, "Good");

  queue.forgetPosts();
  bad->write("flood 2000\n");
  bad->write("flood 3\nhang 3000\n");
  good->write("title=Still good\n");
  // Not a figure: a stalled framework takes seconds here.
  EXPECT_TRUE(queue.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, milliseconds(1500)));
  ASSERT_TRUE(askInfo(framework, queue, answers, milliseconds(1500)));
  EXPECT_EQ(answers.title, "Still good");

  // Its signals come in order: once it is chosen for playing again, the
  // whole flood has been handled.
  queue.forgetPosts();
  bad->write("status=Paused\nstatus=Playing\n");
  ASSERT_TRUE(
      queue.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE, milliseconds(10000)));
  const Stats stats = playerStats(*bad);
  EXPECT_LE(stats.getAll, 20);                                      // not one per invalidation
  EXPECT_LE(stats.get, stats.getAll) << "GetAll=" << stats.getAll;  // nothing one by one
}

// Answers up to the call time-out are taken; a player slower than that is
// left out, and not asked property by property nor again before the back-off.
TEST_F(FrameworkTest, LateAndSilentPlayers) {
  auto late = startPlayer("late", {"status=Paused", "title=Late", "position=0", "delay=150"});
  auto silent =
      startPlayer("silent", {"status=Playing", "title=Silent", "position=0", "delay=900"});
  RecordingQueue queue;
  Framework framework;
  framework.registerQueue(queue.handle());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, queue, answers, kCallTimeout + milliseconds(3000)));
  EXPECT_EQ(answers.title, "Late");  // the silent one timed out: never chosen
  std::this_thread::sleep_for(milliseconds(1500));
  const Stats stats = playerStats(*silent);
  EXPECT_EQ(stats.getAll, 1);
  EXPECT_EQ(stats.get, 1);  // its DesktopEntry; no fallback after the time-out
}

}  // namespace
}  // namespace orvale::mpris::testing
