// The MPRIS stand-in for MediaRemote: one D-Bus thread that follows the
// players on the session bus (org.mpris.MediaPlayer2.*) and answers the
// bridge's queries and commands.
//
// Threads: every public function may be called from any thread; none
// blocks on D-Bus. Each one queues a job for the D-Bus thread and returns.
// Answers reach the bridge only through the queue's `submit`, from the D-Bus
// thread, and notifications through the default center of the queue given
// to registerQueue.
//
// Without a session bus the framework answers "no now-playing information"
// and tries to connect again every kReconnectInterval.
#pragma once

#include <systemd/sd-bus.h>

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
#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "PlayerState.h"

namespace orvale::mpris {

inline constexpr std::chrono::seconds kReconnectInterval{2};
// How long one call to a player may take before the framework gives up on it.
inline constexpr std::chrono::milliseconds kCallTimeout{500};

// The now-playing client handed to the bridge's client callback.
struct Client {
  std::string bundleID;
  std::optional<std::string> parentBundleID;
};

class Framework {
 public:
  Framework();   // starts the D-Bus thread
  ~Framework();  // runs the jobs already queued, then stops the thread
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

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

  void enqueue(Job job) ORVALE_EXCLUDES(mutex_);
  // Notes a notification; flushNotifications posts each noted one once, so
  // the signals of one batch give at most one of each.
  void post(const char* name);
  void flushNotifications() ORVALE_EXCLUDES(mutex_);
  void run();

  // The rest runs on the D-Bus thread only.
  void connect();
  void disconnect();
  bool processMessages();
  void addPlayer(const std::string& busName, const std::string& owner);
  void removePlayer(const std::string& busName);
  void fetchProperties(PlayerState& player);
  PlayerState* chosen();
  // Chooses the now-playing player and publishes what the two quick
  // queries answer.
  void updateChoice();
  std::optional<Variant> readProperty(const PlayerState& player, const char* interface,
                                      const char* name);
  std::optional<std::int64_t> readPosition(const PlayerState& player);
  std::shared_ptr<const std::string> artwork(const PlayerState& player);
  void callPlayer(const PlayerState& player, const char* member);
  void setPosition(const PlayerState& player, std::int64_t microseconds);

  static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onSeeked(sd_bus_message* message, void* self, sd_bus_error* error);

  Mutex mutex_;
  std::deque<Job> jobs_ ORVALE_GUARDED_BY(mutex_);
  bool stopping_ ORVALE_GUARDED_BY(mutex_) = false;
  const OrvaleMRDispatchQueue* registered_ ORVALE_GUARDED_BY(mutex_) = nullptr;
  // The now-playing player's state as last published by the D-Bus thread:
  // the playing flag and client queries answer from it without a hop.
  bool playing_ ORVALE_GUARDED_BY(mutex_) = false;
  std::shared_ptr<const Client> client_ ORVALE_GUARDED_BY(mutex_);
  int wake_ = -1;  // eventfd: jobs are waiting

  // D-Bus thread only.
  sd_bus* bus_ = nullptr;
  std::chrono::steady_clock::time_point nextConnect_{};
  std::vector<PlayerState> players_;
  std::optional<std::string> chosen_;
  std::uint64_t clock_ = 0;  // event counter for the player rule
  unsigned pending_ = 0;     // notifications noted by post, not yet posted
  bool answered_ = false;    // an info query has been answered
  // The artwork last served: its URL, the file's identity, its bytes.
  std::string artUrl_;
  std::optional<FileIdentity> artFile_;
  std::shared_ptr<const std::string> artBytes_;

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace orvale::mpris
