#include "Bridge.h"

#include <memory>
#include <utility>

#include "Commands.h"

namespace orvale::mediaremote {

// What one query chain carries from callback to callback. Owned by the
// context pointer handed to MediaRemote; freed by the callback that ends the
// chain.
struct Bridge::QueryChain {
  Bridge* bridge;
  InfoDictionary info;
  bool playing = false;
};

namespace {

// A copy of a bundle identifier the caller does not own; none for null and
// for text that is not UTF-8.
std::optional<std::string> copyIdentifier(const char* identifier) {
  if (identifier == nullptr) return std::nullopt;
  return decodeUtf8(identifier);
}

}  // namespace

Bridge::Bridge(MediaRemoteTable& mr, MainQueue& queue, Output& output)
    : mr_(mr), queue_(queue), output_(output) {
  queueHandle_.impl = &queue_;
  queueHandle_.defaultCenter = center_.handle();
  queueHandle_.submit = [](const OrvaleMRDispatchQueue* handle, OrvaleMRWorkFunction work,
                           void* context) {
    if (handle == nullptr || work == nullptr) return;
    static_cast<MainQueue*>(handle->impl)->async([work, context] { work(context); });
  };
}

bool Bridge::start(DynamicLoader& loader, const char* frameworkPath, const Task& readCommands) {
  switch (bindMediaRemote(loader, frameworkPath, mr_)) {
    case BindOutcome::frameworkNotLoaded:
      emitError(kFrameworkNotLoadedMessage);
      output_.exitProcess(kFrameworkNotLoadedStatus);
      return false;
    case BindOutcome::missingFunction:
      emitError(kMissingFunctionsMessage);
      output_.exitProcess(kMissingFunctionsStatus);
      return false;
    case BindOutcome::bound:
      break;
  }
  mr_.registerForNowPlayingNotifications(&queueHandle_);
  for (const char* name : kObservedNotifications) {
    center_.addObserver(name, queue_, [this] { scheduleRefresh(); });
  }
  emit(readyRecord());
  refresh();
  readCommands();
  return true;
}

void Bridge::emit(const Record& record) {
  if (const auto line = recordLine(record)) output_.writeLine(*line);
}

void Bridge::emitError(std::string_view message) { emit(errorRecord(message)); }

void Bridge::scheduleRefresh() {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  queue_.after(kRefreshDelay, [this] {
    refreshScheduled_ = false;
    refresh();
  });
}

void Bridge::refresh() {
  auto chain = std::make_unique<QueryChain>(QueryChain{this, {}, false});
  mr_.getNowPlayingInfo(&queueHandle_, &Bridge::onInfo, chain.release());
}

void Bridge::onInfo(void* context, const OrvaleMRInfo* info) {
  auto* chain = static_cast<QueryChain*>(context);
  chain->info = copyInfo(info);
  Bridge& bridge = *chain->bridge;
  bridge.mr_.getNowPlayingApplicationIsPlaying(&bridge.queueHandle_, &Bridge::onIsPlaying, chain);
}

void Bridge::onIsPlaying(void* context, unsigned char playing) {
  std::unique_ptr<QueryChain> chain(static_cast<QueryChain*>(context));
  chain->playing = playing != 0;
  Bridge& bridge = *chain->bridge;
  if (bridge.mr_.getNowPlayingClient == nullptr || bridge.mr_.clientGetBundleIdentifier == nullptr) {
    bridge.emitNowPlaying(chain->info, chain->playing, std::nullopt);
    return;
  }
  bridge.mr_.getNowPlayingClient(&bridge.queueHandle_, &Bridge::onClient, chain.release());
}

void Bridge::onClient(void* context, OrvaleMRNowPlayingClientRef client) {
  std::unique_ptr<QueryChain> chain(static_cast<QueryChain*>(context));
  Bridge& bridge = *chain->bridge;
  bridge.emitNowPlaying(chain->info, chain->playing, bridge.bundleIdentifierOf(client));
}

std::optional<std::string> Bridge::bundleIdentifierOf(OrvaleMRNowPlayingClientRef client) const {
  if (client == nullptr) return std::nullopt;
  if (mr_.clientGetParentAppBundleIdentifier != nullptr) {
    auto parent = copyIdentifier(mr_.clientGetParentAppBundleIdentifier(client));
    if (parent && !parent->empty()) return parent;
  }
  return copyIdentifier(mr_.clientGetBundleIdentifier(client));
}

void Bridge::emitNowPlaying(const InfoDictionary& info, bool playing,
                            const std::optional<std::string>& bundleID) {
  emit(nowPlayingRecord(info, playing, bundleID, lastArtworkSignature_));
}

void Bridge::handleCommand(std::string_view line) {
  const Command command = matchCommand(line);
  switch (command.kind) {
    case Command::Kind::send:
      mr_.sendCommand(command.code, nullptr);
      return;
    case Command::Kind::seek:
      if (mr_.setElapsedTime == nullptr) return;
      mr_.setElapsedTime(command.seconds);
      scheduleRefresh();
      return;
    case Command::Kind::ignore:
      return;
  }
}

}  // namespace orvale::mediaremote
