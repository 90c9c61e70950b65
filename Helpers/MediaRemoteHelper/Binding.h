// The table `mr` of the eight MediaRemote functions the bridge uses, and how
// it is filled. The bridge calls MediaRemote only through this table.
#pragma once

#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "Ports.h"

namespace orvale::mediaremote {

// Entries in table order. A null entry means the function is not available.
// Written once during start-up on the main thread, before the reader thread
// exists; read-only afterwards, never freed, trivially destructible.
struct MediaRemoteTable {
  MRMediaRemoteRegisterForNowPlayingNotificationsFunction registerForNowPlayingNotifications;  // 0, required
  MRMediaRemoteGetNowPlayingInfoFunction getNowPlayingInfo;                    // 1, required
  MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction getNowPlayingApplicationIsPlaying;  // 2, required
  MRMediaRemoteGetNowPlayingClientFunction getNowPlayingClient;                // 3
  MRNowPlayingClientGetBundleIdentifierFunction clientGetBundleIdentifier;     // 4
  MRNowPlayingClientGetParentAppBundleIdentifierFunction clientGetParentAppBundleIdentifier;  // 5
  MRMediaRemoteSendCommandFunction sendCommand;                                // 6, required
  MRMediaRemoteSetElapsedTimeFunction setElapsedTime;                          // 7
};

// The symbol names, in table order.
inline constexpr const char* kMediaRemoteSymbols[8] = {
    "MRMediaRemoteRegisterForNowPlayingNotifications",
    "MRMediaRemoteGetNowPlayingInfo",
    "MRMediaRemoteGetNowPlayingApplicationIsPlaying",
    "MRMediaRemoteGetNowPlayingClient",
    "MRNowPlayingClientGetBundleIdentifier",
    "MRNowPlayingClientGetParentAppBundleIdentifier",
    "MRMediaRemoteSendCommand",
    "MRMediaRemoteSetElapsedTime",
};

enum class BindOutcome { frameworkNotLoaded, missingFunction, bound };

// Opens the framework at `path` with `loader`; on success looks up all eight
// symbols in table order and stores each result, null or not, before testing
// the required entries 0, 1, 2 and 6 in that order. On frameworkNotLoaded no
// symbol is looked up and `mr` is left as it was.
BindOutcome bindMediaRemote(DynamicLoader& loader, const char* path, MediaRemoteTable& mr);

}  // namespace orvale::mediaremote
