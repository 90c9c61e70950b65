// The MPRIS stand-in for MediaRemote: follows the players on the session
// bus (org.mpris.MediaPlayer2.*) and answers the bridge's queries and
// commands, on the bridge's own loop.
//
// Threads: none of its own for the bus. The framework is attached to the
// bridge's queue (OrvaleMRMediaRemoteAttachToQueue): each round (read the
// bus until it would block, the back-offs, the queries waiting, the
// notifications) runs on the queue's thread, woken through the bridge's
// descriptor watch on the bus's descriptor and the next deadline. Every
// public function is called on that thread too, and none blocks: the three
// queries answer from the state the players' signals keep, through the
// queue's `submit`; only an info query asked while that state is being
// settled (connecting, the now-playing player's position being read, its
// cover being read) waits for a later round, at most one call timeout.
// Cover files are read by an ArtworkReader, off the loop. Notifications go
// through the default center of the queue given to registerQueue.
//
// The D-Bus side never waits for a player or the bus: every call is
// asynchronous and bounded by kCallTimeout, and connecting is too. A player
// that lets a call time out is not asked again until it sends a signal or
// kBackOff passes. Connecting, handshake and ListNames included, is bounded
// by kConnectTimeout; without a session bus the framework answers "no
// now-playing information" and tries again every kReconnectInterval.
//
// Failures: a handler that fails (out of memory) drops its one event; a
// round that fails is not run again at once but at its next deadline, at
// most kRetryAfterFailure later. The first failure is written to standard
// error, once.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArtworkFile.h"
#include "ArtworkReader.h"
#include "DBus/Bus.h"
#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "PlayerState.h"

