// The framework in this process, on a loop of the test's own that stands for
// the bridge's: callbacks arrive only through submit and run only when the
// loop runs them; notifications reach the queue's center; the framework's
// rounds run when the loop fires what it armed.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FailingAllocations.h"
#include "Framework.h"
#include "MprisFixture.h"
#include "Posix/UniqueFd.h"
#include "SilentSocket.h"
#include "TempDir.h"

namespace orvale::mpris::testing {
namespace {

using std::chrono::milliseconds;

std::uint64_t monotonicUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The bridge's side of the framework as a small loop on the test's thread: a
// serial queue that keeps what is submitted until the loop runs it, a center
// that records the names posted to it, and the descriptor watch. drive() is
// the loop: it runs the queued work and, between, waits with poll for the
// armed descriptor, the armed deadline or new work.
class Loop {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  Loop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    center_.post = [](const OrvaleMRNotificationCenter* center, const char* name) {
      auto& self = *static_cast<Loop*>(center->impl);
      const AllowAllocations allow;
      const std::lock_guard<std::mutex> lock(self.mutex_);
      self.posted_.emplace_back(name);
    };
    center_.impl = this;
    queue_.submit = [](const OrvaleMRDispatchQueue* queue, OrvaleMRWorkFunction work,
                       void* context) {
      auto& self = *static_cast<Loop*>(queue->impl);
      {
        const AllowAllocations allow;
        const std::lock_guard<std::mutex> lock(self.mutex_);
        self.work_.emplace_back(work, context);
      }
      const std::uint64_t one = 1;
      (void)!::write(self.wake_.get(), &one, sizeof one);
    };
    queue_.impl = this;
    queue_.defaultCenter = &center_;
    watch_.arm = [](const OrvaleMRDescriptorWatch* watch, int fd, short events,
                    std::uint64_t deadlineUs, OrvaleMRWorkFunction fired, void* context) {
      auto& self = *static_cast<Loop*>(watch->impl);
      self.fd_ = fired != nullptr ? fd : -1;
      self.events_ = events;
      self.deadlineUs_ = fired != nullptr ? deadlineUs : kNever;
      self.fired_ = fired;
      self.context_ = context;
    };
    watch_.impl = this;
  }

  const OrvaleMRDispatchQueue* queue() const { return &queue_; }
  const OrvaleMRDescriptorWatch* watch() const { return &watch_; }
  int watchedFd() const { return fd_; }
  std::uint64_t deadlineUs() const { return deadlineUs_; }

  // Runs what is queued now; false when nothing was.
  bool runQueued() {
    std::vector<std::pair<OrvaleMRWorkFunction, void*>> work;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      work.swap(work_);
    }
    for (auto& [function, context] : work) run(function, context);
    return !work.empty();
  }

  // Runs the loop until `done` holds or `limit` passes; false then.
  template <typename Done>
  bool drive(Done done, milliseconds limit) {
    const std::uint64_t end = monotonicUs() + static_cast<std::uint64_t>(limit.count()) * 1000;
    for (;;) {
      runQueued();
      if (done()) return true;
      const std::uint64_t now = monotonicUs();
      if (now >= end) return false;
      const std::uint64_t until = std::min(end, deadlineUs_);
      const int waitMs = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_, events_, 0}};
      (void)::poll(fds, fd_ >= 0 ? 2 : 1, waitMs);
      std::uint64_t count = 0;
      if ((fds[0].revents & POLLIN) != 0) (void)!::read(wake_.get(), &count, sizeof count);
      const bool ready = fd_ >= 0 && fds[1].revents != 0;
      const bool due = deadlineUs_ != kNever && monotonicUs() >= deadlineUs_;
      if ((ready || due) && fired_ != nullptr) run(std::exchange(fired_, nullptr), context_);
    }
  }

  // Runs the loop for `time`.
  void runFor(milliseconds time) {
    drive([] { return false; }, time);
  }

  void forgetPosts() {
    const std::lock_guard<std::mutex> lock(mutex_);
    posted_.clear();
  }

  // Runs the loop until `name` has been posted, and forgets that post.
  bool waitForPost(const std::string& name, milliseconds limit = milliseconds(5000)) {
    return drive([&] { return takePost(name); }, limit);
  }

  // With `failing`, the framework's work runs under FailAllocations.
  bool failing = false;
  int runs = 0;  // work run and watches fired

 private:
  void run(OrvaleMRWorkFunction function, void* context) {
    ++runs;
    if (!failing) return function(context);
    const FailAllocations fail;
    function(context);
  }

  bool takePost(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto posted = std::find(posted_.begin(), posted_.end(), name);
    if (posted == posted_.end()) return false;
    posted_.erase(posted);
    return true;
  }

  UniqueFd wake_;  // eventfd: work was submitted
  std::mutex mutex_;
  std::vector<std::pair<OrvaleMRWorkFunction, void*>> work_;
  std::vector<std::string> posted_;
  int fd_ = -1;
  short events_ = 0;
  std::uint64_t deadlineUs_ = kNever;
  OrvaleMRWorkFunction fired_ = nullptr;
  void* context_ = nullptr;
  OrvaleMRNotificationCenter center_{};
  OrvaleMRDispatchQueue queue_{};
  OrvaleMRDescriptorWatch watch_{};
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

