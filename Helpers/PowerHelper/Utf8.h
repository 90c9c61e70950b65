// UTF-8 checks of text the daemon reads from outside.
#pragma once

#include <string_view>

namespace orvale {

// True when every byte of `text` belongs to a well-formed UTF-8 sequence
// (no overlong forms, surrogates or cut sequences).
bool isValidUtf8(std::string_view text);

}  // namespace orvale
