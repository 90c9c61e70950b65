// The eight functions of the stand-in MediaRemote ABI over the MPRIS
// framework, and the optional attach to the bridge's queue. The framework object lives until the process ends: the bridge
// ends its process with _exit, and a callback may still be on its way.
// Nothing is thrown across the C boundary: a failure to start the D-Bus
// thread or to allocate (the only throws) drops that one call.
#include "OrvaleMediaRemote/MediaRemoteABI.h"

#include <atomic>

#include "Framework.h"

#define ORVALE_MR_EXPORT __attribute__((visibility("default")))

namespace {

// Set by an attach that comes before every other call: the framework is
// then made attached instead of with a thread of its own.
const OrvaleMRDispatchQueue* attachQueue = nullptr;
const OrvaleMRDescriptorWatch* attachWatch = nullptr;

orvale::mpris::Framework& framework() {
  // Never destroyed, see above.
  static auto* instance = attachWatch != nullptr
                              ? new orvale::mpris::Framework(attachQueue, attachWatch)
                              : new orvale::mpris::Framework;
  return *instance;
}

const orvale::mpris::Client* asClient(OrvaleMRNowPlayingClientRef client) {
  return reinterpret_cast<const orvale::mpris::Client*>(client);
}

}  // namespace

extern "C" {

ORVALE_MR_EXPORT unsigned char OrvaleMRMediaRemoteAttachToQueue(
    const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch) {
  // Only the first call may attach, and only before any other call made
  // the framework with a thread of its own.
  static std::atomic<bool> asked{false};
  if (asked.exchange(true) || queue == nullptr || watch == nullptr || watch->arm == nullptr) {
    return 0;
  }
  attachQueue = queue;
  attachWatch = watch;
  try {
    return framework().attached() ? 1 : 0;
  } catch (...) {
  }
  attachWatch = nullptr;  // the next call tries a thread of its own
  return 0;
}

ORVALE_MR_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(
    const OrvaleMRDispatchQueue* queue) {
  try {
    if (queue != nullptr) framework().registerQueue(queue);
  } catch (...) {
  }
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingInfo(const OrvaleMRDispatchQueue* queue,
                                                     OrvaleMRInfoCallback callback, void* context) {
  try {
    if (queue != nullptr && callback != nullptr) framework().getInfo(queue, callback, context);
  } catch (...) {
  }
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingApplicationIsPlaying(
    const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback, void* context) {
  try {
    if (queue != nullptr && callback != nullptr) framework().getIsPlaying(queue, callback, context);
  } catch (...) {
  }
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingClient(const OrvaleMRDispatchQueue* queue,
                                                       OrvaleMRClientCallback callback,
                                                       void* context) {
  try {
    if (queue != nullptr && callback != nullptr) framework().getClient(queue, callback, context);
  } catch (...) {
  }
}

ORVALE_MR_EXPORT const char* MRNowPlayingClientGetBundleIdentifier(
    OrvaleMRNowPlayingClientRef client) {
  const orvale::mpris::Client* c = asClient(client);
  if (c == nullptr || c->bundleID.empty()) return nullptr;
  return c->bundleID.c_str();
}

ORVALE_MR_EXPORT const char* MRNowPlayingClientGetParentAppBundleIdentifier(
    OrvaleMRNowPlayingClientRef client) {
  const orvale::mpris::Client* c = asClient(client);
  if (c == nullptr || !c->parentBundleID) return nullptr;
  return c->parentBundleID->c_str();
}

ORVALE_MR_EXPORT unsigned char MRMediaRemoteSendCommand(int32_t command, const void* /*options*/) {
  try {
    return framework().sendCommand(command) ? 1 : 0;
  } catch (...) {
  }
  return 0;
}

ORVALE_MR_EXPORT void MRMediaRemoteSetElapsedTime(double seconds) {
  try {
    framework().setElapsedTime(seconds);
  } catch (...) {
  }
}

}  // extern "C"
