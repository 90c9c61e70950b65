/*
 * Turns values as players send them into the held state, and ranks the players. Each parser hands
 * back an empty optional, or a location of kind none, when its input does not fit, and callers
 * pass that on. applyProperty() is the way in for property values: it sends Metadata through
 * parseMetadata() and reports what changed. parseArtUrl() splits by scheme into fileLocation() and
 * dataLocation(), which share percentDecode(). No function keeps state of its own.
 */
#include "PlayerState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvale::mpris {

namespace {

std::optional<std::string> joinStrings(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& part : parts) {
    // The separator depends on the text so far, not on the index: {"", "A"} gives "A", while {"A",
    // "", "B"} gives "A, , B".
    if (!joined.empty()) joined += ", ";
    joined += part;
  }
  return joined;
}

// Object paths are refused, so that a path does not show up as a title or an album;
// parseMetadata() reads the track id from `string` directly to accept both forms.
std::optional<std::string> plainString(const Variant& value) {
  if (!value.string || value.objectPath) return std::nullopt;
  return value.string;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only `text` is folded to lower case, so `prefix` has to be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

ArtLocation fileLocation(std::string_view rest) {
  // rest: after "file://": [host]/path
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  std::string_view path = rest.substr(slash);
  // Query and fragment are cut before decoding, so an escaped question mark stays part of the file
  // name: "/a%3Fb?x" becomes "/a?b".
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percentDecode(path);
  // %00 decodes to a NUL, at which a C path would end early.
  if (!decoded || decoded->find('\0') != std::string::npos) return {};
  return {ArtLocation::Kind::file, std::move(*decoded)};
}

ArtLocation dataLocation(std::string_view rest) {
  // rest: after "data:": [mediatype][;base64],data
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return {};
  const std::string_view header = rest.substr(0, comma);
  // The length test comes first, since the subtraction would wrap for a shorter header.
  const bool base64 =
      header.size() >= 7 && startsWithNoCase(header.substr(header.size() - 7), ";base64");
  auto bytes = percentDecode(rest.substr(comma + 1));
  // Escapes are undone first because Base64 characters may themselves be escaped, such as %3D for
  // '='.
  if (bytes && base64) bytes = base64Decode(*bytes);
  if (!bytes || bytes->empty() || bytes->size() > kArtworkCap) return {};
  return {ArtLocation::Kind::data, std::move(*bytes)};
}

}  // namespace

Metadata parseMetadata(const Variant& dictionary) {
  Metadata metadata;
  for (const auto& [key, value] : dictionary.dictionary) {
    if (key == "mpris:trackid") {
      metadata.trackId = value.string;
    } else if (key == "xesam:title") {
      metadata.title = plainString(value);
    } else if (key == "xesam:album") {
      metadata.album = plainString(value);
    } else if (key == "xesam:artist") {
      metadata.artist = value.strings ? joinStrings(*value.strings) : plainString(value);
    } else if (key == "mpris:length") {
      metadata.lengthUs = value.integer;
    } else if (key == "mpris:artUrl") {
      metadata.artUrl = plainString(value);
    }
  }
  return metadata;
}

PropertyEffect applyProperty(PlayerState& player, std::string_view name, const Variant& value) {
  if (name == "PlaybackStatus") {
    const std::string status = plainString(value).value_or("");
    const PlaybackStatus next = status == "Playing"   ? PlaybackStatus::playing
                                : status == "Paused"  ? PlaybackStatus::paused
                                : status == "Stopped" ? PlaybackStatus::stopped
                                                      : PlaybackStatus::unknown;
    if (next == player.status) return {};
    player.status = next;
    return {.info = true, .playing = true, .stopped = next == PlaybackStatus::stopped};
  }
  if (name == "Metadata") {
    Metadata next = value.isDictionary ? parseMetadata(value) : Metadata{};
    if (next == player.metadata) return {};
    // Compared before the move below overwrites the old metadata. A new cover or album alone is an
    // info change but not another track.
    const bool track =
        next.trackId != player.metadata.trackId || next.title != player.metadata.title;
    player.metadata = std::move(next);
    return {.info = true, .track = track};
  }
  if (name == "Rate") {
    std::optional<double> next = value.real;
    // NaN is unequal to itself, so a held NaN would make each repeat look like a change.
    if (next && !std::isfinite(*next)) next.reset();
    if (next == player.rate) return {};
    player.rate = next;
    return {.info = true};
  }
  if (name == "CanSeek") {
    player.canSeek = value.boolean.value_or(false);
    return {};
  }
  if (name == "DesktopEntry") {
    player.desktopEntry = plainString(value);
    if (player.desktopEntry && player.desktopEntry->empty()) player.desktopEntry.reset();
    return {};
  }
  return {};
}

