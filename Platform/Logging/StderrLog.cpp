/*
 * Formats each message as a single line with a "<priority>" prefix and writes it to fd_,
 * continuing after partial writes.
 */
#include "Logging/StderrLog.h"

#include <cerrno>
#include <unistd.h>

namespace orvale {

std::string StderrLog::formatLine(char priority, const std::string& message) {
  std::string line;
  line.reserve(message.size() + 4);
  line += '<';
  line += priority;
  line += '>';
  // Line breaks and NULs become spaces, so one message cannot appear as several lines.
  for (char c : message) line += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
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
    // On failure the rest of the line is dropped.
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orvale
