/*
 * Opens the framework, has the loader fill the table entry by entry, and reports whether the
 * functions the bridge can't do without are there.
 */
#include "MediaRemoteHelper/MediaRemote.h"

namespace orvale::mediaremote {

BindOutcome bindMediaRemote(MediaRemoteLoader& loader, const char* path, MediaRemoteTable& mr) {
  if (!loader.open(path)) return BindOutcome::frameworkNotLoaded;
  for (int entry = 0; entry < kMediaRemoteEntries; ++entry) {
    loader.lookUp(static_cast<MediaRemoteEntry>(entry), mr);
  }
  // Tested only after the whole loop, so optional entries are filled even when a required one is
  // null.
  const bool allRequired = mr.registerForNowPlayingNotifications && mr.getNowPlayingInfo &&
                           mr.getNowPlayingApplicationIsPlaying && mr.sendCommand;
  return allRequired ? BindOutcome::bound : BindOutcome::missingFunction;
}

}  // namespace orvale::mediaremote
