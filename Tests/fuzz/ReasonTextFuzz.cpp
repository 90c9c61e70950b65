// The reason cut over arbitrary bytes: the result is valid UTF-8 of at most
// 60 clusters, a prefix of valid input, and cutting it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ReasonText.h"
#include "PowerHelperKit/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cut = orvale::firstGraphemes(input, orvale::kLoggedReasonGraphemes);
  if (!orvale::isValidUtf8(cut)) std::abort();
  if (orvale::isValidUtf8(input) && input.substr(0, cut.size()) != cut) std::abort();
  if (orvale::firstGraphemes(cut, orvale::kLoggedReasonGraphemes) != cut) std::abort();
  return 0;
}