// The callbacks stand for the bridge: they may allocate whatever the
// framework is put through.
void onInfo(void* context, const OrvaleMRInfo* info) {
  const AllowAllocations allow;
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
  const AllowAllocations allow;
  auto& answers = *static_cast<Answers*>(context);
  ++answers.clientCalls;
  const auto* c = reinterpret_cast<const Client*>(client);
  answers.bundleID = c != nullptr ? c->bundleID : "";
  answers.parent = c != nullptr ? c->parentBundleID.value_or("") : "";
}

// The info now, through the loop; false when no answer came in time.
bool askInfo(Framework& framework, Loop& loop, Answers& answers,
             milliseconds timeout = milliseconds(5000)) {
  const int before = answers.infoCalls;
  framework.getInfo(loop.queue(), onInfo, &answers);
  return loop.drive([&] { return answers.infoCalls > before; }, timeout);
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

using FrameworkTest = MprisBusTest;

TEST_F(FrameworkTest, CallbacksComeOnlyThroughSubmitAndRunOnce) {
  auto player = startPlayer("inproc", {"status=Playing", "title=Here", "desktop=org.example.App"});
  Loop loop;
  Answers answers;
  {
    Framework framework(loop.queue(), loop.watch());
    framework.registerQueue(loop.queue());
    framework.getInfo(loop.queue(), onInfo, &answers);
    framework.getIsPlaying(loop.queue(), onPlaying, &answers);
    framework.getClient(loop.queue(), onClient, &answers);
    // Nothing ran on this stack: only the loop runs callbacks.
    EXPECT_EQ(answers.infoCalls + answers.playingCalls + answers.clientCalls, 0);
    ASSERT_TRUE(loop.drive([&] { return answers.infoCalls == 1; }, milliseconds(5000)));
    EXPECT_EQ(answers.title, "Here");

    // Asked after the first info answer, the quick queries see the player.
    framework.getIsPlaying(loop.queue(), onPlaying, &answers);
    framework.getClient(loop.queue(), onClient, &answers);
    EXPECT_EQ(answers.playingCalls + answers.clientCalls, 2);  // the new pair waits for the loop
    ASSERT_TRUE(loop.runQueued());
    EXPECT_TRUE(answers.playing);
    EXPECT_EQ(answers.bundleID, "inproc");
    EXPECT_EQ(answers.parent, "org.example.App");

    loop.forgetPosts();
    player->write("status=Paused\n");
    EXPECT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE));
    loop.forgetPosts();
    player->write("title=There\n");
    EXPECT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
    ASSERT_TRUE(askInfo(framework, loop, answers));
    EXPECT_EQ(answers.title, "There");
    player->write("quit\n");
    EXPECT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE));
    framework.getInfo(loop.queue(), onInfo, &answers);
    ASSERT_TRUE(loop.runQueued());
  }
  EXPECT_EQ(answers.infoCalls, 3);
  EXPECT_TRUE(answers.keys.empty());  // the player quit: no information
  EXPECT_EQ(answers.playingCalls, 2);
  EXPECT_EQ(answers.clientCalls, 2);
}

