// Unicode checks of text the daemon, its tools and its client read from
// outside. One copy for the whole power helper, over utf8proc.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvale {

// True when every byte of `text` belongs to a well-formed UTF-8 sequence
// (no overlong forms, surrogates or cut sequences).
bool isValidUtf8(std::string_view text);

// True for the Unicode White_Space characters.
bool isUnicodeWhiteSpace(std::int32_t codepoint);

}  // namespace orvale
