/*
 * Looks up the MediaRemote functions by name once the framework is open and stores each address in
 * the table under its own function type. The result tells the caller whether the entries it can't
 * do without were found.
 */
#include "Binding.h"

namespace orvale::mediaremote {

namespace {

template <typename Function>
Function as(void* address) {
  return reinterpret_cast<Function>(address);
}

}  // namespace

BindOutcome bindMediaRemote(DynamicLoader& loader, const char* path, MediaRemoteTable& mr) {
  if (!loader.open(path)) return BindOutcome::frameworkNotLoaded;

  void* found[8];
  for (int i = 0; i < 8; ++i) found[i] = loader.symbol(kMediaRemoteSymbols[i]);
  // The index must match the name's place in kMediaRemoteSymbols: the cast checks nothing, so a
  // swapped pair would compile and then call through the wrong signature.
  mr.registerForNowPlayingNotifications =
      as<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(found[0]);
  mr.getNowPlayingInfo = as<MRMediaRemoteGetNowPlayingInfoFunction>(found[1]);
  mr.getNowPlayingApplicationIsPlaying =
      as<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>(found[2]);
  mr.getNowPlayingClient = as<MRMediaRemoteGetNowPlayingClientFunction>(found[3]);
  mr.clientGetBundleIdentifier = as<MRNowPlayingClientGetBundleIdentifierFunction>(found[4]);
  mr.clientGetParentAppBundleIdentifier =
      as<MRNowPlayingClientGetParentAppBundleIdentifierFunction>(found[5]);
  mr.sendCommand = as<MRMediaRemoteSendCommandFunction>(found[6]);
  mr.setElapsedTime = as<MRMediaRemoteSetElapsedTimeFunction>(found[7]);

  // Entries 3, 4, 5 and 7 may stay null; Bridge tests them before use.
  for (const int required : {0, 1, 2, 6}) {
    if (found[required] == nullptr) return BindOutcome::missingFunction;
  }
  return BindOutcome::bound;
}

}  // namespace orvale::mediaremote
