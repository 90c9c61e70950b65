/*
 * Builds the bridge's output records by adding members one at a time to a JsonLine over the
 * caller's string; finish() then decides whether the line stands. For a now-playing record, each
 * value is looked up by key and passed through a type check, so a missing or mistyped value just
 * leaves its member out. The caller's artwork signature carries over from one record to the next
 * and decides whether a picture is encoded again or only reported as unchanged.
 */
#include "Records.h"

#include <cmath>
#include <functional>
#include <utility>

#include "JsonLine.h"

namespace orvale::mediaremote {

const InfoValue* valueForKey(const InfoDictionary& info, std::string_view key) {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  const auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

// The result points into the dictionary's own value, so it must not outlive it.
const std::string* stringOrNil(const InfoValue* value) {
  if (value == nullptr) return nullptr;
  const auto* string = std::get_if<StringValue>(value);
  return string == nullptr ? nullptr : &string->text;
}

std::optional<double> numberOrNil(const InfoValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* number = std::get_if<NumberValue>(value);
  // JSON has no NaN or infinity; dropping such a number here loses one member instead of the whole
  // record.
  if (number == nullptr || !std::isfinite(number->value)) return std::nullopt;
  return number->value;
}

std::uint64_t artworkSignature(std::string_view bytes) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "the hash must be 64 bits wide");
  const std::uint64_t hash = std::hash<std::string_view>{}(bytes);
  return hash ^ (static_cast<std::uint64_t>(bytes.size()) << 7);
}

void base64Encode(std::string_view bytes, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // "Man" makes the group 0x4D616E, whose sextets 19, 22, 5 and 46 give "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  // One or two bytes may remain, and the missing ones count as zero bits: "M" gives "TQ==", "Ma"
  // gives "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{in[i]} << 16;
  if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
  *out++ = kAlphabet[(group >> 18) & 63];
  *out++ = kAlphabet[(group >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  *out = '=';
}

void base64Encode(std::string_view bytes, std::string& text) {
  // The pointer overload checks no bounds, so the text must have its full length first.
  text.resize(base64Length(bytes.size()));
  base64Encode(bytes, text.data());
}

bool errorLine(std::string_view message, std::string& line) {
  JsonLine record(line);
  record.addString("type", "error");
  record.addString("message", message);
  return record.finish();
}

namespace {

// The members after "type" and "playing", in this order.
constexpr std::pair<std::string_view, std::string_view> kStrings[] = {
    {"title", kInfoTitle},
    {"artist", kInfoArtist},
    {"album", kInfoAlbum},
};
constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
    {"duration", kInfoDuration},
    {"elapsed", kInfoElapsedTime},
    {"rate", kInfoPlaybackRate},
};

// Writes the record's members; the artwork's decides `lastArtworkSignature`.
void writeNowPlaying(JsonLine& record, const InfoDictionary& info, bool playing,
                     const std::optional<std::string>& bundleID,
                     std::uint64_t& lastArtworkSignature) {
  record.addString("type", "nowPlaying");
  if (info.empty()) {
    lastArtworkSignature = 0;
    record.addBoolean("empty", true);
    return;
  }
  record.addBoolean("playing", playing);
  for (const auto& [name, key] : kStrings) {
    if (const std::string* text = stringOrNil(valueForKey(info, key)))
      record.addString(name, *text);
  }
  for (const auto& [name, key] : kNumbers) {
    if (const auto number = numberOrNil(valueForKey(info, key))) record.addNumber(name, *number);
  }
  if (bundleID) record.addString("bundleID", *bundleID);
  if (const InfoValue* value = valueForKey(info, kInfoTimestamp)) {
    // Unlike the numbers above, a date gets no finiteness check here, so a bad one fails the whole
    // record.
    if (const auto* date = std::get_if<DateValue>(value)) {
      record.addNumber("timestamp", date->secondsSince1970);
    }
  }

  const InfoValue* artwork = valueForKey(info, kInfoArtworkData);
  const auto* data = artwork == nullptr ? nullptr : std::get_if<DataValue>(artwork);
  if (data == nullptr || data->bytes.empty()) {
    lastArtworkSignature = 0;
    return;
  }
  // Hashed at most once per value: the mutable field keeps the result even though `info` is const.
  if (!data->signature) data->signature = artworkSignature(data->bytes);
  const std::uint64_t signature = *data->signature;
  if (signature == lastArtworkSignature) {
    record.addBoolean("artworkUnchanged", true);
    return;
  }
  // Stored before finish() has accepted the record; nowPlayingLine resets it on failure.
  lastArtworkSignature = signature;
  // Base64 needs no JSON escaping, so the exact length is known beforehand: 5 bytes take (5 + 2) /
  // 3 * 4 = 8 characters.
  base64Encode(data->bytes, record.addPlainString("artwork", base64Length(data->bytes.size())));
}

}  // namespace

bool nowPlayingLine(const InfoDictionary& info, bool playing,
                    const std::optional<std::string>& bundleID, std::uint64_t& lastArtworkSignature,
                    std::string& line) {
  JsonLine record(line);
  writeNowPlaying(record, info, playing, bundleID, lastArtworkSignature);
  if (record.finish()) return true;
  lastArtworkSignature = 0;  // nothing was written: the next picture goes in full
  return false;
}

}  // namespace orvale::mediaremote
