#include "JsonLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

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
  const auto whole = static_cast<std::uint64_t>(std::min(number, 1e15));
  if (number < 1e15 && static_cast<double>(whole) == number) {
    char digits[20];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, whole);
    line.append(digits, end);
    line.append(".0");
    return;
  }
  // The shortest digits that read back as `number`, correctly rounded: a
  // normal double that some decimal of at most 15 significant digits reads
  // back as gives that decimal at 15 (then stripped of its trailing zeros);
  // 17 hold any double; a subnormal one may need fewer than 15 and is tried
  // from 1. From the C library: printf's pages are every process's, the C++
  // library's to_chars would be pages of this process alone.
  char text[40];
  const int fewest = number < std::numeric_limits<double>::min() ? 1 : 15;
  for (int precision = fewest;; ++precision) {
    (void)std::snprintf(text, sizeof text, "%.*e", precision - 1, number);
    if (precision == 17 || std::strtod(text, nullptr) == number) break;
  }
  // d<point>ddde±x, the point being the locale's: the digits, then the exponent.
  char digits[20];
  std::size_t k = 0;
  const char* p = text;
  for (; *p != 'e' && *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;  // what %e pads with
  int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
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
