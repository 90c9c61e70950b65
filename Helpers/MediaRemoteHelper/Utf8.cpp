/*
 * Decodes the text one code point at a time with utf8proc; empty text is valid.
 */
#include "Utf8.h"

#include <utf8proc.h>

namespace orvale::mediaremote {

bool isValidUtf8(std::string_view bytes) {
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto remaining = static_cast<utf8proc_ssize_t>(bytes.size());
  while (remaining > 0) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, remaining, &codepoint);
    // Negative is a decoding error; zero would loop forever.
    if (used <= 0) return false;
    at += used;
    remaining -= used;
  }
  return true;
}

}  // namespace orvale::mediaremote
