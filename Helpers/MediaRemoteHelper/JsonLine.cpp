#include "JsonLine.h"

#include <cmath>

#include <nlohmann/detail/conversions/to_chars.hpp>

#include "Common/Text.h"

namespace orvale::mediaremote {

namespace {

// True when JSON writes `text` as it stands: printable ASCII without a
// quotation mark or a reverse solidus (keys, most titles, bundle ids).
bool isPlain(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool appendJsonString(std::string& line, std::string_view text) {
  if (isPlain(text)) {
    line.push_back('"');
    line.append(text);
    line.push_back('"');
    return true;
  }
  if (!isAscii(text) && !isValidUtf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  line.push_back('"');
  std::size_t plain = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    line.append(text.data() + plain, i - plain);
    plain = i + 1;
    line.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        line.push_back(static_cast<char>(c));
        break;
      case '\b':
        line.push_back('b');
        break;
      case '\f':
        line.push_back('f');
        break;
      case '\n':
        line.push_back('n');
        break;
      case '\r':
        line.push_back('r');
        break;
      case '\t':
        line.push_back('t');
        break;
      default:
        line.append("u00");
        line.push_back(kHex[c >> 4]);
        line.push_back(kHex[c & 15]);
    }
  }
  line.append(text.data() + plain, text.size() - plain);
  line.push_back('"');
  return true;
}

void appendJsonNumber(std::string& line, double number) {
  // The JSON library's own writer of numbers (Grisu2, the shortest digits
  // that read back as the number, laid out as its dump() lays them out),
  // compiled into this library: neither printf, which is slow at it, nor the
  // C++ library's to_chars, whose pages no other process of a desktop shares.
  char text[64];
  const char* end = nlohmann::detail::to_chars(text, text + sizeof text, number);
  line.append(text, static_cast<std::size_t>(end - text));
}

JsonLine::JsonLine(std::string& line) : line_(line) {
  line_.clear();
  line_.push_back('{');
}

void JsonLine::key(std::string_view name) {
  if (line_.size() > 1) line_.push_back(',');
  if (!appendJsonString(line_, name)) failed_ = true;
  line_.push_back(':');
}

void JsonLine::addString(std::string_view key, std::string_view text) {
  this->key(key);
  if (!appendJsonString(line_, text)) failed_ = true;
}

void JsonLine::addNumber(std::string_view key, double number) {
  this->key(key);
  if (!std::isfinite(number)) {
    failed_ = true;
    return;
  }
  appendJsonNumber(line_, number);
}

void JsonLine::addBoolean(std::string_view key, bool value) {
  this->key(key);
  line_.append(value ? "true" : "false");
}

char* JsonLine::addPlainString(std::string_view key, std::size_t size) {
  this->key(key);
  const std::size_t at = line_.size() + 1;
  line_.resize(at + size + 1, '"');
  line_[at - 1] = '"';
  return line_.data() + at;
}

bool JsonLine::finish() {
  if (failed_) {
    line_.clear();
    return false;
  }
  line_.append("}\n");
  return true;
}

}  // namespace orvale::mediaremote
