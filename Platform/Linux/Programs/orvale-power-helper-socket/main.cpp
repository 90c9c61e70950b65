// orvale-power-helper-socket: the power helper's socket where systemd is not
// PID 1 (a container). Like orvale-power-helper.socket, it listens on the
// socket (mode 0666, in a directory only root can write) and starts the
// daemon with it at the first connection (LISTEN_FDS=1), again at the next
// connection after each exit of the daemon, and at once after a daemon that
// died by a signal or failed (its recovery turns lid sleep back on; a second
// apart after 5 such ends within 10 s). A
// daemon that refused to start is not started again until the next
// connection. Runs as root in the foreground. SIGINT, SIGTERM or SIGHUP
// stops it: the daemon gets SIGTERM (it releases a hold and exits), and
// SIGKILL if it still runs 10 s later or at a second such signal; then the
// socket is removed and the program exits 0. A daemon never outlives the
// program: should the program itself be killed, the kernel sends the daemon
// SIGTERM.
//   orvale-power-helper-socket [<daemon> [<socket path>]]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>

#include "Common/ErrnoText.h"
#include "Ipc/ServiceSocket.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "Posix/MonotonicClock.h"
#include "Posix/UniqueFd.h"
#include "orvale_config.h"

#ifndef ORVALE_DAEMON_PATH
#define ORVALE_DAEMON_PATH "/usr/local/libexec/orvale/OrvalePowerHelper"
#endif
// How long a daemon asked to stop may take before it is killed (the tests
// build a flavour that waits less).
#ifndef ORVALE_STOP_TIMEOUT_MS
#define ORVALE_STOP_TIMEOUT_MS 10000
#endif

namespace {

using orvale::UniqueFd;

constexpr const char* kUsage =
    "usage: orvale-power-helper-socket [DAEMON [SOCKET]]\n"
    "\n"
    "Serves OrvalePowerHelper's socket without systemd: listens on SOCKET (mode\n"
    "0666) and starts DAEMON with it at each first connection. Runs as root in\n"
    "the foreground until SIGINT, SIGTERM or SIGHUP, which stop the daemon with\n"
    "SIGTERM, and with SIGKILL 10 s later or at a second signal.\n"
    "\n"
    "  DAEMON     the daemon to start (default " ORVALE_DAEMON_PATH ")\n"
    "  SOCKET     the socket's path (default " ORVALE_SOCKET_DIR "/" ORVALE_BUNDLE_ID ".PowerHelper)\n"
    "  --help     This text.\n"
    "  --version  The program's version.\n"
    "\n"
    "Exit status: 0 stopped by a signal; 1 failure; 2 wrong arguments.\n";

int failed(const std::string& message) {
  std::cerr << "orvale-power-helper-socket: " << message << "\n";
  return 1;
}

// In the child: SIGTERM when `parent` ends, the socket as descriptor 3, the
// LISTEN_* variables naming this process, default signal handling, then the
// daemon.
[[noreturn]] void execDaemon(const std::string& daemon, int listening, const sigset_t& blocked,
                             pid_t parent) {
  // The daemon stops with this program, even one killed by SIGKILL. Had it
  // ended before the request took, this child has another parent by now.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  if (listening == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(listening, 3) < 0) {
    ::_exit(127);
  }
  ::setenv("LISTEN_FDS", "1", 1);                               // NOLINT(concurrency-mt-unsafe)
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDNAMES");                                 // NOLINT(concurrency-mt-unsafe)
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  char* argv[] = {const_cast<char*>(daemon.c_str()), nullptr};
  ::execv(daemon.c_str(), argv);
  ::_exit(127);
}

