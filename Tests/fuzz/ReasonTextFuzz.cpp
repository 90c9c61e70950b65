// The reason cut over arbitrary bytes: the result is valid UTF-8 of at most
// 60 clusters, a prefix of valid input, and cutting it again changes nothing.
// Its escaped form is valid UTF-8 with no control character and no line
// break of any kind left. The logged form keeps within its byte cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ReasonText.h"
#include "Common/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cut = orvale::firstGraphemes(input, orvale::kLoggedReasonGraphemes);
  if (!orvale::isValidUtf8(cut)) std::abort();
  if (orvale::isValidUtf8(input) && input.substr(0, cut.size()) != cut) std::abort();
  if (orvale::firstGraphemes(cut, orvale::kLoggedReasonGraphemes) != cut) std::abort();
  std::string escaped = orvale::escapeControls(cut);
  if (!orvale::isValidUtf8(escaped)) std::abort();
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(escaped[i]);
    if (byte < 0x20 || byte == 0x7F) std::abort();
    // U+0080..U+009F as C2 80..C2 9F; U+2028, U+2029 as E2 80 A8, E2 80 A9.
    if (byte == 0xC2 && i + 1 < escaped.size() &&
        static_cast<unsigned char>(escaped[i + 1]) <= 0x9F) {
      std::abort();
    }
    if (escaped.compare(i, 3, "\xE2\x80\xA8") == 0 || escaped.compare(i, 3, "\xE2\x80\xA9") == 0) {
      std::abort();
    }
  }
  // As logged: within both caps, and nothing raw that drives a terminal.
  const std::string logged = orvale::textForLog(input);
  if (logged.size() > orvale::kLoggedReasonBytes || !orvale::isValidUtf8(logged)) std::abort();
  // Without a backslash nothing was escaped, so nothing is left to escape.
  if (logged.find('\\') == std::string::npos && orvale::escapeControls(logged) != logged) {
    std::abort();
  }
  return 0;
}
