#pragma once

#include <cstdint>

#include "OrvaleMediaRemote/MediaRemoteABI.h"

// What the fake does for the functions that some of its builds leave out.
namespace orvale::fake {

#define ORVALE_FAKE_HIDDEN __attribute__((visibility("hidden")))
ORVALE_FAKE_HIDDEN void getNowPlayingClient(const OrvaleMRDispatchQueue* queue,
                                            OrvaleMRClientCallback callback, void* context);
ORVALE_FAKE_HIDDEN const char* bundleIdentifier(OrvaleMRNowPlayingClientRef client);
ORVALE_FAKE_HIDDEN const char* parentBundleIdentifier(OrvaleMRNowPlayingClientRef client);
ORVALE_FAKE_HIDDEN void setElapsedTime(double seconds);
ORVALE_FAKE_HIDDEN unsigned char sendCommand(int32_t command, const void* options);
#undef ORVALE_FAKE_HIDDEN

}  // namespace orvale::fake
