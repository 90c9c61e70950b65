/*
 * Runs keep's command as a child and turns what happens meanwhile into one KeepEvent at a time.
 * KeepSignals has to exist first: it blocks the signals and offers them on a descriptor, and its
 * saved entry mask is what the command starts with. CommandProcess::wait() then polls that
 * descriptor, the child's pidfd and the daemon connection together. finish() ends keep the way the
 * given Ending says.
 */
#include "KeepProcess.h"

#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "CommandLine.h"
#include "Common/ErrnoText.h"
#include "Posix/MonotonicClock.h"

extern char** environ;

namespace orvale {

namespace {

// How often wait() looks for the child's end when there is no pidfd to wake it.
constexpr std::chrono::milliseconds kLookWithoutPidfd{100};

}  // namespace

KeepSignals::KeepSignals(bool withCommand) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  if (withCommand) {
    for (int signal : {SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  }
  // If SIGCHLD was inherited as ignored, the kernel would discard the child's exit status and
  // waitid() would fail, so the default is put in place.
  struct sigaction defaultChild {};
  defaultChild.sa_handler = SIG_DFL;
  sigemptyset(&defaultChild.sa_mask);
  if (::sigaction(SIGCHLD, &defaultChild, &entryChild_) != 0) {
    error_ = errnoText("SIGCHLD", errno);
    return;
  }
  // Each flag is set only once its step has succeeded, so the destructor puts back only what was
  // saved.
  restoreChild_ = true;
  if (const int failed = pthread_sigmask(SIG_BLOCK, &signals, &entryMask_); failed != 0) {
    error_ = errnoText("signal mask", failed);
    return;
  }
  restoreMask_ = true;
  // The signals are blocked by now; unblocked, they would take their usual action instead of
  // staying for the descriptor.
  fd_.reset(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_.valid()) error_ = errnoText("signalfd", errno);
}

KeepSignals::~KeepSignals() {
  fd_.reset();
  // A signal still pending and unread is delivered as soon as this unblocks it.
  if (restoreMask_) pthread_sigmask(SIG_SETMASK, &entryMask_, nullptr);
  if (restoreChild_) ::sigaction(SIGCHLD, &entryChild_, nullptr);
}

CommandProcess::CommandProcess(std::vector<std::string> command, const KeepSignals& signals,
                               std::function<int()> connection)
    : command_(std::move(command)), signals_(signals), connection_(std::move(connection)) {}

cli::KeepClock::time_point CommandProcess::now() { return cli::KeepClock::now(); }

int CommandProcess::startCommand() {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Without the entry mask the command would inherit keep's blocked signals and, for example, not
  // react to Ctrl-C.
  posix_spawnattr_setsigmask(&attributes, &signals_.entryMask());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& word : command_) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int spawned =
      posix_spawnp(&pid_, command_.front().c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    pid_ = -1;
    return spawned;
  }
  // On failure this stores -1, an invalid descriptor, and wait() falls back to looking at
  // intervals.
  pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0u)));
  return 0;
}

// Reports the command's end once; `ended_` then keeps its pid from being waited on or signalled
// again, since another process may take the number.
std::optional<cli::KeepEvent> CommandProcess::reap() {
  if (pid_ < 0 || ended_) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return std::nullopt;
    // Reaped by someone else: it has ended, how is lost. Never waited on
    // again.
    const int failure = errno;
    ended_ = true;
    return cli::KeepEvent::ended({cli::Ending::exited, cli::kFailure},
                                 "its exit status could not be read: " + errnoText(failure));
  }
  // With WNOHANG a child still running gives success and a si_pid of 0, which is why `info` starts
  // zeroed.
  if (info.si_pid == 0) return std::nullopt;
  ended_ = true;
  if (info.si_code == CLD_EXITED) return cli::KeepEvent::ended({cli::Ending::exited, info.si_status});
  // Killed, with or without a core file: si_status is the signal number.
  return cli::KeepEvent::ended({cli::Ending::killed, info.si_status});
}

// When several things happen at once, the command's end wins, then a signal, then the closed
// connection, then the deadline. A signal passed over stays in the descriptor for the next call.
cli::KeepEvent CommandProcess::wait(std::optional<cli::KeepClock::time_point> until,
                                    bool watchConnection) {
  for (;;) {
    if (auto ended = reap()) return *ended;
    int timeout = -1;
    if (until) {
      timeout = pollTimeout(*until - now());
    }
    const bool looking = pid_ >= 0 && !ended_ && !pidFd_.valid();
    if (looking) {
      const int look = static_cast<int>(kLookWithoutPidfd.count());
      // With 250 ms left and no pidfd, the waits are about 100, 100 and 50 ms.
      timeout = timeout < 0 ? look : std::min(timeout, look);
    }
    // poll() skips a negative descriptor and leaves its revents at 0, so an absent source needs no
    // other handling.
    pollfd fds[] = {{signals_.fd(), POLLIN, 0},
                    {ended_ ? -1 : pidFd_.get(), POLLIN, 0},
                    {watchConnection ? connection_() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    if (auto ended = reap()) return *ended;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals_.fd(), &info, sizeof info) == sizeof info) {
        // SI_USER, SI_QUEUE, SI_TKILL and the like are at most 0; the
        // kernel's own (SI_KERNEL: a terminal's Ctrl-C) are above.
        return cli::KeepEvent::signalled(static_cast<int>(info.ssi_signo), info.ssi_code <= 0);
      }
    }
    // Whatever event arrives here counts as closed, readable data included.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      return cli::KeepEvent::closed();
    }
    if (until && now() >= *until) return cli::KeepEvent::timeout();
  }
}

void CommandProcess::signalCommand(int signal) {
  if (pid_ < 0 || ended_) return;
  // The pidfd names the process itself, not a number that can be reused; kill() is the fallback.
  if (pidFd_.valid() && ::syscall(SYS_pidfd_send_signal, pidFd_.get(), signal, nullptr, 0u) == 0) {
    return;
  }
  ::kill(pid_, signal);
}

// For a killed command, keep dies of the same signal so that its parent sees that death too.
// Output is flushed first because such a death skips the usual flushing at exit.
int finish(const cli::Ending& ending) {
  if (ending.kind == cli::Ending::exited) return ending.value;
  const int signal = ending.value;
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  // The command's core file, if any, is the command's; keep leaves none.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  (void)::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // A blocked signal would only stay pending, and raise() would return.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Reached only if the signal did not end the process; SIGTERM (15) gives 143, as shells report
  // it.
  return 128 + signal;
}

}  // namespace orvale
