// The daemon's log: one line per message on a descriptor (stderr by default)
// with the syslog priority prefix that the systemd journal reads: "<6>" for
// info, "<3>" for error.
#pragma once

#include <string>

#include "PowerHelper/Ports.h"

namespace orvale {

class StderrLog final : public Log {
 public:
  explicit StderrLog(int fd = 2) : fd_(fd) {}

  // Thread-safe: each line is written with one write(2), so lines from
  // different threads never interleave. Failures are ignored.
  void info(const std::string& message) override { writeLine('6', message); }
  void error(const std::string& message) override { writeLine('3', message); }

  // The line as written: the prefix, the message with every line break
  // (LF, CR, VT, FF, U+0085, U+2028, U+2029) and NUL byte (the journal ends
  // an entry at LF or NUL; viewers break lines at the others) replaced by a
  // blank, so one message stays one line, then "\n". Other characters pass
  // unchanged: escaping client text is the caller's.
  static std::string formatLine(char priority, const std::string& message);

 private:
  void writeLine(char priority, const std::string& message);

  int fd_;
};

}  // namespace orvale
