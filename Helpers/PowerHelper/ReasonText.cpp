#include "ReasonText.h"

#include <utf8proc.h>

#include "Common/Text.h"

namespace orvale {

namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

void append(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t length = utf8proc_encode_char(codepoint, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// Calls `f(codepoint)` for each character of `text`; a byte that is not
// valid UTF-8 counts as one U+FFFD. `f` returns false to stop.
template <typename F>
void forEachCharacter(std::string_view text, F f) {
  forEachCodePoint(text, [&](CodePoint c) {
    return f(c.value == CodePoint::kNotUtf8 ? kReplacementCharacter : c.value);
  });
}

bool isControl(utf8proc_int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// "\u{1B}": at least two upper-case hex digits.
void appendEscape(std::string& out, utf8proc_int32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (utf8proc_int32_t v = c; v > 0 || digits.size() < 2; v >>= 4) {
    digits.insert(digits.begin(), kHex[v & 0xF]);
  }
  out += "\\u{" + digits + "}";
}

}  // namespace

std::string firstGraphemes(std::string_view text, std::size_t count) {
  std::string out;
  if (count == 0) return out;
  out.reserve(text.size() < 256 ? text.size() : 256);
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t clusters = 0;
  forEachCharacter(text, [&](utf8proc_int32_t codepoint) {
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
      if (clusters == count) return false;
      ++clusters;
    }
    append(out, codepoint);
    previous = codepoint;
    return true;
  });
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](utf8proc_int32_t c) {
    if (c == '\\') {
      out += "\\\\";
    } else if (isControl(c)) {
      appendEscape(out, c);
    } else {
      append(out, c);
    }
    return true;
  });
  return out;
}

std::string toolLineForLog(std::string_view output) {
  constexpr std::string_view kBlank = " \t\r";
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::size_t last = line.find_last_not_of(kBlank);
    if (last == std::string_view::npos) continue;
    return escapeControls(firstGraphemes(line.substr(0, last + 1), kLoggedReasonGraphemes));
  }
  return {};
}

}  // namespace orvale
