// MediaRemote as the bridge's core sees it: the table `mr` of the eight
// functions the bridge uses, in C++ terms, the values they hand over, the
// loader port that fills the table, and the binding rules. The bridge calls
// MediaRemote only through `mr`. The adapters that bind a real framework
// (macOS: blocks and dispatch queues; Linux: the stand-in C ABI) live under
// Platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvale::mediaremote {

// ---- Values -----------------------------------------------------------------

// The values a now-playing info dictionary can hold, as copied by the adapter.
struct StringValue { std::string text; };       // valid UTF-8
struct NumberValue { double value; };           // possibly NaN or infinite
struct DateValue { double secondsSince1970; };  // finite
struct DataValue {
  DataValue() = default;
  explicit DataValue(std::string data) : bytes(std::move(data)) {}

  std::string bytes;
  // The artwork signature of `bytes` once a record has needed it; a copy
  // that finds the same bytes keeps it, so unchanged artwork is not hashed
  // again. Main thread only.
  mutable std::optional<std::uint64_t> signature;
  // The identity the source gave these bytes, 0 for none: the same identity
  // from the same source means the same bytes.
  std::uint64_t identity = 0;
};
struct BooleanValue { bool value; };
struct OtherValue {};
using InfoValue =
    std::variant<OtherValue, StringValue, NumberValue, DateValue, DataValue, BooleanValue>;

// The bridge's own copy of a now-playing info dictionary. Empty stands for
// "no information".
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

// The keys the bridge reads.
inline constexpr std::string_view kInfoTitle = "kMRMediaRemoteNowPlayingInfoTitle";
inline constexpr std::string_view kInfoArtist = "kMRMediaRemoteNowPlayingInfoArtist";
inline constexpr std::string_view kInfoAlbum = "kMRMediaRemoteNowPlayingInfoAlbum";
inline constexpr std::string_view kInfoDuration = "kMRMediaRemoteNowPlayingInfoDuration";
inline constexpr std::string_view kInfoElapsedTime = "kMRMediaRemoteNowPlayingInfoElapsedTime";
inline constexpr std::string_view kInfoPlaybackRate = "kMRMediaRemoteNowPlayingInfoPlaybackRate";
inline constexpr std::string_view kInfoTimestamp = "kMRMediaRemoteNowPlayingInfoTimestamp";
inline constexpr std::string_view kInfoArtworkData = "kMRMediaRemoteNowPlayingInfoArtworkData";

// The three change notifications MediaRemote posts to the default center.
inline constexpr std::string_view kInfoDidChangeNotification =
    "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
inline constexpr std::string_view kIsPlayingDidChangeNotification =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
inline constexpr std::string_view kApplicationDidChangeNotification =
    "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";

// The now-playing client: opaque to the core. A pointer to it is valid only
// while the client handler runs; null is "no client".
struct NowPlayingClient;

// ---- The table `mr` ---------------------------------------------------------

// Handlers run later, once, on the main queue; never inside the call that
// was given them.
using InfoHandler = std::function<void(InfoDictionary info)>;
using PlayingHandler = std::function<void(bool playing)>;
using ClientHandler = std::function<void(const NowPlayingClient* client)>;

// An empty entry means the function is not available. Filled once during
// start-up on the main thread, before the reader thread exists; read-only
// afterwards.
struct MediaRemoteTable {
  // 0, required. From now on MediaRemote posts the three notifications to
  // the default notification center; the adapter gives it the main queue.
  std::function<void()> registerForNowPlayingNotifications;
  // 1, required. The handler gets the current information copied into
  // `storage` (whose memory the copy may reuse); empty for none.
  std::function<void(InfoDictionary storage, InfoHandler handler)> getNowPlayingInfo;
  // 2, required.
  std::function<void(PlayingHandler handler)> getNowPlayingApplicationIsPlaying;
  // 3.
  std::function<void(ClientHandler handler)> getNowPlayingClient;
  // 4 and 5: the identifier, copied; none for none and for text that is not
  // UTF-8. REQUIRES: `client` is the one the client handler is running with.
  std::function<std::optional<std::string>(const NowPlayingClient& client)>
      clientGetBundleIdentifier;
  std::function<std::optional<std::string>(const NowPlayingClient& client)>
      clientGetParentAppBundleIdentifier;
  // 6, required. Options are always none; the result is not used.
  std::function<void(std::int32_t command)> sendCommand;
  // 7.
  std::function<void(double seconds)> setElapsedTime;
};

// The entries, in table order, and the symbol each is looked up by.
enum class MediaRemoteEntry {
  registerForNowPlayingNotifications,
  getNowPlayingInfo,
  getNowPlayingApplicationIsPlaying,
  getNowPlayingClient,
  clientGetBundleIdentifier,
  clientGetParentAppBundleIdentifier,
  sendCommand,
  setElapsedTime,
};
inline constexpr int kMediaRemoteEntries = 8;
inline constexpr const char* kMediaRemoteSymbols[kMediaRemoteEntries] = {
    "MRMediaRemoteRegisterForNowPlayingNotifications",
    "MRMediaRemoteGetNowPlayingInfo",
    "MRMediaRemoteGetNowPlayingApplicationIsPlaying",
    "MRMediaRemoteGetNowPlayingClient",
    "MRNowPlayingClientGetBundleIdentifier",
    "MRNowPlayingClientGetParentAppBundleIdentifier",
    "MRMediaRemoteSendCommand",
    "MRMediaRemoteSetElapsedTime",
};

// ---- Binding ----------------------------------------------------------------

// Opens a framework and binds its functions into `mr`.
// REQUIRES: main thread, during start-up.
class MediaRemoteLoader {
 public:
  virtual ~MediaRemoteLoader() = default;
  // Opens the framework at `path` with lazy binding; false when it does not
  // open. It stays open for the life of the process.
  virtual bool open(const char* path) = 0;
  // Looks up the symbol of `entry` (kMediaRemoteSymbols) and stores its
  // binding in `mr`, or clears the entry when the symbol is not there.
  // REQUIRES: open() succeeded.
  virtual void lookUp(MediaRemoteEntry entry, MediaRemoteTable& mr) = 0;
};

enum class BindOutcome { frameworkNotLoaded, missingFunction, bound };

// Opens the framework at `path`; when it opens, looks up all eight symbols in
// table order before testing the required entries 0, 1, 2 and 6 in that
// order. On frameworkNotLoaded nothing is looked up.
BindOutcome bindMediaRemote(MediaRemoteLoader& loader, const char* path, MediaRemoteTable& mr);

}  // namespace orvale::mediaremote
