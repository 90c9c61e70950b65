// The bridge's output records, pure: copying the framework's now-playing
// information, the value filters, the artwork signature, Base64, building a
// now-playing record and writing one record as a line of compact JSON.
// No OS header; every function here may be called on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "OrvaleMediaRemote/MediaRemoteABI.h"

namespace orvale::mediaremote {

// The values an info dictionary can hold, copied out of the framework's
// typed entries.
struct StringValue { std::string text; };    // valid UTF-8
struct NumberValue { double value; };        // possibly NaN or infinite
struct DateValue { double secondsSince1970; };  // finite
struct DataValue { std::string bytes; };
struct BooleanValue { bool value; };
struct OtherValue {};
using InfoValue =
    std::variant<OtherValue, StringValue, NumberValue, DateValue, DataValue, BooleanValue>;

// The bridge's own copy of a now-playing info dictionary. Empty stands for
// "no information".
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

// Copies the framework's info. Null gives the empty dictionary; entries with a
// null key are skipped; a later entry replaces an earlier one with the same
// key; a string that is not valid UTF-8, a date that is not finite and an
// unknown kind are copied as OtherValue.
InfoDictionary copyInfo(const OrvaleMRInfo* info);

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

// RFC 4648 Base64, standard alphabet, padded with '=', no line breaks.
std::string base64Encode(std::string_view bytes);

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
// artwork.
Record nowPlayingRecord(const InfoDictionary& info, bool playing,
                        const std::optional<std::string>& bundleID,
                        std::uint64_t& lastArtworkSignature);

// The record as one line: compact JSON followed by one line feed. None when
// the record cannot be written: a number that is not finite (JSON has no form
// for it, and null is never written) or a string that is not valid UTF-8.
std::optional<std::string> recordLine(const Record& record);

}  // namespace orvale::mediaremote
