// The daemon's frame reader over arbitrary bytes: a stream of frames, each
// decoded and checked against the interface as the connection does. A
// decoded message must encode back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Ipc/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace orvale::wire;
  while (size >= kHeaderSize) {
    std::uint8_t header[kHeaderSize];
    std::memcpy(header, data, kHeaderSize);
    data += kHeaderSize;
    size -= kHeaderSize;
    auto length = frameLength(header);
    if (!length || *length > size) return 0;  // the connection would end here
    std::string error;
    auto message = decodeMessage(data, *length, &error);
    if (message) {
      auto again = encodeMessage(*message);
      if (again.size() != *length || std::memcmp(again.data(), data, *length) != 0) std::abort();
      checkCall(*message, &error);
      for (size_t i = 0; i < operations().size(); ++i) checkReply(i, *message, &error);
    } else if (error.empty()) {
      std::abort();  // every refusal says why
    }
    data += *length;
    size -= *length;
  }
  return 0;
}
