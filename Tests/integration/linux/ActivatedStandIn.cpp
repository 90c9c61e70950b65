// Plays the daemon under orvale-power-helper-socket: checks that it was
// given the socket as systemd gives it, serves one connection with a line
// naming its pid and exits 0. Built with REFUSE, it exits 1 at once without
// accepting anything.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
#ifdef REFUSE
  return 1;
#endif
  const char* pid = std::getenv("LISTEN_PID");  // NOLINT(concurrency-mt-unsafe)
  const char* fds = std::getenv("LISTEN_FDS");  // NOLINT(concurrency-mt-unsafe)
  if (!pid || !fds || std::to_string(::getpid()) != pid || std::string(fds) != "1") return 3;
  int client = ::accept(3, nullptr, nullptr);
  if (client < 0) return 4;
  std::string line = "served by " + std::to_string(::getpid()) + "\n";
  (void)!::send(client, line.data(), line.size(), MSG_NOSIGNAL);  // the client may be gone
  ::close(client);
  return 0;
}
