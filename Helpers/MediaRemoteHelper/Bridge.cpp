#include "Bridge.h"

#include <memory>
#include <utility>

#include "Commands.h"

namespace orvale::mediaremote {

void failStart(Output& output) noexcept {
  output.writeLine(kStartFailedLine);
  output.exitProcess(kStartFailedStatus);
}

Bridge::Bridge(MediaRemoteTable& mr, MainQueue& queue, Output& output, NotificationCenter& center)
    : mr_(mr), queue_(queue), output_(output), center_(center) {}

void Bridge::run(MediaRemoteLoader& loader, const char* frameworkPath,
                 CommandInput& input) noexcept {
  bool running = false;
  try {
    running = start(loader, frameworkPath, input);
  } catch (...) {
    failStart(output_);
    return;
  }
  if (running) queue_.run();
}

bool Bridge::start(MediaRemoteLoader& loader, const char* frameworkPath, CommandInput& input) {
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
  mr_.registerForNowPlayingNotifications();
  for (const std::string_view name : kObservedNotifications) {
    center_.addObserver(std::string(name), queue_, [this] { scheduleRefresh(); });
  }
  emit(kReadyLine);
  refresh();
  readCommands(input);
  return true;
}

void Bridge::emit(std::string_view line) noexcept { output_.writeLine(line); }

void Bridge::emitError(std::string_view message) noexcept {
  try {
    if (errorLine(message, line_)) emit(line_);
  } catch (...) {
    // out of memory: the record is dropped
  }
}

void Bridge::scheduleRefresh() noexcept {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  try {
    queue_.after(kRefreshDelay, [this] {
      refreshScheduled_ = false;
      refresh();
    });
  } catch (...) {
    refreshScheduled_ = false;  // nothing is pending, so the next request tries again
  }
}

void Bridge::refresh() noexcept {
  try {
    mr_.getNowPlayingInfo(std::exchange(spareInfo_, {}),
                          [this](InfoDictionary info) { onInfo(std::move(info)); });
  } catch (...) {
    // the chain never started: no record
  }
}

void Bridge::onInfo(InfoDictionary info) noexcept {
  try {
    auto shared = std::make_shared<InfoDictionary>(std::move(info));
    mr_.getNowPlayingApplicationIsPlaying(
        [this, shared](bool playing) { onIsPlaying(shared, playing); });
  } catch (...) {
    // the chain ends here: no record
  }
}

void Bridge::onIsPlaying(const std::shared_ptr<InfoDictionary>& info, bool playing) noexcept {
  if (!mr_.getNowPlayingClient || !mr_.clientGetBundleIdentifier) {
    emitNowPlaying(*info, playing, std::nullopt);
    recycle(*info);
    return;
  }
  try {
    mr_.getNowPlayingClient(
        [this, info, playing](const NowPlayingClient* client) { onClient(info, playing, client); });
  } catch (...) {
    // the chain ends here: no record
  }
}

void Bridge::onClient(const std::shared_ptr<InfoDictionary>& info, bool playing,
                      const NowPlayingClient* client) noexcept {
  try {
    emitNowPlaying(*info, playing, bundleIdentifierOf(client));
  } catch (...) {
    lastArtworkSignature_ = 0;  // the record is dropped
  }
  recycle(*info);
}

std::optional<std::string> Bridge::bundleIdentifierOf(const NowPlayingClient* client) const {
  if (client == nullptr) return std::nullopt;
  if (mr_.clientGetParentAppBundleIdentifier) {
    auto parent = mr_.clientGetParentAppBundleIdentifier(*client);
    if (parent && !parent->empty()) return parent;
  }
  return mr_.clientGetBundleIdentifier(*client);
}

void Bridge::recycle(InfoDictionary& info) noexcept {
  // The chain has ended; nothing reads its info again.
  if (spareInfo_.empty()) spareInfo_.swap(info);
}

void Bridge::emitNowPlaying(const InfoDictionary& info, bool playing,
                            const std::optional<std::string>& bundleID) noexcept {
  try {
    if (nowPlayingLine(info, playing, bundleID, lastArtworkSignature_, line_)) emit(line_);
    // The long line of a picture sent in full is needed again only for the
    // next picture: until then it would only hold memory.
    if (line_.capacity() > kKeptLineBytes) std::string().swap(line_);
  } catch (...) {
    lastArtworkSignature_ = 0;  // the record is dropped; the next picture goes in full
  }
}

void Bridge::handleCommand(std::string_view line) noexcept {
  try {
    const Command command = matchCommand(line);
    switch (command.kind) {
      case Command::Kind::send:
        mr_.sendCommand(command.code);
        return;
      case Command::Kind::seek:
        if (!mr_.setElapsedTime) return;
        mr_.setElapsedTime(command.seconds);
        scheduleRefresh();
        return;
      case Command::Kind::ignore:
        return;
    }
  } catch (...) {
    // the framework's call failed; the command is lost
  }
}

void Bridge::readCommands(CommandInput& input) {
  input.start([this](std::string_view bytes) { commandLineRead(bytes); }, [this] { inputEnded(); });
}

void Bridge::commandLineRead(std::string_view bytes) noexcept {
  try {
    auto command = commandFromLine(bytes);
    if (!command) return;
    queue_.async([this, line = std::move(*command)] { handleCommand(line); });
  } catch (...) {
    // out of memory: this command is lost
  }
}

void Bridge::inputEnded() noexcept {
  try {
    queue_.async([this] { output_.exitProcess(0); });
    return;
  } catch (...) {
    // out of memory: end at once rather than never
  }
  output_.exitProcess(0);
}

}  // namespace orvale::mediaremote
