// The now-playing bridge's core: start-up, the event stream and the command
// handler, over the ports of Ports.h and the table `mr`. Portable: no OS
// header. One Bridge exists per process; it is never destroyed.
//
// Threads: everything here runs on the main queue's thread, except
// notificationCenter().post(), which any thread may call. Records are written
// whole, one after another, by that thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Binding.h"
#include "NotificationCenter.h"
#include "Ports.h"
#include "Records.h"

namespace orvale::mediaremote {

inline constexpr std::string_view kFrameworkNotLoadedMessage =
    "MediaRemote.framework could not be loaded";
inline constexpr std::string_view kMissingFunctionsMessage =
    "MediaRemote is missing functions Orvale needs";
inline constexpr int kFrameworkNotLoadedStatus = 2;
inline constexpr int kMissingFunctionsStatus = 3;

// How long scheduleRefresh() waits, merging the requests that come meanwhile.
inline constexpr std::chrono::nanoseconds kRefreshDelay{50'000'000};

// The three notifications observed, in the order the observers are added.
inline constexpr const char* kObservedNotifications[3] = {
    ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE,
    ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE,
    ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE,
};

class Bridge {
 public:
  // `mr` is filled by start(); all three must outlive the bridge.
  Bridge(MediaRemoteTable& mr, MainQueue& queue, Output& output);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Start-up, in this order: bind `mr` from `frameworkPath` (on failure: the
  // error record, then the process ends with status 2 or 3 and false is
  // returned); register with MediaRemote, giving it the main queue; observe
  // the three change notifications with scheduleRefresh(); write the ready
  // record; refresh() once, directly; call `readCommands` to start the
  // reader. True when the bridge is running; the caller then runs the main
  // queue.
  // REQUIRES: called on the main thread, before the main queue runs and
  // before any other thread of the bridge exists.
  bool start(DynamicLoader& loader, const char* frameworkPath, const Task& readCommands);

  // Writes `record` as one line of compact JSON, flushed; nothing when it
  // cannot be serialised.
  // REQUIRES: main thread.
  void emit(const Record& record);

  // Writes the error record with `message`.
  // REQUIRES: main thread.
  void emitError(std::string_view message);

  // Asks for a refresh kRefreshDelay from now, unless one is pending already.
  // REQUIRES: main thread.
  void scheduleRefresh();

  // Starts one query chain (info, then playing state, then, when entries 3
  // and 4 exist, the client), which ends in exactly one emitNowPlaying().
  // Chains are independent; each callback runs on the main queue.
  // REQUIRES: main thread.
  void refresh();

  // Builds and writes one now-playing record; an empty `info` gives the empty
  // record.
  // REQUIRES: main thread.
  void emitNowPlaying(const InfoDictionary& info, bool playing,
                      const std::optional<std::string>& bundleID);

  // The command handler: `line` is one trimmed, non-empty command line.
  // REQUIRES: main thread.
  void handleCommand(std::string_view line);

  NotificationCenter& notificationCenter() { return center_; }

  // The main queue as the framework sees it (defaultCenter included).
  const OrvaleMRDispatchQueue* queueHandle() const { return &queueHandle_; }

 private:
  struct QueryChain;
  static void onInfo(void* context, const OrvaleMRInfo* info);
  static void onIsPlaying(void* context, unsigned char playing);
  static void onClient(void* context, OrvaleMRNowPlayingClientRef client);
  std::optional<std::string> bundleIdentifierOf(OrvaleMRNowPlayingClientRef client) const;

  MediaRemoteTable& mr_;
  MainQueue& queue_;
  Output& output_;
  NotificationCenter center_;
  OrvaleMRDispatchQueue queueHandle_;

  // Main thread only; no lock.
  bool refreshScheduled_ = false;  // true while a delayed refresh is pending
  std::uint64_t lastArtworkSignature_ = 0;  // of the artwork last sent in full; 0: none
};

}  // namespace orvale::mediaremote
