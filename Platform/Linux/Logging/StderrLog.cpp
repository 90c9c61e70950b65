#include "Logging/StderrLog.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace orvale {

StderrLog::StderrLog(int fd, std::chrono::milliseconds repeatWindow)
    : fd_(fd), terminal_(::isatty(fd) == 1), repeats_(repeatWindow) {}

std::string StderrLog::formatLine(char priority, const std::string& message, bool forTerminal) {
  std::string line;
  line.reserve(message.size() + 8);
  if (!forTerminal) {
    line += '<';
    line += priority;
    line += '>';
  } else if (priority == '3') {
    line += "error: ";
  }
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

StderrLog::~StderrLog() {
  std::thread reporter;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    reporter = std::move(reporter_);
  }
  changed_.notify_all();
  if (reporter.joinable()) reporter.join();
  MutexLock lock(mutex_);
  for (const std::string& line : repeats_.flush()) writeLine(line[0], line.substr(1));
}

void StderrLog::flush() {
  MutexLock lock(mutex_);
  for (const std::string& line : repeats_.flush()) writeLine(line[0], line.substr(1));
}

void StderrLog::log(char priority, const std::string& message) {
  const auto now = RepeatedLines::Clock::now();
  MutexLock lock(mutex_);
  // Reports of ended windows go first, so the lines keep their order.
  for (const std::string& line : repeats_.reports(now)) writeLine(line[0], line.substr(1));
  // The priority is part of the kind, and the first character of a report.
  // Only errors are counted: an info line is an event of its own.
  if (priority != '3' || repeats_.pass(priority + message, now)) {
    writeLine(priority, message);
    return;
  }
  if (reporter_.joinable()) {
    changed_.notify_all();
    return;
  }
  try {
    reporter_ = std::thread([this] { reportWhenDue(); });
  } catch (const std::system_error&) {
    // No thread: the reports come with the next line, or at the end.
  }
}

void StderrLog::reportWhenDue() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    std::optional<RepeatedLines::Clock::time_point> due = repeats_.nextReport();
    if (!due) {
      changed_.wait(mutex_);
      continue;
    }
    if (changed_.wait_until(mutex_, *due) == std::cv_status::timeout) {
      for (const std::string& line : repeats_.reports(RepeatedLines::Clock::now())) {
        writeLine(line[0], line.substr(1));
      }
    }
  }
}

void StderrLog::writeLine(char priority, const std::string& message) const {
  const std::string line = formatLine(priority, message, terminal_);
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
