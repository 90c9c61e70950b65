/*
 * Decodes arbitrary bytes as a power helper status and, when that succeeds, checks that encoding
 * and decoding the result again gives an equal value.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "PowerHelperKit/PowerHelperProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto status = orvale::PowerHelperStatus::decode(json);
  if (!status) return 0;
  // A decoded record encodes and decodes back to itself.
  auto again = orvale::PowerHelperStatus::decode(status->encode());
  if (!again || !(*again == *status)) std::abort();
  return 0;
}
