// Runs the bridge as a black box: the host program with one flavour of the
// library, its standard input and output on pipes, standard error in a file,
// and the control socket of the scriptable fake framework. Used by the
// integration tests and the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvale::mediaremote::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class BridgeProcess {
 public:
  // Starts `host` with `library` as its one argument.
  BridgeProcess(const std::string& host, const std::string& library)
      : BridgeProcess(host, std::vector<std::string>{library}) {}
  // Starts `host` with `arguments`.
  BridgeProcess(const std::string& host, const std::vector<std::string>& arguments);
  ~BridgeProcess();  // kills the process if it still runs
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Standard input of the bridge.
  void write(std::string_view bytes);
  void closeInput();

  // The next line of standard output, without its line feed; none at end of
  // output or when `timeout` passes first.
  std::optional<std::string> readLine(milliseconds timeout = milliseconds(5000));
  // Everything left on standard output up to its end (or the timeout); the
  // bytes exactly, line feeds included.
  std::string readRest(milliseconds timeout = milliseconds(10000));

  // Sends one control command to the fake framework and waits for its "ok";
  // framework events that arrive meanwhile are kept for nextEvent().
  void control(const std::string& command);
  // The next framework event; none when `timeout` passes first.
  std::optional<std::string> nextEvent(milliseconds timeout = milliseconds(5000));
  // Events until `last` (included); empty when it does not come in time.
  std::vector<std::string> eventsUntil(const std::string& last,
                                       milliseconds timeout = milliseconds(5000));

  // Waits for the end of the process: its exit status, 128 + the signal
  // number when a signal ended it, -1 on timeout. Resource use in `usage`.
  int wait(milliseconds timeout = milliseconds(10000), struct rusage* usage = nullptr);

  // What the process wrote on standard error so far.
  std::string errorOutput() const;

 private:
  bool fill(int fd, std::string& buffer, Clock::time_point deadline, bool& ended);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int control_ = -1;
  std::string errorPath_;
  std::string outputBuffer_;
  bool outputEnded_ = false;
  std::string controlBuffer_;
  bool controlEnded_ = false;
  std::vector<std::string> pendingEvents_;
  std::optional<int> status_;
};

}  // namespace orvale::mediaremote::testing
