// Connects to the Unix socket named by argv[1], prints "connected" and waits
// until the other end closes (at most 30 s).
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  pollfd fds[] = {{fd, POLLIN, 0}};
  poll(fds, 1, 30000);
  return 0;
}