TEST_F(FrameworkTest, UnknownCommandsAndOddPositionsAreRefused) {
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  for (const int command : {3, 6, -1, 100}) EXPECT_FALSE(framework.sendCommand(command)) << command;
  for (const int command : {0, 1, 2, 4, 5}) EXPECT_TRUE(framework.sendCommand(command)) << command;
  framework.setElapsedTime(std::numeric_limits<double>::quiet_NaN());
  framework.setElapsedTime(1e300);
  Answers answers;
  EXPECT_TRUE(askInfo(framework, loop, answers));  // still answers after those
  EXPECT_EQ(answers.infoCalls, 1);
}

// Commands and seeks go out from the loop's thread to the now-playing player.
TEST_F(FrameworkTest, CommandsReachTheNowPlayingPlayer) {
  auto player = startPlayer("one", {"status=Playing", "title=First", "canseek=1", "trackid=/t/1"});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers));
  ASSERT_EQ(answers.title, "First");
  EXPECT_TRUE(framework.sendCommand(1));
  framework.setElapsedTime(12.5);
  for (const char* expected : {"Pause", "SetPosition /t/1 12500000"}) {
    std::optional<std::string> line;
    ASSERT_TRUE(loop.drive([&] { return (line = player->readLine(milliseconds(20))).has_value(); },
                           milliseconds(5000)));
    EXPECT_EQ(line, expected);
  }
}

// Elapsed time against the player's own Position across play, pause, rate
// and seek, and no Position call for any of those answers: the position is
// extrapolated from what the signals said. Tolerance: 50 ms, the time
// between the two readings aside.
TEST_F(FrameworkTest, ElapsedFollowsThePlayerWithoutAskingIt) {
  auto player = startPlayer(
      "clock", {"status=Playing", "title=T", "rate=1", "position=5000000", "length=600000000"});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers));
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
      loop.forgetPosts();
      player->write(step.change);
      ASSERT_TRUE(loop.waitForPost(step.posted));
    }
    loop.runFor(milliseconds(200));  // the position moves on
    ASSERT_TRUE(askInfo(framework, loop, answers));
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

// A player that stops is at 0 (the test player, like real ones, resets its
// Position on Stop and plays again from there): elapsed is 0 while stopped,
// and after a restart it counts from the restart, not from where the player
// was before it stopped; a Seeked after the stop is taken as said. No
// Position call for any of it.
TEST_F(FrameworkTest, StoppedMeansStopped) {
  auto player = startPlayer(
      "stop", {"status=Playing", "title=T", "rate=1", "position=29000000", "length=600000000"});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers));
  ASSERT_GE(answers.elapsed.value_or(0), 29.0);
  Stats before = playerStats(*player);

  const struct {
    const char* change;
    double rate;   // the info's rate afterwards
    double least;  // elapsed is within [least, most]
    double most;
  } steps[] = {
      {"status=Stopped\n", 0.0, 0.0, 0.0},
      {"status=Playing\n", 1.0, 0.15, 0.6},  // 200 ms after the restart, not 29.2 s
      {"status=Stopped\n", 0.0, 0.0, 0.0},
      {"status=Paused\n", 0.0, 0.0, 0.0},                   // paused from a stop: still at 0
      {"status=Stopped\nseeked 3000000\n", 0.0, 3.0, 3.0},  // the player says otherwise
      {"status=Playing\n", 1.0, 3.15, 3.6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    loop.forgetPosts();
    player->write(step.change);
    ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE));
    loop.runFor(milliseconds(200));
    ASSERT_TRUE(askInfo(framework, loop, answers));
    ASSERT_TRUE(answers.elapsed.has_value());
    EXPECT_EQ(answers.rate, step.rate);
    EXPECT_GE(*answers.elapsed, step.least);
    EXPECT_LE(*answers.elapsed, step.most);
    const auto [position, readAt] = playerPosition(*player);
    const double expected = *answers.elapsed + (readAt - answers.timestamp) * step.rate;
    EXPECT_NEAR(position, expected, 0.05 + (readAt - answers.timestamp) * step.rate * 0.1);
    const Stats after = playerStats(*player);
    EXPECT_EQ(after.get - before.get, 0);
    before = after;
  }
}

