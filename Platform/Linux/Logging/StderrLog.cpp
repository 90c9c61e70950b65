#include "Logging/StderrLog.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace orvale {

std::string StderrLog::formatLine(char priority, const std::string& message) {
  std::string line;
  line.reserve(message.size() + 4);
  line += '<';
  line += priority;
  line += '>';
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') {
      line += ' ';
      continue;
    }
    // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8, E2 80 A9) in UTF-8.
    std::string_view rest = std::string_view(message).substr(i);
    if (rest.starts_with("\xC2\x85")) {
      line += ' ';
      i += 1;
      continue;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      line += ' ';
      i += 2;
      continue;
    }
    line += c;
  }
  line += '\n';
  return line;
}

void StderrLog::writeLine(char priority, const std::string& message) {
  const std::string line = formatLine(priority, message);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orvale
