#include "JsonLine.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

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

// The exponent as nlohmann-json writes it: a sign and at least two digits.
void appendExponent(std::string& line, int exponent) {
  line.push_back('e');
  line.push_back(exponent < 0 ? '-' : '+');
  const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  if (magnitude < 10) line.push_back('0');
  char digits[8];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, magnitude);
  line.append(digits, end);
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
  if (std::signbit(number)) {
    line.push_back('-');
    number = -number;
  }
  if (number == 0) {
    line.append("0.0");
    return;
  }
  // Whole numbers below 10^15 (a rate, a duration) are their digits and ".0".
  if (number < 1e15 && number == std::floor(number)) {
    char digits[20];
    const auto [end, error] =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(number));
    line.append(digits, end);
    line.append(".0");
    return;
  }
  // The shortest digits that read back as `number`: d[.ddd]e±x.
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(text, 'e', static_cast<std::size_t>(end - text)));
  char digits[20];
  std::size_t k = 0;
  for (const char* p = text; p < e; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  // The exponent: a sign, then digits (from_chars takes no '+').
  int exponent = 0;
  (void)std::from_chars(e + 2, end, exponent);
  if (e[1] == '-') exponent = -exponent;
  // The number is 0.<digits> x 10^n.
  const int n = exponent + 1;
  const auto length = static_cast<int>(k);
  constexpr int kMinExponent = -4;
  constexpr int kMaxExponent = 15;
  if (length <= n && n <= kMaxExponent) {  // digits[000].0
    line.append(digits, k);
    line.append(static_cast<std::size_t>(n - length), '0');
    line.append(".0");
  } else if (0 < n && n <= kMaxExponent) {  // dig.its
    line.append(digits, static_cast<std::size_t>(n));
    line.push_back('.');
    line.append(digits + n, k - static_cast<std::size_t>(n));
  } else if (kMinExponent < n && n <= 0) {  // 0.[000]digits
    line.append("0.");
    line.append(static_cast<std::size_t>(-n), '0');
    line.append(digits, k);
  } else {  // d[.igits]e±x
    line.push_back(digits[0]);
    if (k > 1) {
      line.push_back('.');
      line.append(digits + 1, k - 1);
    }
    appendExponent(line, n - 1);
  }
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
