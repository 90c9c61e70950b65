#!/bin/sh
# Checks libOrvaleMprisMediaRemote: exactly the eight functions of the
# stand-in MediaRemote ABI and its optional attach are defined dynamic
# symbols, all functions.
set -eu
library="$1"
expected="T MRMediaRemoteGetNowPlayingApplicationIsPlaying
T MRMediaRemoteGetNowPlayingClient
T MRMediaRemoteGetNowPlayingInfo
T MRMediaRemoteRegisterForNowPlayingNotifications
T MRMediaRemoteSendCommand
T MRMediaRemoteSetElapsedTime
T MRNowPlayingClientGetBundleIdentifier
T MRNowPlayingClientGetParentAppBundleIdentifier
T OrvaleMRMediaRemoteAttachToQueue"
exports=$(nm -D --defined-only "$library" | awk '{print $2, $3}' | LC_ALL=C sort)
if [ "$exports" != "$expected" ]; then
  echo "FAIL: exports are:" >&2
  echo "$exports" >&2
  exit 1
fi
echo "ok: the eight MediaRemote functions and the attach, nothing else"
