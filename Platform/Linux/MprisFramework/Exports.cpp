// The eight functions of the stand-in MediaRemote ABI over the MPRIS
// framework, and the attach to the bridge's queue. The framework runs on the
// bridge's loop only: it is made by the attach, which the bridge calls
// before anything else, and lives until the process ends (the bridge ends
// its process with _exit, and a callback may still be on its way). Without
// an attach there is no framework: the queries answer "no now-playing
// information" and commands do nothing.
// Nothing is thrown across the C boundary: a failure to allocate (the only
// throw) drops that one call.
#include "OrvaleMediaRemote/MediaRemoteABI.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "Framework.h"

#define ORVALE_MR_EXPORT __attribute__((visibility("default")))

namespace {

orvale::mpris::Framework* instance = nullptr;  // never destroyed, see above

// The framework, or null (once said on standard error) when the bridge did
// not attach it.
orvale::mpris::Framework* framework() noexcept {
  if (instance != nullptr) return instance;
  static bool said = false;
  if (!std::exchange(said, true)) {
    static constexpr char kLine[] =
        "OrvaleMprisMediaRemote: not attached to the bridge's queue; no player is followed\n";
    (void)!::write(2, kLine, sizeof kLine - 1);
  }
  return nullptr;
}

// Without a framework: the callback runs later, on the queue, with nothing.
template <typename Callback, typename Nothing>
void answerNothing(const OrvaleMRDispatchQueue* queue, Callback callback, void* context,
                   Nothing nothing) {
  struct Answer {
    Callback callback;
    void* context;
    Nothing nothing;
  };
  auto answer = std::make_unique<Answer>(Answer{callback, context, nothing});
  queue->submit(
      queue,
      [](void* owned) {
        const std::unique_ptr<Answer> a(static_cast<Answer*>(owned));
        a->callback(a->context, a->nothing);
      },
      answer.release());
}

const orvale::mpris::Client* asClient(OrvaleMRNowPlayingClientRef client) {
  return reinterpret_cast<const orvale::mpris::Client*>(client);
}

}  // namespace

extern "C" {

ORVALE_MR_EXPORT unsigned char OrvaleMRMediaRemoteAttachToQueue(
    const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch) {
  if (instance != nullptr || queue == nullptr || queue->submit == nullptr || watch == nullptr ||
      watch->arm == nullptr) {
    return 0;
  }
  try {
    instance = new orvale::mpris::Framework(queue, watch);
    return 1;
  } catch (...) {
  }
  return 0;
}

ORVALE_MR_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(
    const OrvaleMRDispatchQueue* queue) {
  if (queue == nullptr) return;
  if (auto* f = framework()) f->registerQueue(queue);
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingInfo(const OrvaleMRDispatchQueue* queue,
                                                     OrvaleMRInfoCallback callback, void* context) {
  if (queue == nullptr || callback == nullptr) return;
  try {
    if (auto* f = framework()) {
      f->getInfo(queue, callback, context);
    } else {
      answerNothing(queue, callback, context, static_cast<const OrvaleMRInfo*>(nullptr));
    }
  } catch (...) {
  }
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingApplicationIsPlaying(
    const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback, void* context) {
  if (queue == nullptr || callback == nullptr) return;
  try {
    if (auto* f = framework()) {
      f->getIsPlaying(queue, callback, context);
    } else {
      answerNothing(queue, callback, context, static_cast<unsigned char>(0));
    }
  } catch (...) {
  }
}

ORVALE_MR_EXPORT void MRMediaRemoteGetNowPlayingClient(const OrvaleMRDispatchQueue* queue,
                                                       OrvaleMRClientCallback callback,
                                                       void* context) {
  if (queue == nullptr || callback == nullptr) return;
  try {
    if (auto* f = framework()) {
      f->getClient(queue, callback, context);
    } else {
      answerNothing(queue, callback, context, static_cast<OrvaleMRNowPlayingClientRef>(nullptr));
    }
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
    if (auto* f = framework()) return f->sendCommand(command) ? 1 : 0;
  } catch (...) {
  }
  return 0;
}

ORVALE_MR_EXPORT void MRMediaRemoteSetElapsedTime(double seconds) {
  try {
    if (auto* f = framework()) f->setElapsedTime(seconds);
  } catch (...) {
  }
}

}  // extern "C"
