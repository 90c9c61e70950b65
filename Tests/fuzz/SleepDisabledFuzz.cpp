/*
 * Feeds arbitrary text to the sleep-disabled parser and checks that a text reported as disabled
 * stays so when a contrary line is appended.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "PowerHelperKit/HelperRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool disabled = orvale::SleepDisabledState::isDisabled(text);
  // Lines after a deciding line are never read.
  if (disabled && !orvale::SleepDisabledState::isDisabled(std::string(text) + "\nSleepDisabled 0")) {
    std::abort();
  }
  return 0;
}
