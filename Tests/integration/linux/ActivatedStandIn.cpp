// Plays the daemon under orvale-power-helper-socket: checks that it was
// given the socket as systemd gives it, serves one connection with a line
// naming its pid and exits 0. Built with REFUSE, it exits with the daemon's
// refused start-up status at once without accepting anything.
//
// Its environment changes the play: STAND_IN_STATE names a file that gets
// one line per start ("started <pid>"); STAND_IN_FAIL ("signal" or
// "status") has the first start die after serving (by SIGKILL, or with
// status 1); STAND_IN_WAIT has it serve nobody and wait for a signal;
// STAND_IN_IGNORE_TERM has it serve nobody and ignore SIGTERM, writing
// "ignored SIGTERM" to the state file each time one comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int stateFd = -1;

void noteTerm(int) {
  static const char line[] = "ignored SIGTERM\n";
  (void)!::write(stateFd, line, sizeof line - 1);
}

const char* variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

// How many times it started before this one.
int earlierStarts(const char* state) {
  if (!state) return 0;
  int starts = 0;
  std::ifstream in(state);
  for (std::string line; std::getline(in, line);) starts += line.rfind("started ", 0) == 0;
  std::ofstream(state, std::ios::app) << "started " << ::getpid() << "\n";
  return starts;
}

}  // namespace

int main() {
  const int earlier = earlierStarts(variable("STAND_IN_STATE"));
#ifdef REFUSE
  return 3;
#endif
  const char* pid = variable("LISTEN_PID");
  const char* fds = variable("LISTEN_FDS");
  if (!pid || !fds || std::to_string(::getpid()) != pid || std::string(fds) != "1") return 5;
  if (variable("STAND_IN_WAIT")) {
    ::pause();
    return 0;
  }
  if (variable("STAND_IN_IGNORE_TERM")) {
    const char* state = variable("STAND_IN_STATE");
    stateFd = state ? ::open(state, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    struct sigaction action {};
    action.sa_handler = noteTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    for (;;) ::pause();
  }
  int client = ::accept(3, nullptr, nullptr);
  if (client < 0) return 4;
  std::string line = "served by " + std::to_string(::getpid()) + "\n";
  (void)!::send(client, line.data(), line.size(), MSG_NOSIGNAL);  // the client may be gone
  ::close(client);
  const char* fail = variable("STAND_IN_FAIL");
  if (fail && earlier == 0) {
    if (std::string(fail) == "signal") ::kill(::getpid(), SIGKILL);
    return 1;
  }
  return 0;
}