// The cover's identity stays while its bytes do, and changes with them.
TEST_F(FrameworkTest, ArtworkIdentityFollowsTheBytes) {
  test::TempDir dir("orvale-art");
  const std::string cover = dir.path() + "/cover.png";
  std::ofstream(cover, std::ios::binary) << "first";
  auto player = startPlayer("art", {"status=Playing", "title=T", "art=file://" + cover});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers));
  ASSERT_EQ(answers.artwork, "first");
  ASSERT_TRUE(answers.artworkIdentity.has_value());
  const double first = *answers.artworkIdentity;

  loop.forgetPosts();
  player->write("title=U\n");  // a Metadata signal, the same cover
  ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, loop, answers));
  EXPECT_EQ(answers.artwork, "first");
  EXPECT_EQ(answers.artworkIdentity, first);

  std::ofstream(cover, std::ios::binary | std::ios::trunc) << "second, longer";
  loop.forgetPosts();
  player->write("title=V\n");
  ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, loop, answers));
  EXPECT_EQ(answers.artwork, "second, longer");
  ASSERT_TRUE(answers.artworkIdentity.has_value());
  EXPECT_NE(*answers.artworkIdentity, first);
}

// A cover file read that takes long: the file is read on another thread, the
// loop goes on meanwhile, an info query waits for it at most kCallTimeout
// and is then answered without a cover, and the cover's arrival posts the
// info notification.
namespace slow {
std::mutex mutex;
std::condition_variable changed;
bool released = false;
std::optional<std::thread::id> thread;

ArtworkRead read(const std::string& path, std::size_t cap,
                 const std::optional<FileIdentity>& known) {
  std::unique_lock<std::mutex> lock(mutex);
  thread = std::this_thread::get_id();
  changed.wait_for(lock, std::chrono::seconds(20), [] { return released; });
  return readArtworkFileIfChanged(path, cap, known);
}
}  // namespace slow

TEST_F(FrameworkTest, CoverIsReadOffTheLoop) {
  {
    const std::lock_guard<std::mutex> lock(slow::mutex);
    slow::released = false;
    slow::thread.reset();
  }
  test::TempDir dir("orvale-slow");
  const std::string cover = dir.path() + "/cover.png";
  std::ofstream(cover, std::ios::binary) << "slow";
  auto player = startPlayer("slow", {"status=Playing", "title=T", "art=file://" + cover});
  Loop loop;
  Framework framework(loop.queue(), loop.watch(), &slow::read);
  framework.registerQueue(loop.queue());
  Answers answers;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(askInfo(framework, loop, answers, kCallTimeout + milliseconds(3000)));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kCallTimeout - milliseconds(50));
  EXPECT_EQ(answers.title, "T");
  EXPECT_EQ(answers.artwork, "") << "answered without the cover being read";
  {
    const std::lock_guard<std::mutex> lock(slow::mutex);
    ASSERT_TRUE(slow::thread.has_value());
    EXPECT_NE(*slow::thread, std::this_thread::get_id());
    slow::released = true;
  }
  slow::changed.notify_all();
  loop.forgetPosts();
  ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, loop, answers));
  EXPECT_EQ(answers.artwork, "slow");
}

