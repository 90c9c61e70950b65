// UTF-8 validity, the bridge's one copy (utf8proc's decoder: no overlong
// forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <string_view>

namespace orvale::mediaremote {

bool isValidUtf8(std::string_view bytes);

}  // namespace orvale::mediaremote
