// The one place that turns an errno value into words.
#pragma once

#include <string>
#include <string_view>

namespace orvale {

// The words for `code`, an errno value of either sign (sd-bus and other
// libraries return -errno): "No such file or directory". The same text as
// strerror, without its shared buffer.
std::string errnoText(int code);

// "what: words", as perror writes them.
std::string errnoText(std::string_view what, int code);

}  // namespace orvale
