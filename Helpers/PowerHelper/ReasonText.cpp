#include "ReasonText.h"

#include <utf8proc.h>

namespace orvale {

namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

void append(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t length = utf8proc_encode_char(codepoint, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace

std::string firstGraphemes(std::string_view text, std::size_t count) {
  std::string out;
  if (count == 0) return out;
  out.reserve(text.size() < 256 ? text.size() : 256);

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t offset = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t clusters = 0;

  while (offset < size) {
    utf8proc_int32_t codepoint = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
    if (length < 0) {
      // One invalid byte becomes one replacement character.
      codepoint = kReplacementCharacter;
      length = 1;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
      if (clusters == count) break;
      ++clusters;
    }
    append(out, codepoint);
    previous = codepoint;
    offset += length;
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t offset = 0;
  while (offset < size) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &c);
    if (length < 0) {
      c = kReplacementCharacter;
      length = 1;
    }
    offset += length;
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (!control) {
      append(out, c);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string digits;
    for (utf8proc_int32_t v = c; v > 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    out += "\\u{" + digits + "}";
  }
  return out;
}

}  // namespace orvale
