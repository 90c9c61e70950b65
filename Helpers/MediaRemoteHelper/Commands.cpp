/*
 * Turns the bytes of one input line into a command in two stages. commandFromLine() checks the
 * encoding and trims, giving an owned string that can pass to another thread; matchCommand() then
 * compares that text with the known words and, for a seek, reads its number. The number is read in
 * two steps as well: seekNumberPrefix() finds how much of the text is a decimal number, and only
 * that part is converted. No state is kept between calls.
 */
#include "Commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Common/Text.h"

namespace orvale::mediaremote {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal exponent of the leading nonzero digit of an unsigned decimal
// prefix whose conversion is out of range: it tells overflow from underflow.
long magnitudeOf(std::string_view prefix) {
  const std::size_t mantissaEnd = std::min(prefix.find_first_of("eE"), prefix.size());
  const std::string_view mantissa = prefix.substr(0, mantissaEnd);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t leading = mantissa.find_first_of("123456789");
  if (leading == std::string_view::npos) return 0;
  // The distance from the point gives the exponent: "123.4" has point 3 and leading 0, so 2;
  // "0.00123" has point 1 and leading 4, so -3.
  long magnitude = leading < point ? static_cast<long>(point - leading) - 1
                                   : -static_cast<long>(leading - point);
  if (mantissaEnd == prefix.size()) return magnitude;
  // In range because seekNumberPrefix() keeps an exponent mark only when at least one digit
  // follows it.
  std::size_t i = mantissaEnd + 1;
  const bool negative = prefix[i] == '-';
  if (prefix[i] == '+' || prefix[i] == '-') ++i;
  long exponent = 0;
  // The bound keeps a long run of digits from growing the exponent without limit; the caller uses
  // only the sign of the result.
  for (; i < prefix.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (prefix[i] - '0');
  return magnitude + (negative ? -exponent : exponent);
}

}  // namespace

std::optional<std::string> decodeUtf8(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

bool isWhitespaceOrNewline(char32_t codepoint) {
  // The range test comes first, since a larger value could turn negative in the cast.
  return codepoint <= 0x10FFFF && isUnicodeWhiteSpace(static_cast<std::int32_t>(codepoint));
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  // These start values mean that no character to keep was seen. For " a b " begin becomes 1 and
  // end 4, which leaves "a b".
  std::size_t begin = text.size();
  std::size_t end = 0;
  const bool valid = forEachCodePoint(text, [&](CodePoint c) {
    if (c.value == CodePoint::kNotUtf8) return false;  // outside the contract
    if (!isWhitespaceOrNewline(static_cast<char32_t>(c.value))) {
      if (begin == text.size()) begin = c.offset;
      end = c.offset + c.length;
    }
    return true;
  });
  if (!valid || begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::optional<std::string> commandFromLine(std::string_view bytes) {
  const auto text = decodeUtf8(bytes);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  // Copied because `trimmed` points into `text`, which ends with this call.
  return std::string(trimmed);
}

std::string_view seekNumberPrefix(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isCSpace(text[start])) ++start;
  std::size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    std::size_t afterPoint = i + 1;
    while (afterPoint < text.size() && isDigit(text[afterPoint])) ++afterPoint, ++digits;
    // Digits on both sides of the point count together, so "5." and ".5" are numbers but "." is
    // not.
    if (digits > 0) i = afterPoint;
  }
  if (digits == 0) return {};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t exponent = i + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    const std::size_t exponentDigits = exponent;
    while (exponent < text.size() && isDigit(text[exponent])) ++exponent;
    // Without exponent digits the mark is left out: "2e+" gives "2".
    if (exponent > exponentDigits) i = exponent;
  }
  return text.substr(start, i - start);
}

double parseSeekNumber(std::string_view text) {
  const std::string_view prefix = seekNumberPrefix(text);
  if (prefix.empty()) return 0;
  const bool negative = prefix.front() == '-';
  // from_chars takes no leading '+'; the sign is applied afterwards.
  const std::string_view unsignedPart =
      (prefix.front() == '+' || prefix.front() == '-') ? prefix.substr(1) : prefix;
  double value = 0;
  const auto result = std::from_chars(unsignedPart.data(),
                                      unsignedPart.data() + unsignedPart.size(), value,
                                      std::chars_format::general);
  // from_chars leaves `value` unchanged here for both overflow and underflow, so the magnitude
  // decides: "1e400" gives 400 and infinity, "1e-400" gives -400 and zero.
  if (result.ec == std::errc::result_out_of_range) {
    value = magnitudeOf(unsignedPart) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

Command matchCommand(std::string_view line) {
  static constexpr std::pair<std::string_view, std::int32_t> kWords[] = {
      {"play", 0}, {"pause", 1}, {"toggle", 2}, {"next", 4}, {"previous", 5},
  };
  for (const auto& [word, code] : kWords) {
    if (line == word) return {Command::Kind::send, code, 0};
  }
  static constexpr std::string_view kSeek = "seek ";
  if (line.starts_with(kSeek)) {
    // Text that is no number still makes a seek, to 0: "seek abc" does so, while "seek" alone
    // lacks the space and is ignored.
    return {Command::Kind::seek, 0, parseSeekNumber(line.substr(kSeek.size()))};
  }
  return {};
}

}  // namespace orvale::mediaremote
