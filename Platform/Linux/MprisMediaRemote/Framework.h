// The MPRIS stand-in for MediaRemote: one D-Bus thread that follows the
// players on the session bus (org.mpris.MediaPlayer2.*) and answers the
// bridge's queries and commands.
//
// Threads: every public function may be called from any thread; none
// blocks on D-Bus. The three queries answer from the state the D-Bus thread
// last published (what the players' signals keep), on the caller's thread,
// through the queue's `submit`; only an info query asked while that state
// is being settled (connecting, or the now-playing player's position being
// read) waits for the D-Bus thread, at most one call timeout. Commands and
// SetElapsedTime queue a job for the D-Bus thread. Notifications go through
// the default center of the queue given to registerQueue.
//
// Attached to a queue (OrvaleMRMediaRemoteAttachToQueue), the framework has
// no thread: the same rounds run on the queue's thread, woken through the
// bridge's descriptor watch, and the jobs are queued with a round to run them.
//
// The D-Bus side never waits for a player or the bus: every call is
// asynchronous and bounded by kCallTimeout, and connecting is too. A player
// that lets a call time out is not asked again until it sends a signal or
// kBackOff passes. Connecting, handshake and ListNames included, is bounded
// by kConnectTimeout; without a session bus the framework answers "no
// now-playing information" and tries again every kReconnectInterval.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ArtworkFile.h"
#include "Common/ThreadAnnotations.h"
#include "DBus/Bus.h"
#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "PlayerState.h"
#include "Posix/UniqueFd.h"

namespace orvale::mpris {

inline constexpr std::chrono::seconds kReconnectInterval{2};
// A bus that accepts the connection but does not finish the handshake and
// answer ListNames within this is closed and tried again later.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};
// How long one call to a player may take before the framework gives up on it.
inline constexpr std::chrono::milliseconds kCallTimeout{500};
// How long a player that let a call time out is left alone, unless it sends
// a signal first.
inline constexpr std::chrono::seconds kBackOff{5};
// Messages handled before queued jobs get their turn.
inline constexpr int kMessagesPerTurn = 64;

// The now-playing client handed to the bridge's client callback.
struct Client {
  std::string bundleID;
  std::optional<std::string> parentBundleID;
};

class Framework {
 public:
  Framework();  // starts the D-Bus thread; throws when it cannot
  // Attached: no thread; the rounds run on `queue` through `watch`, the first
  // one queued now. Both must outlive the framework.
  Framework(const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch);
  // Runs the jobs already queued, then stops the thread. Attached: disarms
  // the watch; a round already queued must have run before.
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  bool attached() const { return watch_ != nullptr; }

