// orvale-power: the command-line client of OrvalePowerHelper.
//   orvale-power hold <reason> <floor> <maxSeconds>
//   orvale-power release | heartbeat | status
//   orvale-power keep <reason> <floor> <maxSeconds>
// A hold lasts while some client stays connected, so the one made by `hold`
// ends when the command exits (unless another client is connected); `keep`
// holds, sends a heartbeat every 60 seconds until SIGINT or SIGTERM, then
// releases. Exit status: 0 on success, 1 when the daemon cannot be
// reached, refuses this program or refuses the hold, 2 for bad usage.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

#include "PowerHelperClient.h"

namespace {

using orvale::PowerHelperClient;

std::string errorText(int code) { return std::system_category().message(code); }

int usage() {
  std::cerr << "usage: orvale-power keep <reason> <floor> <maxSeconds>\n"
               "       orvale-power hold <reason> <floor> <maxSeconds>"
               "   (ends when this command exits)\n"
               "       orvale-power release | heartbeat | status\n";
  return 2;
}

int failed(const std::string& error) {
  std::cerr << "orvale-power: " << error << "\n";
  return 1;
}

bool parseInteger(const char* text, std::int64_t& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end && p != text;
}

bool parseSeconds(const char* text, double& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end && p != text && std::isfinite(out);
}

// Holds; prints the refusal and returns false when the daemon says no.
bool hold(PowerHelperClient& client, const char* reason, std::int64_t floor, double seconds,
          int& status) {
  std::optional<std::string> refusal;
  std::string error;
  if (!client.hold(reason, floor, seconds, refusal, error)) {
    status = failed(error);
    return false;
  }
  if (refusal) {
    std::cerr << "orvale-power: no hold: " << *refusal << "\n";
    status = 1;
    return false;
  }
  std::cout << "holding" << std::endl;
  return true;
}

int keep(PowerHelperClient& client, const char* reason, std::int64_t floor, double seconds) {
  // Signals arrive on a descriptor, so the wait below needs no handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int blocked = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (blocked != 0) return failed(errorText(blocked));
  orvale::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) return failed(errorText(errno));

  int status = 0;
  if (!hold(client, reason, floor, seconds, status)) return status;
  std::string error;
  for (;;) {
    // Heartbeats every 60 s, well inside the daemon's 180 s limit.
    pollfd fds[] = {{signalFd.get(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    int ready = poll(fds, 2, 60 * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed(errorText(errno));
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents) return failed("OrvalePowerHelper closed the connection");
    bool holding = false;
    if (!client.heartbeat(holding, error)) return failed(error);
    if (!holding) return failed("the hold has ended");
  }
  if (!client.release(error)) return failed(error);
  std::cout << "released" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  bool holds = command == "hold" || command == "keep";
  bool plain = command == "release" || command == "heartbeat" || command == "status";
  if (!(holds && argc == 5) && !(plain && argc == 2)) return usage();

  std::int64_t floor = 0;
  double seconds = 0;
  if (holds && (!parseInteger(argv[3], floor) || !parseSeconds(argv[4], seconds))) {
    return usage();
  }

  std::string error;
  auto client = PowerHelperClient::connect(PowerHelperClient::defaultSocketPath(), error);
  if (!client) return failed(error);

  int status = 0;
  if (command == "hold") return hold(*client, argv[2], floor, seconds, status) ? 0 : status;
  if (command == "keep") return keep(*client, argv[2], floor, seconds);
  if (command == "release") {
    if (!client->release(error)) return failed(error);
    std::cout << "released" << std::endl;
    return 0;
  }
  if (command == "heartbeat") {
    bool holding = false;
    if (!client->heartbeat(holding, error)) return failed(error);
    std::cout << (holding ? "holding" : "not holding") << std::endl;
    return 0;
  }
  std::vector<std::uint8_t> json;
  if (!client->status(json, error)) return failed(error);
  std::cout << std::string(json.begin(), json.end()) << std::endl;
  return 0;
}