// The same against mpv's own Position (read over the bus here, a round trip):
// play, pause and resume each within 150 ms, a seek and the next track within
// 500 ms (on a busy machine mpv holds a new track at its start, and a seek's
// target, for a while, which it does not signal; a missed seek or track would
// be off by some 30 s); and, with every track started at 30 s (mpv-mpris then
// signals Seeked before the Metadata), the next track.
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
        {"Seek", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0, 0.5},
        {"Next", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0, 0.5}}},
      {{"--start=30"},
       {{"", nullptr, 1.0}, {"Next", ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, 1.0, 0.5}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.options.empty() ? "from 0" : run.options.front());
    Child mpv(mpvCommand({track, next}, run.options));
    ASSERT_TRUE(probe.waitForName(name, milliseconds(10000)));
    Loop loop;
    Framework framework(loop.queue(), loop.watch());
    framework.registerQueue(loop.queue());
    Answers answers;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (answers.title != "Long" || answers.rate != 1.0 || !answers.elapsed) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mpv never played";
      loop.runFor(milliseconds(50));
      ASSERT_TRUE(askInfo(framework, loop, answers));
    }
    for (const Step& step : run.steps) {
      SCOPED_TRACE(step.action);
      if (step.posted != nullptr) {
        loop.forgetPosts();
        if (std::string(step.action) == "Seek") {
          ASSERT_TRUE(probe.seek(name, 30000000));
        } else {
          ASSERT_TRUE(probe.call(name, step.action));
        }
        ASSERT_TRUE(loop.waitForPost(step.posted));
      }
      loop.runFor(milliseconds(300));
      ASSERT_TRUE(askInfo(framework, loop, answers));
      ASSERT_TRUE(answers.elapsed.has_value());
      EXPECT_EQ(answers.rate, step.rate);
      // mpv's position is read at some instant between the asking and the
      // answer: what the framework said must match one of them.
      const double askedAt = wallSeconds();
      const std::optional<std::int64_t> position = probe.positionUs(name);
      const double readAt = wallSeconds();
      ASSERT_TRUE(position.has_value());
      const double earliest = *answers.elapsed + (askedAt - answers.timestamp) * step.rate;
      const double latest = *answers.elapsed + (readAt - answers.timestamp) * step.rate;
      const double seconds = static_cast<double>(*position) / 1e6;
      EXPECT_GE(seconds, earliest - step.tolerance)
          << "elapsed " << *answers.elapsed << " at " << answers.timestamp;
      EXPECT_LE(seconds, latest + step.tolerance)
          << "elapsed " << *answers.elapsed << " at " << answers.timestamp;
    }
    mpv.stop();
    ASSERT_TRUE(probe.waitForName(name, milliseconds(10000), false)) << "mpv's name outlived it";
  }
}

// A bus that takes the connection and never finishes the handshake: no round
// waits for it (the first one returns at once with the connection's
// descriptor and the connect bound armed), an info query is answered with
// "nothing playing" once the bound has passed, not after sd-bus's own 90 s,
// and the dropped connection is tried again later. A query still waiting
// when the framework goes is answered too, once.
TEST_F(FrameworkTest, BusThatNeverFinishesTheHandshake) {
  test::TempDir dir("orvale-hs");
  const test::SilentSocket silent(dir.path() + "/bus");  // accepts, never answers
  ASSERT_TRUE(silent.listening());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);

  Loop loop;
  Answers answers;
  {
    Framework framework(loop.queue(), loop.watch());
    const std::uint64_t before = monotonicUs();
    ASSERT_TRUE(loop.runQueued()) << "the first round is queued at once";
    EXPECT_GE(loop.watchedFd(), 0) << "the handshake goes on without the loop waiting for it";
    const auto bound = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout).count());
    EXPECT_GT(loop.deadlineUs(), before);
    EXPECT_LE(loop.deadlineUs(), monotonicUs() + bound);

    framework.registerQueue(loop.queue());
    framework.getInfo(loop.queue(), onInfo, &answers);
    ASSERT_TRUE(
        loop.drive([&] { return answers.infoCalls == 1; }, kConnectTimeout + milliseconds(3000)));
    EXPECT_TRUE(answers.keys.empty());
    EXPECT_EQ(loop.watchedFd(), -1) << "the dropped connection is not watched";
    EXPECT_NE(loop.deadlineUs(), Loop::kNever) << "a later connect is armed";

    ASSERT_TRUE(loop.drive([&] { return loop.watchedFd() >= 0; }, kReconnectInterval * 2));
    framework.getInfo(loop.queue(), onInfo, &answers);  // waits: connecting again
    loop.runQueued();
    EXPECT_EQ(answers.infoCalls, 1);
  }  // and closing does not wait for the peer either
  loop.runQueued();
  EXPECT_EQ(answers.infoCalls, 2);
  EXPECT_TRUE(answers.keys.empty());
}

