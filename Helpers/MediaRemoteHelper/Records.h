// The bridge's output records, pure: the value filters, the artwork
// signature, Base64, and the records as lines of compact JSON (JsonLine).
// No OS header; every function here may be called on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MediaRemoteHelper/MediaRemote.h"

namespace orvale::mediaremote {

// The value under `key`, or null when there is none.
const InfoValue* valueForKey(const InfoDictionary& info, std::string_view key);

// The string when `value` is a string, otherwise null (null for null too).
const std::string* stringOrNil(const InfoValue* value);

// The number when `value` is a number whose value is finite; none otherwise,
// including for NaN, both infinities, Booleans and null.
std::optional<double> numberOrNil(const InfoValue* value);

// Signature of artwork bytes: a 64-bit hash of the bytes, exclusive-or the
// length shifted left by 7 (bits shifted out are lost). Equal bytes give equal
// signatures within one process; the value never leaves the process.
std::uint64_t artworkSignature(std::string_view bytes);

// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }
// RFC 4648 Base64 of `bytes`: standard alphabet, padded with '=', no line
// breaks. The first writes base64Length(bytes.size()) characters at `text`;
// the second replaces what `text` held (reusing its memory).
void base64Encode(std::string_view bytes, char* text);
void base64Encode(std::string_view bytes, std::string& text);

// The ready record's line.
inline constexpr std::string_view kReadyLine = "{\"type\":\"ready\"}\n";

// The error record with `message`, as one line in `line` (replacing what it
// held, reusing its memory); false, with `line` empty, when `message` is not
// UTF-8.
bool errorLine(std::string_view message, std::string& line);

// The now-playing record for `info`, `playing` and the bundle identifier, as
// one line of compact JSON in `line` (replacing what it held, reusing its
// memory). `lastArtworkSignature` is the signature of the artwork last sent
// in full (0: none); it is updated as the record requires: set when artwork
// is sent in full, reset to 0 by an empty record and by a record without
// usable artwork. Artwork sent in full is encoded into the line in place.
// False, with `line` empty and `lastArtworkSignature` 0, when the record
// cannot be written (text that is not UTF-8, a date that is not finite):
// the next picture then goes in full. Throws only when out of memory.
bool nowPlayingLine(const InfoDictionary& info, bool playing,
                    const std::optional<std::string>& bundleID, std::uint64_t& lastArtworkSignature,
                    std::string& line);

}  // namespace orvale::mediaremote