// Waits for the daemon `pid` to end and gives its wait status; none when it
// cannot be learnt (errno says why). A stop request on `signals` is passed
// on to the daemon as SIGTERM (it releases a hold and exits) and sets
// `stopping`; a daemon still running ORVALE_STOP_TIMEOUT_MS later, or at a
// second request, gets SIGKILL. Without a pidfd (an older kernel, or out of
// descriptors) it looks for the daemon's end every 100 ms, so stop requests
// still pass. The daemon is not reaped before it has ended, so its pid stays
// its own while it is signalled.
std::optional<int> waitForDaemon(pid_t pid, int signals, bool& stopping) {
  using Clock = std::chrono::steady_clock;
  UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  // When the daemon gets SIGKILL; never while it is not asked to stop.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point killAt = kNever;
  auto killNow = [&](const char* why) {
    std::cerr << "orvale-power-helper-socket: " << why << "; killing it\n";
    ::kill(pid, SIGKILL);
    killAt = kNever;
  };
  for (;;) {
    int timeout = child.valid() ? -1 : 100;
    if (killAt != kNever) {
      const int leftMs = orvale::pollTimeout(killAt - Clock::now());
      timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
    }
    pollfd running[] = {{child.get(), POLLIN, 0}, {signals, POLLIN, 0}};
    int ready = ::poll(running, 2, timeout);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready > 0 && (running[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      (void)!::read(signals, &info, sizeof info);
      if (!stopping) {
        stopping = true;
        ::kill(pid, SIGTERM);
        killAt = Clock::now() + std::chrono::milliseconds(ORVALE_STOP_TIMEOUT_MS);
      } else if (killAt != kNever) {
        killNow("asked again to stop while the daemon stops");
      }
    }
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (killAt != kNever && Clock::now() >= killAt) killNow("the daemon did not stop in time");
  }
}

// Connections left waiting after a daemon that ended badly are closed, so
// their clients hear of it and no restart loop follows.
void dropWaiting(int listening) {
  for (;;) {
    pollfd waiting = {listening, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) return;
    const UniqueFd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "orvale-power-helper-socket " ORVALE_VERSION "\n";
    return 0;
  }
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
    const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }
  const std::string daemon = argc > 1 ? argv[1] : ORVALE_DAEMON_PATH;
  const std::string path = argc > 2 ? argv[2]
                                    : std::string(ORVALE_SOCKET_DIR) + "/" +
                                          std::string(orvale::PowerHelper::machService);
  if (::getuid() != 0) return failed("must run as root");
  if (::access(daemon.c_str(), X_OK) != 0) return failed("no daemon to run at " + daemon);
  // An inherited ignored SIGCHLD would have the kernel reap the daemon before
  // its status could be read.
  (void)::signal(SIGCHLD, SIG_DFL);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC));
  if (signals.get() < 0) return failed(orvale::errnoText("signalfd", errno));

  std::string error;
  UniqueFd listening = orvale::bindServiceSocket(path, error);
  if (listening.get() < 0) return failed(error);
  std::cerr << "orvale-power-helper-socket: listening on " << path << "\n";

  // Restarts at once after a daemon that died; past this many in the
  // window, a second apart, so a daemon that keeps dying does not spin.
  constexpr size_t kQuickRestarts = 5;
  constexpr auto kRestartWindow = std::chrono::seconds(10);
  constexpr int kSlowRestartMilliseconds = 1000;
  std::deque<std::chrono::steady_clock::time_point> restarts;
  bool startNow = false;
  int restartDelay = 0;
  for (bool stopping = false; !stopping;) {
    if (!startNow || restartDelay > 0) {
      // Waiting for a connection, or out the delay of a restart.
      pollfd waiting[] = {{startNow ? -1 : listening.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
      int ready = ::poll(waiting, 2, startNow ? restartDelay : -1);
      if (ready < 0) continue;
      if (waiting[1].revents & POLLIN) break;
    }
    startNow = false;
    restartDelay = 0;

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return failed(orvale::errnoText("fork", errno));
    if (pid == 0) execDaemon(daemon, listening.get(), stops, parent);
    std::optional<int> status = waitForDaemon(pid, signals.get(), stopping);
    if (stopping) break;
    if (!status) {
      std::cerr << "orvale-power-helper-socket: couldn't learn how " << daemon
                << " ended: " << orvale::errnoText(errno) << "\n";
      dropWaiting(listening.get());
      continue;
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) continue;
    std::cerr << "orvale-power-helper-socket: " << daemon
              << (WIFEXITED(*status) ? " ended with status " + std::to_string(WEXITSTATUS(*status))
                                     : " was killed by signal " + std::to_string(WTERMSIG(*status)))
              << "\n";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == orvale::PowerHelper::refusedStartStatus) {
      dropWaiting(listening.get());  // it will refuse again
      continue;
    }
    // It died or failed: a new daemon's recovery turns lid sleep back on.
    const auto now = std::chrono::steady_clock::now();
    while (!restarts.empty() && now - restarts.front() > kRestartWindow) restarts.pop_front();
    if (restarts.size() >= kQuickRestarts) {
      std::cerr << "orvale-power-helper-socket: " << daemon << " ended badly " << kQuickRestarts
                << " times within 10 s; starting it again in 1 s\n";
      restartDelay = kSlowRestartMilliseconds;
    }
    restarts.push_back(now);
    startNow = true;
  }
  ::unlink(path.c_str());
  return 0;
}
