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

std::string textForLog(std::string_view text, std::size_t graphemes, std::size_t bytes) {
  std::string out;
  std::string cluster;
  std::size_t clusters = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  // Adds the cluster gathered so far when it fits whole; false when full.
  auto flush = [&] {
    if (cluster.empty()) return true;
    const std::string escaped = escapeControls(cluster);
    cluster.clear();
    if (clusters == graphemes || out.size() + escaped.size() > bytes) {
      return false;
    }
    out += escaped;
    ++clusters;
    return true;
  };
  bool full = false;
  forEachCharacter(text, [&](utf8proc_int32_t codepoint) {
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state) && !flush()) {
      full = true;
      return false;
    }
    // A cluster longer than the whole cap can never fit: stop gathering it.
    if (cluster.size() <= bytes) append(cluster, codepoint);
    previous = codepoint;
    return true;
  });
  if (!full) flush();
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
    return textForLog(line.substr(0, last + 1), kToolLineBytes, kToolLineBytes);
  }
  return {};
}

}  // namespace orvale
