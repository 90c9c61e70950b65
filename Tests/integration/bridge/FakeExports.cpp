// The ABI names each build of the fake exports beyond the three every build
// has: the fake itself (FakeMediaRemote.cpp) is compiled once for all of them.
#include "FakeExports.h"

extern "C" {

#ifndef FAKE_WITHOUT_OPTIONAL
__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingClient(
    const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback, void* context) {
  orvale::fake::getNowPlayingClient(queue, callback, context);
}

__attribute__((visibility("default"))) const char* MRNowPlayingClientGetBundleIdentifier(
    OrvaleMRNowPlayingClientRef client) {
  return orvale::fake::bundleIdentifier(client);
}

__attribute__((visibility("default"))) const char* MRNowPlayingClientGetParentAppBundleIdentifier(
    OrvaleMRNowPlayingClientRef client) {
  return orvale::fake::parentBundleIdentifier(client);
}

__attribute__((visibility("default"))) void MRMediaRemoteSetElapsedTime(double seconds) {
  orvale::fake::setElapsedTime(seconds);
}
#endif

#ifdef FAKE_WITH_UNBOUND_CALL
// Defined nowhere. The call below is bound on first use, which never comes.
void orvaleFakeMediaRemoteUndefined();
__attribute__((visibility("default"))) void MRMediaRemoteFakeUnboundCall() {
  orvaleFakeMediaRemoteUndefined();
}
#endif

#ifndef FAKE_WITHOUT_SEND_COMMAND
__attribute__((visibility("default"))) unsigned char MRMediaRemoteSendCommand(
    int32_t command, const void* options) {
  return orvale::fake::sendCommand(command, options);
}
#endif

}  // extern "C"
