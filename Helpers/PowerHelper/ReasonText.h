// The client's reason, and the power tool's words, as the daemon logs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Common/Text.h"

namespace orvale {

// The first `count` user-perceived characters (extended grapheme clusters)
// of `text`; a shorter text is returned whole. Bytes that are not valid
// UTF-8 are each replaced by U+FFFD first, so the result is always valid
// UTF-8 and never ends inside a character.
std::string firstGraphemes(std::string_view text, std::size_t count);

// What "Holding: ..." shows of a reason: at most this many user-perceived
// characters, and at most this many bytes once escaped.
inline constexpr std::size_t kLoggedReasonGraphemes = 60;
inline constexpr std::size_t kLoggedReasonBytes = 240;

// What the log shows of a line of the power tool: its own words, with
// another program's text escaped in them, whole up to this many bytes.
inline constexpr std::size_t kToolLineBytes = 512;

// Outside text as the daemon logs and shows it: its first whole clusters,
// each escaped (escapeControls), as many as fit both caps (by default a
// reason's). Always valid UTF-8 with no control, bidi or zero-width
// character raw.
std::string textForLog(std::string_view text, std::size_t graphemes = kLoggedReasonGraphemes,
                       std::size_t bytes = kLoggedReasonBytes);

// The first line of the power tool's output that is not blank, escaped and
// cut at kToolLineBytes; "" when there is none.
std::string toolLineForLog(std::string_view output);

}  // namespace orvale
