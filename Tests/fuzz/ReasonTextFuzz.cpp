// The reason cut over arbitrary bytes: the result is valid UTF-8 of at most
// 60 clusters, a prefix of valid input, and cutting it again changes nothing.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ReasonText.h"

namespace {

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto size = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t offset = 0;
  while (offset < size) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p + offset, size - offset, &cp);
    if (n <= 0) return false;
    offset += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cut = orvale::firstGraphemes(input, orvale::kLoggedReasonGraphemes);
  if (!isValidUtf8(cut)) std::abort();
  if (isValidUtf8(input) && input.substr(0, cut.size()) != cut) std::abort();
  if (orvale::firstGraphemes(cut, orvale::kLoggedReasonGraphemes) != cut) std::abort();
  return 0;
}
