// Reading artwork named by a file:// URL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvale::mpris {

// The bytes of the regular file at `path`, if it is one and holds 1 to `cap`
// bytes. The last component is never followed as a symbolic link, and the
// open never blocks (a FIFO or device is refused after fstat, unread).
std::optional<std::string> readArtworkFile(const std::string& path, std::size_t cap);

}  // namespace orvale::mpris
