// Unicode checks and the one code-point walk over text read from outside,
// for both deliverables, over utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvale {

// One character of a walk: its code point, where it starts and how many
// bytes it takes. A byte that does not begin a well-formed UTF-8 sequence is
// a step of its own: code point kNotUtf8, length 1.
struct CodePoint {
  static constexpr std::int32_t kNotUtf8 = -1;
  std::int32_t value = kNotUtf8;
  std::size_t offset = 0;
  std::size_t length = 1;
};

// The character of `text` that starts at `offset`. REQUIRES: offset < size.
CodePoint codePointAt(std::string_view text, std::size_t offset);

// Calls `f(CodePoint)` for each character of `text` in order; `f` returns
// false to stop. True when the walk reached the end.
template <typename F>
bool forEachCodePoint(std::string_view text, F f) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    if (!f(c)) return false;
    at += c.length;
  }
  return true;
}

// True when every byte of `text` belongs to a well-formed UTF-8 sequence
// (no overlong forms, surrogates, cut sequences or code points above
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every character that could end, forge or reorder a line on a
// terminal or in a log written as an escape ("\u{1B}" and the like): C0
// controls and DEL, C1 controls, U+2028 and U+2029, the bidirectional
// controls and marks (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) and the invisible ones (U+200B to U+200D, U+2060 to U+2064,
// U+FEFF). A backslash becomes "\\"; a byte that is not UTF-8 becomes
// U+FFFD.
std::string escapeControls(std::string_view text);

// True for the Unicode White_Space characters.
bool isUnicodeWhiteSpace(std::int32_t codepoint);

}  // namespace orvale
