// mpris:artUrl values come from any program on the session bus. Parsing one
// never crashes, never yields more than the cap, and a file location is an
// absolute path without NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "PlayerState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orvale::mpris::ArtLocation location = orvale::mpris::parseArtUrl(text);
  using Kind = orvale::mpris::ArtLocation::Kind;
  if (location.kind == Kind::data &&
      (location.value.empty() || location.value.size() > orvale::mpris::kArtworkCap)) {
    std::abort();
  }
  if (location.kind == Kind::file && (location.value.empty() || location.value[0] != '/' ||
                                      location.value.find('\0') != std::string::npos)) {
    std::abort();
  }
  if (location.kind == Kind::none && !location.value.empty()) std::abort();
  (void)orvale::mpris::base64Decode(text);
  (void)orvale::mpris::percentDecode(text);
  return 0;
}
