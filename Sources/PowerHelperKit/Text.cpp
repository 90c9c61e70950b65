/*
 * Checks UTF-8 and classifies white space through utf8proc, keeping no state between calls.
 */
#include "PowerHelperKit/Text.h"

#include <utf8proc.h>

namespace orvale {

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &codepoint);
    // The first malformed or cut sequence decides; empty text never enters the loop and is valid.
    if (used <= 0) return false;
    bytes += used;
    left -= used;
  }
  return true;
}

bool isUnicodeWhiteSpace(std::int32_t c) {
  // Tab to carriage return and NEL are White_Space but category Cc.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  // Negative values, surrogates and values above U+10FFFF end here, before the category lookup.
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
