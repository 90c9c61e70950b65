// The daemon's log: one line per message on a descriptor (stderr by default)
// with the syslog priority prefix that the systemd journal reads: "<6>" for
// info, "<3>" for error. On a terminal (the socket server run by hand) the
// lines read as the journal shows them: no prefix, and "error: " before an
// error.
//
// An error repeated word for word (a failure met on every call) is written
// once and then counted: one line per window reports the repeats of that
// window (RepeatedLines), so a flood of one failure costs the journal one
// line every 10 s. Info lines (holds and releases) are always written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "Common/ThreadAnnotations.h"
#include "Logging/RepeatedLines.h"
#include "PowerHelper/Ports.h"

namespace orvale {

class StderrLog final : public Log {
 public:
  explicit StderrLog(int fd = 2, std::chrono::milliseconds repeatWindow = std::chrono::seconds(10));
  // Writes the reports of the repeats still counted.
  ~StderrLog() override;
  // Writes them now, whatever the time: for a process about to end without
  // its destructors. Thread-safe.
  void flush() ORVALE_EXCLUDES(mutex_);
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  // Thread-safe: each line is written with one write(2), so lines from
  // different threads never interleave. Failures are ignored. The report of
  // a window is written when it ends, by a thread started at the first
  // repeat.
  void info(const std::string& message) override { log('6', message); }
  void error(const std::string& message) override { log('3', message); }

  // The line as written: the prefix, the message with every line break
  // (LF, CR, VT, FF, U+0085, U+2028, U+2029) and NUL byte (the journal ends
  // an entry at LF or NUL; viewers break lines at the others) replaced by a
  // blank, so one message stays one line, then "\n". Other characters pass
  // unchanged: escaping client text is the caller's.
  // `forTerminal`: the terminal's form instead of the prefix.
  static std::string formatLine(char priority, const std::string& message,
                                bool forTerminal = false);

 private:
  void log(char priority, const std::string& message) ORVALE_EXCLUDES(mutex_);
  void writeLine(char priority, const std::string& message) const;
  // The reporting thread: writes each window's report when it ends.
  void reportWhenDue() ORVALE_EXCLUDES(mutex_);

  const int fd_;
  const bool terminal_;
  Mutex mutex_;
  RepeatedLines repeats_ ORVALE_GUARDED_BY(mutex_);
  std::condition_variable_any changed_;
  bool stopping_ ORVALE_GUARDED_BY(mutex_) = false;
  std::thread reporter_ ORVALE_GUARDED_BY(mutex_);
};

}  // namespace orvale
