// The client's reason as the daemon logs it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvale {

// The first `count` user-perceived characters (extended grapheme clusters)
// of `text`; a shorter text is returned whole. Bytes that are not valid
// UTF-8 are each replaced by U+FFFD first, so the result is always valid
// UTF-8 and never ends inside a character.
std::string firstGraphemes(std::string_view text, std::size_t count);

// What "Holding: ..." shows of a reason.
inline constexpr std::size_t kLoggedReasonGraphemes = 60;

}  // namespace orvale
