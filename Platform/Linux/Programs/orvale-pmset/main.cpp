// orvale-pmset; see PowerTool.h.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PowerTool.h"
#include "orvale_config.h"

#ifndef ORVALE_SYSTEM_BUS_ADDRESS
#define ORVALE_SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"
#endif

#ifndef ORVALE_POWER_TOOL_DEADLINE_SECONDS
// The whole run: logind may take each call and answer none in time.
#define ORVALE_POWER_TOOL_DEADLINE_SECONDS 15
#endif

namespace {

// Written by the deadline's handler; made before the deadline is armed.
char gDeadlineMessage[256];
std::size_t gDeadlineLength = 0;

extern "C" void onDeadline(int /*signal*/) {
  (void)!::write(STDERR_FILENO, gDeadlineMessage, gDeadlineLength);
  ::_exit(1);
}

// Ends the run with status 1 and one line once `seconds` have passed.
void armDeadline(const std::string& name, unsigned seconds) {
  const std::string message = name + ": gave up after " + std::to_string(seconds) +
                              " s: logind did not finish in time\n";
  gDeadlineLength = std::min(message.size(), sizeof gDeadlineMessage);
  std::memcpy(gDeadlineMessage, message.data(), gDeadlineLength);
  struct sigaction action {};
  action.sa_handler = onDeadline;
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(seconds);
}

// Each D-Bus call.
constexpr std::chrono::seconds kCallTimeout{5};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string systemBusAddress() {
#ifdef ORVALE_SYSTEM_BUS_FROM_ENVIRONMENT
  // The test flavour: the tests' private bus, or none at all. Never the
  // machine's own.
  const char* address = std::getenv("ORVALE_TEST_SYSTEM_BUS");  // NOLINT(concurrency-mt-unsafe)
  return address ? address : "";
#else
  return ORVALE_SYSTEM_BUS_ADDRESS;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvale::powertool;
  PowerToolSetup setup;
  setup.version = ORVALE_VERSION;
  if (argc > 0 && argv[0][0] != '\0') {
    std::string name = argv[0];
    setup.name = name.substr(name.find_last_of('/') + 1);
  }
  armDeadline(setup.name, ORVALE_POWER_TOOL_DEADLINE_SECONDS);
  SdBusLogind logind(systemBusAddress(), kCallTimeout);

  std::string out;
  std::string err;
  int status = runPowerTool(std::vector<std::string>(argv + 1, argv + argc), setup, logind, out, err);
  writeAll(STDOUT_FILENO, out);
  writeAll(STDERR_FILENO, err);
  return status;
}
