// The now-playing bridge's core: start-up, the event stream, the command
// handler and the end of input, over the ports of Ports.h and the table `mr`
// (MediaRemote.h). Portable: no OS header. One Bridge exists per process; it
// is never destroyed.
//
// Threads: everything here runs on the main queue's thread, except
// commandLineRead() and inputEnded(), which the reader thread calls. Records
// are written whole, one after another, by the main thread only.
//
// Failures: nothing here throws to its caller. Every function that the
// framework, the event loop or the reader thread reaches is noexcept and
// contains what fails inside it: a record that cannot be made is dropped, a
// command that cannot be queued is lost, and an unexpected failure during
// start-up ends the process like the start-up errors do (kStartFailed*).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MediaRemoteHelper/MediaRemote.h"
#include "NotificationCenter.h"
#include "MediaRemoteHelper/Ports.h"
#include "Records.h"

namespace orvale::mediaremote {

inline constexpr std::string_view kFrameworkNotLoadedMessage =
    "MediaRemote.framework could not be loaded";
inline constexpr std::string_view kMissingFunctionsMessage =
    "MediaRemote is missing functions Orvale needs";
inline constexpr int kFrameworkNotLoadedStatus = 2;
inline constexpr int kMissingFunctionsStatus = 3;

// Anything else that fails during start-up (out of memory, no thread for the
// reader): this error record, then status 4. The line is a constant so that
// it can be written when nothing can be allocated.
inline constexpr std::string_view kStartFailedMessage = "The now-playing bridge could not start";
inline constexpr std::string_view kStartFailedLine =
    "{\"type\":\"error\",\"message\":\"The now-playing bridge could not start\"}\n";
inline constexpr int kStartFailedStatus = 4;

// How long scheduleRefresh() waits, merging the requests that come meanwhile.
inline constexpr std::chrono::nanoseconds kRefreshDelay{50'000'000};

// The three notifications observed, in the order the observers are added.
inline constexpr std::string_view kObservedNotifications[3] = {
    kInfoDidChangeNotification,
    kIsPlayingDidChangeNotification,
    kApplicationDidChangeNotification,
};

// Writes kStartFailedLine and ends the process with kStartFailedStatus.
void failStart(Output& output) noexcept;

class Bridge {
 public:
  // `mr` is filled by start(). All four must outlive the bridge; `center` is
  // the one the framework posts to.
  Bridge(MediaRemoteTable& mr, MainQueue& queue, Output& output, NotificationCenter& center);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // start(), then the main queue's run loop. Returns only when the loop is
  // stopped, or (in a fake whose exitProcess returns) after a failed start.
  // REQUIRES: called on the main thread, once.
  void run(MediaRemoteLoader& loader, const char* frameworkPath, CommandInput& input) noexcept;

  // Start-up, in this order: bind `mr` from `frameworkPath` (on failure: the
  // error record, then the process ends with status 2 or 3 and false is
  // returned); register with MediaRemote; observe the three change
  // notifications with scheduleRefresh(); write the ready record; refresh()
  // once, directly; readCommands(). True when the bridge is running; the
  // caller then runs the main queue. Throws on an unexpected failure (run()
  // turns that into failStart()).
  // REQUIRES: called on the main thread, before the main queue runs and
  // before any other thread of the bridge exists.
  bool start(MediaRemoteLoader& loader, const char* frameworkPath, CommandInput& input);

  // Writes `line`, one record's line, flushed.
  // REQUIRES: main thread.
  void emit(std::string_view line) noexcept;

  // Writes the error record with `message`.
  // REQUIRES: main thread.
  void emitError(std::string_view message) noexcept;

  // Asks for a refresh kRefreshDelay from now, unless one is pending already.
  // REQUIRES: main thread.
  void scheduleRefresh() noexcept;

  // Starts one query chain (info, then playing state, then, when entries 3
  // and 4 exist, the client), which ends in exactly one emitNowPlaying()
  // unless a step fails. Chains are independent; each handler runs on the
  // main queue.
  // REQUIRES: main thread.
  void refresh() noexcept;

  // Builds and writes one now-playing record; an empty `info` gives the empty
  // record. When the record cannot be made or written (out of memory, text
  // that is not UTF-8), none is written and the artwork memory is reset, so
  // the next picture goes in full.
  // REQUIRES: main thread.
  void emitNowPlaying(const InfoDictionary& info, bool playing,
                      const std::optional<std::string>& bundleID) noexcept;

  // The command handler: `line` is one trimmed, non-empty command line.
  // REQUIRES: main thread.
  void handleCommand(std::string_view line) noexcept;

  // Starts the reader: each line read goes to commandLineRead(), the end of
  // input to inputEnded(). Throws when the reader cannot be started.
  // REQUIRES: main thread, once.
  void readCommands(CommandInput& input);

  // One line read from standard input (line feed included, if any): when it
  // is UTF-8 and not blank once trimmed, hands it to the main queue for
  // handleCommand(). Touches no other state.
  // REQUIRES: reader thread.
  void commandLineRead(std::string_view bytes) noexcept;

  // End of input: the process ends with status 0 once every command handed
  // over before has run (the exit is queued behind them).
  // REQUIRES: reader thread.
  void inputEnded() noexcept;

 private:
  void onInfo(InfoDictionary info) noexcept;
  void onIsPlaying(const std::shared_ptr<InfoDictionary>& info, bool playing) noexcept;
  void onClient(const std::shared_ptr<InfoDictionary>& info, bool playing,
                const NowPlayingClient* client) noexcept;
  std::optional<std::string> bundleIdentifierOf(const NowPlayingClient* client) const;
  // Keeps the memory of a finished chain's info for the next copy.
  void recycle(InfoDictionary& info) noexcept;

  MediaRemoteTable& mr_;
  MainQueue& queue_;
  Output& output_;
  NotificationCenter& center_;

  // Main thread only; no lock.
  bool refreshScheduled_ = false;           // true while a delayed refresh is pending
  std::uint64_t lastArtworkSignature_ = 0;  // of the artwork last sent in full; 0: none
  // Memory kept across records: the info of the last chain (lent to the
  // next copy) and the line, which each record is written into. A line over
  // kKeptLineBytes (a picture in full) is let go once written, since a
  // picture is sent in full only when it changes.
  static constexpr std::size_t kKeptLineBytes = std::size_t{16} * 1024;
  InfoDictionary spareInfo_;
  std::string line_;
};

}  // namespace orvale::mediaremote
