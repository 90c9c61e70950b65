/*
 * Tests that repeats of a log line are folded into counts, first on the folding object alone and
 * then through the log that writes to a descriptor. The folding tests pass their own time points,
 * so windows of 10 s end without any waiting. The tests that log through a pipe make it
 * non-blocking and read back what has arrived, priority prefix included. The flood test is the one
 * that waits for real time to pass, because its counts must come without another line being
 * logged.
 */
#include "Logging/RepeatedLines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Logging/StderrLog.h"
#include "Posix/UniqueFd.h"

namespace orvale {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedLines::Clock;

// A line and the time it is logged, in milliseconds from the start of the case. A list of these
// must be in order of time, since `written` passes them on as they stand.
struct Line {
  int atMs;
  std::string text;
};

// Feeds `lines` at their times (taking the due reports first, as a log
// does), then takes the reports due at `endMs`. The written lines in order.
std::vector<std::string> written(RepeatedLines& repeats, const std::vector<Line>& lines,
                                 int endMs) {
  // Time zero is the clock's epoch. The times given to `repeats` are offsets from it, so the real
  // clock plays no part.
  const Clock::time_point start{};
  std::vector<std::string> out;
  auto take = [&](int ms) {
    for (std::string& report : repeats.reports(start + std::chrono::milliseconds(ms))) {
      out.push_back(std::move(report));
    }
  };
  for (const Line& line : lines) {
    // Reports go first because a window may have ended before this line. With "a" at 0 and 1 ms
    // and "b" at 12000 ms, the count of "a" was due at 10000 ms and has to stand before "b".
    take(line.atMs);
    if (repeats.pass(line.text, start + std::chrono::milliseconds(line.atMs))) {
      out.push_back(line.text);
    }
  }
  take(endMs);
  return out;
}

// One line a second from `fromMs` for `count` seconds.
std::vector<Line> everySecond(const std::string& text, int fromMs, int count) {
  std::vector<Line> lines;
  for (int i = 0; i < count; ++i) lines.push_back({fromMs + 1000 * i, text});
  return lines;
}

// A window's end belongs to what follows it: with 10 s windows, a repeat at 9999 ms is counted,
// while one at 10000 ms is written as a new line if the first window had no repeats.
TEST(RepeatedLinesTest, OneLineAndACountPerWindow) {
  // Lines at 0 to 34 s. The first is written, then 1 to 9 s give 9 repeats, 10 to 19 s and 20 to
  // 29 s give 10 each, and 30 to 34 s give 5. A window that had repeats leads straight into
  // another, so the line at 10 s is counted, not written.
  std::vector<Line> steady = everySecond("x", 0, 35);
  steady.push_back({55000, "x"});  // after a window without repeats
  struct {
    const char* name;
    std::vector<Line> lines;
    int endMs;
    std::vector<std::string> expected;
  } cases[] = {
      {"a line once", {{0, "a"}}, 60000, {"a"}},
      {"repeats counted until the window ends",
       {{0, "a"}, {1, "a"}, {9999, "a"}},
       10000,
       {"a", "a (2 more times in the last 10 s)"}},
      {"a repeat after the window is a new line",
       {{0, "a"}, {10000, "a"}},
       30000,
       {"a", "a"}},
      {"one repeat", {{0, "a"}, {5, "a"}}, 10000, {"a", "a (1 more time in the last 10 s)"}},
      {"a steady flood: one line per window, then a new start",
       steady,
       70000,
       {"x", "x (9 more times in the last 10 s)", "x (10 more times in the last 10 s)",
        "x (10 more times in the last 10 s)", "x (5 more times in the last 10 s)", "x"}},
      {"kinds counted apart, reported in order of appearance",
       {{0, "b"}, {1, "a"}, {2, "b"}, {3, "a"}, {4, "a"}},
       10001,
       {"b", "a", "b (1 more time in the last 10 s)", "a (2 more times in the last 10 s)"}},
      {"a report is written before the line that comes after it",
       {{0, "a"}, {1, "a"}, {12000, "b"}},
       12000,
       {"a", "a (1 more time in the last 10 s)", "b"}},
      {"text differs by a character",
       {{0, "out of descriptors: 1"}, {1, "out of descriptors: 2"}},
       20000,
       {"out of descriptors: 1", "out of descriptors: 2"}},
  };
  for (auto& c : cases) {
    // A new object per case: the times start at 0 again, and kinds remembered from the case before
    // would turn first lines into repeats.
    RepeatedLines repeats(10s);
    EXPECT_EQ(written(repeats, c.lines, c.endMs), c.expected) << c.name;
  }
}

TEST(RepeatedLinesTest, KindsBeyondTheLimitAreAlwaysWritten) {
  RepeatedLines repeats(10s, 2);
  // "a" and "b" take the two places, so "c" is not tracked and both its lines are written. "a"
  // keeps its place and is still folded at 4 ms.
  EXPECT_EQ(written(repeats, {{0, "a"}, {1, "b"}, {2, "c"}, {3, "c"}, {4, "a"}}, 10000),
            (std::vector<std::string>{"a", "b", "c", "c", "a (1 more time in the last 10 s)"}));
}

TEST(RepeatedLinesTest, NextReportAndFlush) {
  RepeatedLines repeats(500ms);
  const Clock::time_point start{};
  EXPECT_EQ(repeats.nextReport(), std::nullopt);
  EXPECT_TRUE(repeats.pass("a", start));
  // A first line sets a time already, although it has no repeats to report yet.
  EXPECT_EQ(repeats.nextReport(), start + 500ms);
  EXPECT_FALSE(repeats.pass("a", start + 100ms));
  EXPECT_TRUE(repeats.pass("b", start + 200ms));
  // The earliest window counts: the one of "b" ends at 700 ms, the one of "a" still at 500 ms.
  EXPECT_EQ(repeats.nextReport(), start + 500ms);
  // A flush gives the open counts before their windows end. "b" had no repeats and so gives no
  // line, but its window is dropped too, as the next check shows.
  EXPECT_EQ(repeats.flush(), std::vector<std::string>{"a (1 more time in the last 500 ms)"});
  EXPECT_EQ(repeats.nextReport(), std::nullopt);
  EXPECT_TRUE(repeats.pass("a", start + 300ms));  // forgotten by the flush
}

// What is in the pipe by now.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  // The descriptor must be non-blocking: an empty pipe then ends the loop with -1, where a
  // blocking read would hang as long as a writer is open. A closed writer ends it with 0.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// A flood of one error: the log writes it once, and the counts of its
// repeats come from the log's own thread when each window ends, with the
// error's priority, while the other lines pass.
TEST(StderrLogTest, AFloodOfOneFailureIsOneLineAndCounts) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  constexpr int kFlood = 2000;
  std::string text;
  {
    // The inner block ends the log before the last drain, so what it writes while being destroyed
    // is in `text` as well. `writer` is declared outside and outlives it.
    StderrLog log(writer.get(), 200ms);
    log.info("OrvalePowerHelper 1 ready");
    for (int i = 0; i < kFlood; ++i) log.error("pmset couldn't run: Too many open files");
    log.info("Holding");
    // Wait for the reports of every repeat, without another line logged.
    int counted = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The first of the 2000 errors is written as it is, which leaves 1999 to be counted, possibly
    // spread over several windows. The deadline makes a missing count fail the check below instead
    // of looping forever.
    while (counted < kFlood - 1 && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{reader.get(), POLLIN, 0};
      ::poll(&readable, 1, 100);
      text += drain(reader.get());
      // `text` holds everything read so far, so the sum starts again from zero; adding to the old
      // one would count earlier reports twice.
      counted = 0;
      for (size_t at = 0; (at = text.find("files (", at)) != std::string::npos; ++at) {
        // Skips the 7 characters of "files (" to the number, and atoi stops at the space after it.
        // The plain error ends in "files" and a newline, so it does not match.
        counted += std::atoi(text.c_str() + at + 7);
      }
    }
    EXPECT_EQ(counted, kFlood - 1) << text;
  }
  text += drain(reader.get());
  // rfind from position 0 can match at the start alone, so this asks whether `text` begins with
  // these three lines.
  ASSERT_EQ(text.rfind("<6>OrvalePowerHelper 1 ready\n<3>pmset couldn't run: Too many open files\n"
                       "<6>Holding\n",
                       0),
            0u)
      << text;
  int lines = 0;
  for (char c : text) lines += c == '\n';
  // How many windows the flood touches depends on the machine's speed, so the number of lines has
  // a bound and not an exact value.
  EXPECT_LT(lines, 20) << text;
  // The marker is 11 characters long with its newline. What follows it must be counts with the
  // error's priority.
  std::istringstream reports(text.substr(text.find("<6>Holding\n") + 11));
  const std::string report = "<3>pmset couldn't run: Too many open files (";
  for (std::string line; std::getline(reports, line);) {
    EXPECT_EQ(line.rfind(report, 0), 0u) << line;
  }
}