// A failure that lasts (here every allocation fails) is contained once and
// never makes a busy loop: a round that fails is not run again at once but
// at its next deadline, at most kRetryAfterFailure later, and the failure is
// written once. Once memory is back, the query that waited is answered, once.
TEST_F(FrameworkTest, AFailedRoundIsNotRunAgainAtOnce) {
#ifdef ORVALE_SANITIZER_OWNS_NEW
  GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation can be made to fail";
#endif
  auto player = startPlayer("memory", {"status=Playing", "title=Back"});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  framework.getInfo(loop.queue(), onInfo, &answers);  // waits: connecting

  ::testing::internal::CaptureStderr();
  loop.failing = true;
  const int before = loop.runs;
  const milliseconds lasting(1000);
  EXPECT_FALSE(loop.drive([&] { return answers.infoCalls > 0; }, lasting));
  const int rounds = loop.runs - before;
  loop.failing = false;
  const std::string error = ::testing::internal::GetCapturedStderr();
  // A busy loop runs thousands of rounds in that time; the bus's own
  // messages wake a few more than the retries.
  EXPECT_LE(rounds, 2 * (lasting / kRetryAfterFailure) + 10);
  EXPECT_GE(rounds, 2);
  const std::string line = "OrvaleMprisMediaRemote: out of memory; an event was dropped\n";
  EXPECT_EQ(error, line);

  ASSERT_TRUE(loop.drive([&] { return answers.infoCalls > 0; }, milliseconds(3000)));
  loop.runFor(milliseconds(200));
  EXPECT_EQ(answers.infoCalls, 1);
  // And the framework finds the player again (a connection that failed
  // half-way is closed and made again).
  const auto deadline = std::chrono::steady_clock::now() + kReconnectInterval + milliseconds(5000);
  while (answers.title != "Back" && std::chrono::steady_clock::now() < deadline) {
    loop.runFor(milliseconds(100));
    ASSERT_TRUE(askInfo(framework, loop, answers));
  }
  EXPECT_EQ(answers.title, "Back");
}

// One player that floods invalidations and then stops answering: the other
// player's change still reaches the bridge at once, the stalled player's
// time-out is not followed by property-by-property reads, and the flood
// costs a few GetAll calls, not one each.
TEST_F(FrameworkTest, StalledOrFloodingPlayerDelaysNoOtherPlayer) {
  auto bad = startPlayer("bad", {"status=Playing", "title=Bad", "rate=1", "position=0"});
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers));
  ASSERT_EQ(answers.title, "Bad");
  loop.forgetPosts();
  auto good = startPlayer("good", {"status=Playing", "title=Good", "rate=1", "position=0"});
  ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE));
  ASSERT_TRUE(askInfo(framework, loop, answers));
  ASSERT_EQ(answers.title, "Good");

  loop.forgetPosts();
  bad->write("flood 2000\n");
  bad->write("flood 3\nhang 3000\n");
  good->write("title=Still good\n");
  // Not a figure: a stalled framework takes seconds here.
  EXPECT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE, milliseconds(1500)));
  ASSERT_TRUE(askInfo(framework, loop, answers, milliseconds(1500)));
  EXPECT_EQ(answers.title, "Still good");

  // Its signals come in order: once it is chosen for playing again, the
  // whole flood has been handled.
  loop.forgetPosts();
  bad->write("status=Paused\nstatus=Playing\n");
  ASSERT_TRUE(loop.waitForPost(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE, milliseconds(10000)));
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
  Loop loop;
  Framework framework(loop.queue(), loop.watch());
  framework.registerQueue(loop.queue());
  Answers answers;
  ASSERT_TRUE(askInfo(framework, loop, answers, kCallTimeout + milliseconds(3000)));
  EXPECT_EQ(answers.title, "Late");  // the silent one timed out: never chosen
  loop.runFor(milliseconds(1500));
  const Stats stats = playerStats(*silent);
  EXPECT_EQ(stats.getAll, 1);
  EXPECT_EQ(stats.get, 1);  // its DesktopEntry; no fallback after the time-out
}

}  // namespace
}  // namespace orvale::mpris::testing