std::optional<std::int64_t> positionAt(const PlayerState& player, std::int64_t nowUs) {
  if (!player.positionUs) return std::nullopt;
  double position = static_cast<double>(*player.positionUs);
  // A `nowUs` before positionAtUs adds nothing. Example: 10 s known at time 5 s with rate 1.5,
  // asked at 7 s, gives 10 + 2 * 1.5 = 13 s, cut to 12 s when the track lasts 12 s.
  if (player.status == PlaybackStatus::playing && nowUs > player.positionAtUs) {
    position += static_cast<double>(nowUs - player.positionAtUs) * player.rate.value_or(1.0);
  }
  if (player.metadata.lengthUs && *player.metadata.lengthUs > 0) {
    position = std::min(position, static_cast<double>(*player.metadata.lengthUs));
  }
  // Also keeps a huge rate within int64.
  position = std::clamp(position, 0.0, 9.2e18);
  return static_cast<std::int64_t>(position);
}

bool hasNowPlayingInfo(const PlayerState& player) {
  const Metadata& m = player.metadata;
  // The optionals are tested for presence, not content: an empty title or a length of 0 still
  // counts. A track id alone does not.
  return player.status != PlaybackStatus::stopped || m.title || m.artist || m.album || m.lengthUs ||
         m.artUrl;
}

void rebasePosition(PlayerState& player, std::int64_t nowUs) {
  // positionAt() still needs the old positionAtUs, so the time moves only afterwards.
  if (player.positionUs) player.positionUs = positionAt(player, nowUs);
  player.positionAtUs = nowUs;
}

std::optional<std::size_t> choosePlayer(std::span<const PlayerRank> players) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (!best) {
      best = i;
      continue;
    }
    const PlayerRank& row = players[i];
    const PlayerRank& current = players[*best];
    // A playing row beats one that is not, whatever their ticks; ticks decide only between rows of
    // the same kind, and only a strictly later one wins. Of (paused, activity 9), (playing,
    // started 3) and (playing, started 7) the result is index 2.
    if (row.playing != current.playing) {
      if (row.playing) best = i;
      continue;
    }
    const bool later = row.playing ? row.startedPlaying > current.startedPlaying
                                   : row.lastActivity > current.lastActivity;
    if (later) best = i;
  }
  return best;
}

bool isProxyName(std::string_view busName) {
  if (!busName.starts_with(kBusNamePrefix)) return false;
  const std::string_view suffix = busName.substr(kBusNamePrefix.size());
  // The dot allows a further suffix but keeps names that merely begin alike, such as
  // "playerctldx", from matching.
  return suffix == "playerctld" || suffix.starts_with("playerctld.") ||
         suffix.starts_with("kdeconnect.");
}

std::optional<std::string> bundleIdentifier(std::string_view busName) {
  if (!busName.starts_with(kBusNamePrefix) || busName.size() == kBusNamePrefix.size()) {
    return std::nullopt;
  }
  return std::string(busName.substr(kBusNamePrefix.size()));
}

std::optional<std::int64_t> toMicroseconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double us = std::round(seconds * 1e6);
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  // An infinity from the multiplication fails this test as well; -2^63 passes, since int64 can
  // hold it.
  if (!(us >= -kLimit && us < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(us);
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" ends too soon, while "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;    // digits in `bits`
  int padding = 0;  // '=' seen
  for (const char c : text) {
    if (isAsciiSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int digit = base64Digit(c);
    if (digit < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    if (++count == 4) {
      bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
      bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
      bytes.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // One leftover digit holds 6 bits, less than a byte. Padding may be missing, but when present it
  // has to fill the last group to four: "TWE" and "TWE=" pass, "TWE==" does not.
  if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4)) return std::nullopt;
  if (count == 2) bytes.push_back(static_cast<char>((bits >> 4) & 0xff));
  // Three digits carry 18 bits, of which the last 2 are dropped: "TWE" is 19, 22, 4 and gives the
  // bytes 77 and 97, "Ma".
  if (count == 3) {
    bytes.push_back(static_cast<char>((bits >> 10) & 0xff));
    bytes.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return bytes;
}

ArtLocation parseArtUrl(std::string_view url) {
  if (startsWithNoCase(url, "file://")) return fileLocation(url.substr(7));
  if (startsWithNoCase(url, "data:")) return dataLocation(url.substr(5));
  return {};
}

}  // namespace orvale::mpris
