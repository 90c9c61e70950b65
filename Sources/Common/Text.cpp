/*
 * Decodes UTF-8 with utf8proc and builds the validity check and the log escaping on it.
 * codePointAt decodes one step, forEachCodePoint repeats it through the text, and isValidUtf8 and
 * escapeControls each hand that walk a callback that judges one character at a time. No state is
 * kept between calls.
 */
#include "Common/Text.h"

#include <utf8proc.h>

namespace orvale {

CodePoint codePointAt(std::string_view text, std::size_t offset) {
  utf8proc_int32_t value = CodePoint::kNotUtf8;
  const utf8proc_ssize_t used =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                       static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
  // Length 1 on a decoding error keeps the walk moving, so it resumes at the next byte.
  if (used <= 0) return {CodePoint::kNotUtf8, offset, 1};
  return {value, offset, static_cast<std::size_t>(used)};
}

bool isValidUtf8(std::string_view text) {
  // The callback ends the walk at the first bad byte; empty text is valid.
  return forEachCodePoint(text, [](CodePoint c) { return c.value != CodePoint::kNotUtf8; });
}

bool isUnicodeWhiteSpace(std::int32_t c) {
  // Tab to carriage return and NEL are White_Space but category Cc.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (!utf8proc_codepoint_valid(c)) return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

namespace {

bool isEscaped(std::int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// "\u{1B}": at least two upper-case hex digits.
void appendEscape(std::string& out, std::int32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[8];
  std::size_t count = 0;
  // Digits come out lowest first and are reversed below: 0x1B gives B then 1, and 0x07 gives 7
  // then a padding 0.
  for (std::int32_t v = c; v > 0 || count < 2; v >>= 4) digits[count++] = kHex[v & 0xF];
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](CodePoint c) {
    if (c.value == CodePoint::kNotUtf8) {
      out += "\xEF\xBF\xBD";
    } else if (c.value == '\\') {
      out += "\\\\";
    } else if (isEscaped(c.value)) {
      appendEscape(out, c.value);
    } else {
      out.append(text.substr(c.offset, c.length));
    }
    return true;
  });
  return out;
}

}  // namespace orvale
