/*
 * Builds errno descriptions for values of either sign: 2 and -2 give the same words.
 */
#include "Common/ErrnoText.h"

#include <system_error>

namespace orvale {

std::string errnoText(int code) { return std::generic_category().message(code < 0 ? -code : code); }

std::string errnoText(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += errnoText(code);
  return text;
}

}  // namespace orvale