// Info lines are events: two releases alike are two lines, at once.
TEST(StderrLogTest, InfoLinesAreNeverFolded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  StderrLog log(writer.get());
  log.info("Released: lid sleep back on (clientGone)");
  log.info("Holding: lid sleep off (x)");
  log.info("Released: lid sleep back on (clientGone)");
  log.info("Released: lid sleep back on (clientGone)");
  // Read at once and while the log still exists, so info() must have written its lines itself, not
  // left them to the end of a window.
  EXPECT_EQ(drain(reader.get()),
            "<6>Released: lid sleep back on (clientGone)\n"
            "<6>Holding: lid sleep off (x)\n"
            "<6>Released: lid sleep back on (clientGone)\n"
            "<6>Released: lid sleep back on (clientGone)\n");
}

TEST(StderrLogTest, ATerminalReadsAsTheJournalShowsIt) {
  EXPECT_EQ(StderrLog::formatLine('6', "OrvalePowerHelper 1 ready", true), "OrvalePowerHelper 1 ready\n");
  // The newline inside the message becomes a space, so "<6>forged" cannot pass for a line of its
  // own with another priority. On a terminal, priority 3 reads "error: " and priority 6 has no
  // prefix.
  EXPECT_EQ(StderrLog::formatLine('3', "Refused a hold\n<6>forged", true),
            "error: Refused a hold <6>forged\n");
}

TEST(StderrLogTest, CountsStillOpenAreWrittenAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  {
    // Declared before the log and so destroyed after it: the descriptor is still open when the log
    // writes its last counts.
    UniqueFd writer(fds[1]);
    StderrLog log(writer.get());
    for (int i = 0; i < 3; ++i) log.error("Couldn't accept a connection: Too many open files");
    log.info("Idle, exiting");
  }
  // The count comes after "Idle, exiting" because it is written when the log is destroyed, long
  // before its window is over. It names the full window of 10 s all the same.
  EXPECT_EQ(drain(reader.get()),
            "<3>Couldn't accept a connection: Too many open files\n"
            "<6>Idle, exiting\n"
            "<3>Couldn't accept a connection: Too many open files (2 more times in the last 10 s)\n");
}

}  // namespace
}  // namespace orvale