  void registerQueue(const OrvaleMRDispatchQueue* queue);
  void getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback, void* context);
  void getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                    void* context);
  void getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                 void* context);
  // 0 Play, 1 Pause, 2 PlayPause, 4 Next, 5 Previous; false for others.
  bool sendCommand(std::int32_t command);
  // SetPosition on the now-playing player when it can seek; a value that
  // is not finite or beyond int64 microseconds is dropped.
  void setElapsedTime(double seconds);

 private:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  struct Call;
  struct Tracked;
  struct InfoQuery {
    const OrvaleMRDispatchQueue* queue;
    OrvaleMRInfoCallback callback;
    void* context;
  };
  // What the queries answer from: the now-playing player as the D-Bus thread
  // last published it.
  struct Published {
    std::shared_ptr<const PlayerState> player;  // none: nothing is playing
    std::shared_ptr<const std::string> artwork;
    std::uint64_t artworkIdentity = 0;  // of `artwork`
  };

  void enqueue(Job job) ORVALE_EXCLUDES(mutex_);
  void wake() noexcept;
  // Attached: queues one round on the queue unless one is queued already.
  void scheduleRound() noexcept;
  static void onRound(void* self) noexcept;
  // Attached: one round, then the watch armed for the next.
  void serve() noexcept;
  void armWatch();
  void disarmWatch() noexcept;
  // The bus's descriptor and the events it waits for; -1 without a bus.
  pollfd busPoll() const;
  void answerInfo(const InfoQuery& query, const Published& state);
  // Notes a notification; flushNotifications posts each noted one once, so
  // the signals of one batch give at most one of each.
  void post(const char* name);
  void flushNotifications() ORVALE_EXCLUDES(mutex_);
  void run() noexcept;
  void turn();
  // The bus, the back-offs, the publish and the jobs once; true when another
  // round should follow at once.
  bool round();
  // When the next round is due without a message: none for never.
  std::optional<Clock::time_point> nextDeadline();
  void containFailure() noexcept;

  // The rest runs on the D-Bus thread only.
  void connect();
  void disconnect();
  bool processMessages();
  void retryQuietPlayers();
  Tracked* addPlayer(const std::string& busName, const std::string& owner, bool initial);
  void removePlayer(const std::string& busName);
  Tracked* findById(std::uint64_t id);
  Tracked* findByOwner(const char* owner);
  void fetch(Tracked& player);
  void fetchDone(Tracked& player);
  void readPosition(Tracked& player);
  bool callAsync(Tracked* player, int purpose, const char* destination, const char* interface,
                 const char* member, const char* signature, const char* a = nullptr,
                 const char* b = nullptr);
  void onReply(Call& call, sd_bus_message* reply);
  void applyChanges(Tracked& player, const Variant& changed, bool refetch);
  void noteActivity(Tracked& player, bool wasPlaying);
  Tracked* chosen();
  // Chooses the now-playing player and publishes what the queries answer.
  void updateChoice();
  void publish() ORVALE_EXCLUDES(mutex_);
  std::shared_ptr<const std::string> artwork(const Tracked& player);
  void callPlayer(const PlayerState& player, const char* member);
  void setPosition(const PlayerState& player, std::int64_t microseconds);

  static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onSeeked(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onCallReply(sd_bus_message* message, void* call, sd_bus_error* error) noexcept;

  Mutex mutex_;
  std::deque<Job> jobs_ ORVALE_GUARDED_BY(mutex_);
  bool stopping_ ORVALE_GUARDED_BY(mutex_) = false;
  const OrvaleMRDispatchQueue* registered_ ORVALE_GUARDED_BY(mutex_) = nullptr;
  // Published by the D-Bus thread. While `settled_` is false, info queries
  // wait in `waiting_` for the next publish.
  Published published_ ORVALE_GUARDED_BY(mutex_);
  bool settled_ ORVALE_GUARDED_BY(mutex_) = false;
  std::vector<InfoQuery> waiting_ ORVALE_GUARDED_BY(mutex_);
  bool playing_ ORVALE_GUARDED_BY(mutex_) = false;
  std::shared_ptr<const Client> client_ ORVALE_GUARDED_BY(mutex_);
  bool answered_ ORVALE_GUARDED_BY(mutex_) = false;  // an info query has been answered
  UniqueFd wake_;                                    // eventfd: jobs are waiting
  // Attached: the queue the rounds run on and the watch that wakes them.
  const OrvaleMRDispatchQueue* roundQueue_ = nullptr;
  const OrvaleMRDescriptorWatch* watch_ = nullptr;
  std::atomic<bool> roundQueued_{false};

  // D-Bus thread only.
  dbus::Bus bus_;
  Clock::time_point connectDeadline_{};  // while ListNames runs
  bool listing_ = false;                 // ListNames not answered yet
  bool dropBus_ = false;                 // a reply asked to close the bus after this turn
  bool busy_ = false;                    // the last turn left messages unread
  bool dirty_ = true;                    // something to publish
  Clock::time_point nextConnect_{};
  std::vector<std::unique_ptr<Tracked>> players_;
  std::uint64_t nextId_ = 1;
  std::optional<std::string> chosen_;
  std::uint64_t clock_ = 0;  // event counter for the player rule
  unsigned pending_ = 0;     // notifications noted by post, not yet posted
  bool failureLogged_ = false;
  // The artwork last served: its URL, the file's identity, its bytes. The
  // file is looked at again only when the URL, the player or its Metadata
  // signals (count) change.
  std::string artUrl_;
  std::optional<FileIdentity> artFile_;
  std::shared_ptr<const std::string> artBytes_;
  std::uint64_t artIdentity_ = 0;  // counts the bytes artBytes_ has held
  std::uint64_t artPlayer_ = 0;
  std::uint64_t artSignals_ = 0;

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace orvale::mpris