namespace orvale::mpris {

inline constexpr std::chrono::seconds kReconnectInterval{2};
// A bus that accepts the connection but does not finish the handshake and
// answer ListNames within this is closed and tried again later.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};
// How long one call to a player may take before the framework gives up on it,
// and how long an info query waits for a cover file being read.
inline constexpr std::chrono::milliseconds kCallTimeout{500};
// How long a player that let a call time out is left alone, unless it sends
// a signal first.
inline constexpr std::chrono::seconds kBackOff{5};
// Messages handled before the round lets the loop run other work.
inline constexpr int kMessagesPerTurn = 64;
// The latest a round runs again after one that failed.
inline constexpr std::chrono::milliseconds kRetryAfterFailure{100};

// The now-playing client handed to the bridge's client callback.
struct Client {
  std::string bundleID;
  std::optional<std::string> parentBundleID;
};

class Framework {
 public:
  // The rounds run on `queue` through `watch`, the first one queued now.
  // Both must outlive the framework. `readFile` reads cover files on the
  // reader's thread.
  Framework(const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch,
            ArtworkReader::ReadFile readFile = &readArtworkFileIfChanged);
  // Waits for a cover being read, disarms the watch and closes the bus;
  // queries still waiting get "no information". REQUIRES: the queue's
  // thread; the queue runs no round of the framework after this (their work
  // holds the framework).
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // REQUIRES for all below: the queue's thread.
  void registerQueue(const OrvaleMRDispatchQueue* queue);
  // Throws only when out of memory; the callback is then not called.
  void getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback, void* context);
  void getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                    void* context);
  void getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                 void* context);
  // 0 Play, 1 Pause, 2 PlayPause, 4 Next, 5 Previous, sent to the now-playing
  // player; false for others.
  bool sendCommand(std::int32_t command);
  // SetPosition on the now-playing player when it can seek; a value that
  // is not finite or beyond int64 microseconds is dropped.
  void setElapsedTime(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  struct Call;
  struct Tracked;
  struct InfoQuery {
    const OrvaleMRDispatchQueue* queue;
    OrvaleMRInfoCallback callback;
    void* context;
  };

  // Queues one round on the queue unless one is queued already.
  // May be called from any thread (the artwork reader calls it).
  void scheduleRound() noexcept;
  static void onRound(void* self) noexcept;
  static void onArtworkRead(void* self) noexcept;
  // One round, then the next one queued or the watch armed for it.
  void serve() noexcept;
  void armWatch(std::optional<Clock::time_point> sooner = std::nullopt);
  void disarmWatch() noexcept;
  // The bus's descriptor and the events it waits for; -1 without a bus.
  pollfd busPoll() const;
  // The bus, the back-offs, the cover, the queries waiting and the
  // notifications once; true when another round should follow at once.
  bool round();
  // When the next round is due without a message: none for never.
  std::optional<Clock::time_point> nextDeadline();
  void containFailure() noexcept;

  // Whether an info query can be answered now.
  bool settled() const;
  void answerInfo(const InfoQuery& query);
  void answerWaiting();
  // Notes a notification; flushNotifications posts each noted one once, so
  // the signals of one round give at most one of each.
  void post(const char* name);
  void flushNotifications();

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
  Tracked* chosen() const;
  // Chooses the now-playing player.
  void updateChoice();
  // Looks at the now-playing player's cover when its URL, the player or its
  // Metadata changed: data: URLs are decoded here, a known file is checked
  // with one lstat, and anything else is handed to the reader.
  void updateArtwork();
  void takeArtworkRead();
  void dropArtwork();
  void callPlayer(const PlayerState& player, const char* member);
  void setPosition(const PlayerState& player, std::int64_t microseconds);

  static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onSeeked(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int onCallReply(sd_bus_message* message, void* call, sd_bus_error* error) noexcept;

  const OrvaleMRDispatchQueue* const roundQueue_;
  const OrvaleMRDescriptorWatch* const watch_;
  std::atomic<bool> roundQueued_{false};
  const OrvaleMRDispatchQueue* registered_ = nullptr;
  std::vector<InfoQuery> waiting_;        // info queries asked before the state settled
  bool answered_ = false;                 // an info query has been answered
  std::shared_ptr<const Client> client_;  // the last one handed out

  dbus::Bus bus_;
  Clock::time_point connectDeadline_{};  // while ListNames runs
  bool listing_ = false;                 // ListNames not answered yet
  bool dropBus_ = false;                 // a reply asked to close the bus after this round
  bool busy_ = false;                    // the last round left messages unread
  Clock::time_point nextConnect_{};
  bool connectTried_ = false;  // until then, info queries wait
  std::vector<std::unique_ptr<Tracked>> players_;
  std::uint64_t nextId_ = 1;
  std::uint64_t chosenId_ = 0;     // Tracked::id of the now-playing player, 0 for none
  std::vector<PlayerRank> ranks_;  // the player rule's table, kept between choices
  std::vector<std::uint64_t> rows_;
  std::uint64_t clock_ = 0;  // event counter for the player rule
  unsigned pending_ = 0;     // notifications noted by post, not yet posted
  bool failureLogged_ = false;

  // The cover last read: its URL, the file's identity, its bytes, and
  // whether they are the now-playing player's cover. The cover is looked at
  // again only when the URL, the player or its Metadata signals (count)
  // change from those of the last look.
  std::string artUrl_;
  std::optional<FileIdentity> artFile_;
  std::shared_ptr<const std::string> artBytes_;
  std::uint64_t artIdentity_ = 0;  // counts the bytes artBytes_ has held
  bool artShown_ = false;
  std::string artPendingUrl_;  // of the last look
  std::uint64_t artPlayer_ = 0;
  std::uint64_t artSignals_ = 0;
  // A read handed to the reader: its ticket, until when a query waits for
  // it, and whether a query was answered without it meanwhile.
  std::uint64_t artTicket_ = 0;
  bool artReading_ = false;
  Clock::time_point artWaitUntil_{};
  bool artAnsweredWithout_ = false;
  ArtworkReader artReader_;  // last: its thread calls back
};

}  // namespace orvale::mpris
