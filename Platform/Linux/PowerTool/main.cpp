// The Linux stand-in for pmset; see PowerTool.h.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PowerTool.h"
#include "orvale_config.h"

#ifndef ORVALE_POWER_TOOL_ROOT
#define ORVALE_POWER_TOOL_ROOT "/"
#endif
#ifndef ORVALE_SYSTEM_BUS_ADDRESS
#define ORVALE_SYSTEM_BUS_ADDRESS "unix:path=/run/dbus/system_bus_socket"
#endif

namespace {

// Each D-Bus call: the daemon waits for the whole run, so no call may hang.
constexpr double kCallTimeoutSeconds = 5;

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
  // A tool that outlives the daemon that ran it must not change lid sleep
  // behind the next daemon's recovery: it dies with its parent, and does not
  // start when the parent is already gone.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != parent) return 1;
  PowerToolSetup setup;
  setup.root = ORVALE_POWER_TOOL_ROOT;
  setup.version = ORVALE_VERSION;
  if (argc > 0 && argv[0][0] != '\0') {
    std::string name = argv[0];
    setup.name = name.substr(name.find_last_of('/') + 1);
  }
  setup.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  SdBusLogind logind(systemBusAddress(), kCallTimeoutSeconds);

  std::string out;
  std::string err;
  int status = runPowerTool(std::vector<std::string>(argv + 1, argv + argc), setup, logind, out, err);
  writeAll(STDOUT_FILENO, out);
  writeAll(STDERR_FILENO, err);
  return status;
}
