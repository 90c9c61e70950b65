#include "Common/Text.h"

#include <utf8proc.h>

namespace orvale {

CodePoint codePointAt(std::string_view text, std::size_t offset) {
  utf8proc_int32_t value = CodePoint::kNotUtf8;
  const utf8proc_ssize_t used =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                       static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
  if (used <= 0) return {CodePoint::kNotUtf8, offset, 1};
  return {value, offset, static_cast<std::size_t>(used)};
}

bool isValidUtf8(std::string_view text) {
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

}  // namespace orvale
