// What the framework knows of one MPRIS player, and the pure rules over it:
// which player is now playing, how a property value lands in the state, and
// the forms of the values that come from players (URLs, positions, names).
// Nothing here talks to D-Bus or the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvale::mpris {

inline constexpr std::string_view kBusNamePrefix = "org.mpris.MediaPlayer2.";

// Artwork larger than this (file or decoded data: URL) is left out.
inline constexpr std::size_t kArtworkCap = std::size_t{4} * 1024 * 1024;

enum class PlaybackStatus { unknown, playing, paused, stopped };

// The fields of the player's Metadata that the framework reads; a missing or
// mistyped entry stays empty.
struct Metadata {
  std::optional<std::string> trackId;
  std::optional<std::string> title;
  std::optional<std::string> artist;  // a list joined with ", "
  std::optional<std::string> album;
  std::optional<std::int64_t> lengthUs;
  std::optional<std::string> artUrl;
  bool operator==(const Metadata&) const = default;
};

struct DictionaryEntry;

// One D-Bus value as read off the bus: exactly one member is set, or none
// for a type the framework does not read.
struct Variant {
  std::optional<std::string> string;                // s, and o (object paths)
  bool objectPath = false;                          // the string came as an object path
  std::optional<std::vector<std::string>> strings;  // as
  std::optional<std::int64_t> integer;              // x, t (up to INT64_MAX), i, u
  std::optional<double> real;                       // d
  std::optional<bool> boolean;                      // b
  std::vector<DictionaryEntry> dictionary;          // a{sv}
  bool isDictionary = false;
};

struct DictionaryEntry {
  std::string key;
  Variant value;
};

struct PlayerState {
  std::string busName;  // the well-known name, org.mpris.MediaPlayer2.<suffix>
  std::string owner;    // its unique connection name
  PlaybackStatus status = PlaybackStatus::unknown;
  Metadata metadata;
  std::optional<double> rate;
  bool canSeek = false;
  std::optional<std::string> desktopEntry;
  // The position last known, and when it was valid (steady clock, µs).
  std::optional<std::int64_t> positionUs;
  std::int64_t positionAtUs = 0;
  // Ticks of the framework's event counter (0 = never): when the player last
  // went to Playing, and when anything about it last changed.
  std::uint64_t startedPlaying = 0;
  std::uint64_t lastActivity = 0;
};

// What changed when a property was applied; a value equal to the one held
// changes nothing.
struct PropertyEffect {
  bool info = false;     // metadata, rate or playback status
  bool playing = false;  // playback status
  bool track = false;    // another track: its track id or title changed
  bool stopped = false;  // the playback status became Stopped
};

// Applies one property of org.mpris.MediaPlayer2.Player (or DesktopEntry of
// org.mpris.MediaPlayer2) to `player`. A mistyped value clears what it
// replaces. Position is not applied here (it needs the time it was valid
// for). Does not touch the counters.
PropertyEffect applyProperty(PlayerState& player, std::string_view name, const Variant& value);

// The position at `nowUs` (the clock of positionAtUs), extrapolated as MPRIS
// tells clients to: the last known position plus the time since then times
// Rate (1 when the player has none) while Playing; unchanged otherwise.
// Never below 0, nor beyond the track's length when it has one. None when
// no position is known.
std::optional<std::int64_t> positionAt(const PlayerState& player, std::int64_t nowUs);

// False for a player that is Stopped with nothing of a track in its
// Metadata (no title, artist, album, length or cover): nothing is loaded, so
// there is no now-playing information to give, as when no player is there.
bool hasNowPlayingInfo(const PlayerState& player);

// Moves the known position to `nowUs`; called before a change of status or
// rate, which changes how it moves from then on.
void rebasePosition(PlayerState& player, std::int64_t nowUs);

// Metadata from the a{sv} dictionary of the Metadata property.
Metadata parseMetadata(const Variant& dictionary);

// The row of the player rule's table.
struct PlayerRank {
  bool playing = false;
  std::uint64_t startedPlaying = 0;
  std::uint64_t lastActivity = 0;
};

// The now-playing player: of those playing, the one that most recently
// started to play; when none plays, the one that most recently played or
// changed. Ties go to the earlier row. None for an empty table.
std::optional<std::size_t> choosePlayer(std::span<const PlayerRank> players);

// Bus names that only mirror other players (playerctld, KDE Connect's
// mirrors of phone players); they are never chosen.
bool isProxyName(std::string_view busName);

// "vlc" for org.mpris.MediaPlayer2.vlc; none for a name outside the prefix
// or with nothing after it.
std::optional<std::string> bundleIdentifier(std::string_view busName);

// A position in seconds as the int64 microseconds of SetPosition; none when
// not finite or outside the int64 range.
std::optional<std::int64_t> toMicroseconds(double seconds);

// Artwork location from mpris:artUrl.
struct ArtLocation {
  enum class Kind { none, file, data } kind = Kind::none;
  std::string value;  // the decoded path, or the decoded bytes
};

// file:// URLs (empty host or "localhost", percent-decoded, absolute, no
// NUL) and data: URLs (";base64" or percent-encoded); everything else, and
// anything malformed or over kArtworkCap once decoded, is none.
ArtLocation parseArtUrl(std::string_view url);

// Percent-decoding; none for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Standard Base64 with optional padding; ASCII whitespace ignored; none for
// anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace orvale::mpris
