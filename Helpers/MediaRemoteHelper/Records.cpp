#include "Records.h"

#include <cmath>
#include <functional>
#include <utility>

namespace orvale::mediaremote {

namespace {

// True when JSON writes `text` as it stands: printable ASCII without a
// quotation mark or a reverse solidus.
bool needsNoEscaping(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends `text` as a JSON string; throws for text that is not UTF-8.
void appendString(std::string& line, const std::string& text) {
  if (!needsNoEscaping(text)) {
    line += Record(text).dump();
    return;
  }
  line.push_back('"');
  line += text;
  line.push_back('"');
}

bool allNumbersFinite(const Record& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allNumbersFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

const InfoValue* valueForKey(const InfoDictionary& info, std::string_view key) {
  const auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

const std::string* stringOrNil(const InfoValue* value) {
  if (value == nullptr) return nullptr;
  const auto* string = std::get_if<StringValue>(value);
  return string == nullptr ? nullptr : &string->text;
}

std::optional<double> numberOrNil(const InfoValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* number = std::get_if<NumberValue>(value);
  if (number == nullptr || !std::isfinite(number->value)) return std::nullopt;
  return number->value;
}

std::uint64_t artworkSignature(std::string_view bytes) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "the hash must be 64 bits wide");
  const std::uint64_t hash = std::hash<std::string_view>{}(bytes);
  return hash ^ (static_cast<std::uint64_t>(bytes.size()) << 7);
}

void base64Encode(std::string_view bytes, std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) |
                                std::uint32_t{in[i + 2]};
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{in[i]} << 16;
  if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
  *out++ = kAlphabet[(group >> 18) & 63];
  *out++ = kAlphabet[(group >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  *out = '=';
}

Record readyRecord() {
  Record record = Record::object();
  record["type"] = "ready";
  return record;
}

Record errorRecord(std::string_view message) {
  Record record = Record::object();
  record["type"] = "error";
  record["message"] = message;
  return record;
}

Record nowPlayingRecord(const InfoDictionary& info, bool playing,
                        const std::optional<std::string>& bundleID,
                        std::uint64_t& lastArtworkSignature, std::string& artworkText) {
  Record record = Record::object();
  record["type"] = "nowPlaying";
  if (info.empty()) {
    lastArtworkSignature = 0;
    record["empty"] = true;
    return record;
  }
  record["playing"] = playing;

  static constexpr std::pair<const char*, std::string_view> kStrings[] = {
      {"title", kInfoTitle},
      {"artist", kInfoArtist},
      {"album", kInfoAlbum},
  };
  for (const auto& [name, key] : kStrings) {
    if (const std::string* text = stringOrNil(valueForKey(info, key))) record[name] = *text;
  }
  static constexpr std::pair<const char*, std::string_view> kNumbers[] = {
      {"duration", kInfoDuration},
      {"elapsed", kInfoElapsedTime},
      {"rate", kInfoPlaybackRate},
  };
  for (const auto& [name, key] : kNumbers) {
    if (const auto number = numberOrNil(valueForKey(info, key))) record[name] = *number;
  }
  if (bundleID) record["bundleID"] = *bundleID;
  if (const InfoValue* value = valueForKey(info, kInfoTimestamp)) {
    if (const auto* date = std::get_if<DateValue>(value)) {
      record["timestamp"] = date->secondsSince1970;
    }
  }

  const InfoValue* artwork = valueForKey(info, kInfoArtworkData);
  const auto* data = artwork == nullptr ? nullptr : std::get_if<DataValue>(artwork);
  if (data == nullptr || data->bytes.empty()) {
    lastArtworkSignature = 0;
    return record;
  }
  if (!data->signature) data->signature = artworkSignature(data->bytes);
  const std::uint64_t signature = *data->signature;
  if (signature == lastArtworkSignature) {
    record["artworkUnchanged"] = true;
    return record;
  }
  lastArtworkSignature = signature;
  base64Encode(data->bytes, artworkText);
  record["artwork"] = std::move(artworkText);  // the memory moves along
  return record;
}

void takeArtworkText(Record& record, std::string& artworkText) {
  const auto artwork = record.find("artwork");
  if (artwork == record.end() || !artwork->is_string()) return;
  artworkText = std::move(artwork->get_ref<std::string&>());
}

bool recordLine(const Record& record, std::string& line) {
  line.clear();
  if (!allNumbersFinite(record)) return false;
  try {
    if (!record.is_object()) {
      line = record.dump();
      line.push_back('\n');
      return true;
    }
    // Member by member, so that long plain text (Base64 artwork above all)
    // is copied as it stands instead of going through the escaper byte by
    // byte; the line is the same as record.dump() gives.
    line.push_back('{');
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (line.size() > 1) line.push_back(',');
      appendString(line, it.key());
      line.push_back(':');
      if (it->is_string()) {
        appendString(line, it->get_ref<const std::string&>());
      } else {
        line += it->dump();
      }
    }
    line += "}\n";
    return true;
  } catch (const nlohmann::json::type_error&) {
    line.clear();  // text that is not UTF-8
    return false;
  }
}

}  // namespace orvale::mediaremote
