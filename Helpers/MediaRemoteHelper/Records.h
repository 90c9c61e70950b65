// The bridge's output records, pure: the value filters, the artwork
// signature, Base64, building a now-playing record and writing one record as
// a line of compact JSON.
// No OS header; every function here may be called on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// RFC 4648 Base64 of `bytes` into `text` (replacing what it held, reusing its
// memory): standard alphabet, padded with '=', no line breaks.
void base64Encode(std::string_view bytes, std::string& text);

// One output record: a JSON object of string keys to strings, numbers and
// Booleans, in insertion order.
using Record = nlohmann::ordered_json;

// The ready and error records.
Record readyRecord();
Record errorRecord(std::string_view message);

// Builds the now-playing record for `info`, `playing` and the bundle
// identifier. `lastArtworkSignature` is the signature of the artwork last sent
// in full (0: none); it is updated as the record requires: set when artwork is
// sent in full, reset to 0 by an empty record and by a record without usable
// artwork. Artwork sent in full is encoded into `artworkText` and moved into
// the record; takeArtworkText() gives that memory back for the next record.
Record nowPlayingRecord(const InfoDictionary& info, bool playing,
                        const std::optional<std::string>& bundleID,
                        std::uint64_t& lastArtworkSignature, std::string& artworkText);

// Moves the text of the record's "artwork" member, if any, into
// `artworkText`, so its memory serves the next record.
void takeArtworkText(Record& record, std::string& artworkText);

// The record as one line in `line` (replacing what it held, reusing its
// memory): compact JSON followed by one line feed. False, with `line` empty,
// when the record cannot be written: a number that is not finite (JSON has
// no form for it, and null is never written) or a string that is not valid
// UTF-8. Throws only when out of memory.
bool recordLine(const Record& record, std::string& line);

}  // namespace orvale::mediaremote
