// keep's system side on Linux: the signals it takes on a descriptor, the
// command it runs (posix_spawn, watched through a pidfd) and how it ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "Keep.h"
#include "Posix/UniqueFd.h"

namespace orvale {

// While it lives, the signals keep acts on are blocked in the calling
// thread and read from a signalfd: SIGINT, SIGTERM and SIGHUP, and with a
// command SIGQUIT, SIGUSR1 and SIGUSR2 as well (passed on to it). SIGCHLD
// takes its default action for the while, so a command that ends stays to
// be reaped: ignored, as whoever started keep may have left it, the kernel
// would reap it unseen. The destructor restores both.
// REQUIRES: the process has one thread.
class KeepSignals {
 public:
  explicit KeepSignals(bool withCommand);
  ~KeepSignals();
  KeepSignals(const KeepSignals&) = delete;
  KeepSignals& operator=(const KeepSignals&) = delete;

  // False, with error() saying why, when the signals could not be taken.
  bool ok() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  int fd() const { return fd_.get(); }
  // The mask keep started with: the command's.
  const sigset_t& entryMask() const { return entryMask_; }

 private:
  sigset_t entryMask_{};
  struct sigaction entryChild_ {};
  bool restoreMask_ = false;
  bool restoreChild_ = false;
  UniqueFd fd_;
  std::string error_;
};

// The command keep runs, its signals and the hold's descriptor, waited on
// with one poll. A command that ended is reaped at the first wait after it
// ended, before any signal is read.
class CommandProcess final : public cli::KeepSystem {
 public:
  // `connection` returns the hold's descriptor (-1 once there is none).
  // `signals` must outlive the object.
  CommandProcess(std::vector<std::string> command, const KeepSignals& signals,
                 std::function<int()> connection);
  ~CommandProcess() override = default;
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  cli::KeepClock::time_point now() override;
  int startCommand() override;
  cli::KeepEvent wait(std::optional<cli::KeepClock::time_point> until,
                      bool watchConnection) override;
  void signalCommand(int signal) override;

 private:
  // The command's end, once it has ended.
  std::optional<cli::KeepEvent> reap();

  std::vector<std::string> command_;
  const KeepSignals& signals_;
  std::function<int()> connection_;
  pid_t pid_ = -1;
  bool ended_ = false;
  // Without one (a kernel before 5.3), the command is looked at every
  // 100 ms.
  UniqueFd pidFd_;
};

// Ends keep as `ending` says: returns its exit status, or dies by its
// signal with the signal's default action and no core file. A signal that
// does not end a process gives 128 + its number.
int finish(const cli::Ending& ending);

}  // namespace orvale
