// The bridge's command-line parser: decoding, trimming, matching and the
// seek number, checked against the C library's strtod as an oracle.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Commands.h"

namespace {

using namespace orvale::mediaremote;

void require(bool condition) {
  if (!condition) std::abort();
}

// Compares bit patterns, so a NaN equals the same NaN while 0.0 and -0.0 differ; with == both
// would come out the other way.
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool startsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // OR with 0x20 turns 'X' (0x58) into 'x' (0x78) and leaves '0' (0x30) as it is, so `word` must
    // be given in lower case.
    if ((text[i] | 0x20) != word[i]) return false;
  }
  return true;
}

// The seek number equals strtod of the decimal prefix it took, which strtod
// consumes whole; strtod reads further only in the forms left out on purpose.
void checkSeekNumber(std::string_view text) {
  const std::string owned(text);  // NUL-terminated for strtod
  const std::string_view prefix = seekNumberPrefix(text);
  const double value = parseSeekNumber(text);
  char* end = nullptr;
  const double whole = std::strtod(owned.c_str(), &end);
  std::size_t skipped = 0;
  // strchr also finds the terminating NUL of its list, so a NUL in the text needs its own test to
  // end the skipping.
  while (skipped < text.size() && std::strchr(" \t\n\v\f\r", text[skipped]) != nullptr &&
         text[skipped] != '\0') {
    ++skipped;
  }
  if (prefix.empty()) {
    require(sameDouble(value, 0.0));
  } else {
    // Compares addresses: the prefix must be a view into `text` itself, starting at the first byte
    // after the white space.
    require(prefix.data() == text.data() + skipped);
    const std::string prefixText(prefix);
    char* prefixEnd = nullptr;
    require(sameDouble(value, std::strtod(prefixText.c_str(), &prefixEnd)));
    require(prefixEnd == prefixText.c_str() + prefixText.size());
  }
  const auto consumed = static_cast<std::size_t>(end - owned.c_str());
  if (consumed == skipped + prefix.size() && !prefix.empty()) require(sameDouble(whole, value));
  // For "-0x1F" strtod takes all five characters; with the sign removed the rest starts with "0x",
  // one of the three forms allowed here.
  if (consumed > skipped + prefix.size()) {
    std::string_view rest = text.substr(skipped);
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    require(startsWithNoCase(rest, "0x") || startsWithNoCase(rest, "inf") ||
            startsWithNoCase(rest, "nan"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkSeekNumber(bytes);

  const auto command = commandFromLine(bytes);
  if (!command) return 0;
  require(decodeUtf8(bytes).has_value());
  require(!command->empty());
  require(bytes.find(*command) != std::string_view::npos);
  require(trimWhitespaceAndNewlines(*command) == *command);

  const Command matched = matchCommand(*command);
  if (matched.kind == Command::Kind::send) require(matched.code != 3);
  if (matched.kind == Command::Kind::seek) {
    require(command->starts_with("seek "));
    // 5 is the length of "seek ", so the number is read from what follows the space.
    require(sameDouble(matched.seconds, parseSeekNumber(std::string_view(*command).substr(5))));
  }
  return 0;
}
