// OrvalePowerHelper: the root daemon that keeps lid sleep off while a client
// holds it. Started on demand for its socket (systemd socket activation, the
// stand-in for launchd); reads no arguments, environment or configuration.
// This file only builds the Linux adapters; the start-up order is the core's.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "EventLoop/AsioMainQueue.h"
#include "EventLoop/AsioTerminationRequests.h"
#include "EventLoop/ExitProcess.h"
#include "EventLoop/SystemClock.h"
#include "Ipc/ServiceSocket.h"
#include "Ipc/SocketListener.h"
#include "Logging/StderrLog.h"
#include "Marker/FileInstanceLock.h"
#include "Marker/SafeMarkerFile.h"
#include "Polkit/PolkitAuthorizer.h"
#include "Posix/Pmset.h"
#include "PowerTool/LidSleep.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "Signing/ProcessIdentity.h"
#include "Startup.h"
#include "Sysfs/SysfsReadings.h"
#include "Sysfs/UeventObservers.h"
#include "orvale_config.h"

using namespace orvale;

namespace {

// How long a start-up that refuses to serve stays to turn away the clients
// that woke it: systemd starts it again at most this often.
constexpr std::chrono::seconds kRefusalLinger{1};

#ifndef ORVALE_RUN_POWER_TOOL
// Each call to logind; the main loop waits for it, as for a run of pmset.
constexpr std::chrono::seconds kLogindCallTimeout{5};
#endif

int runLinuxDaemon() {
  // The process-wide objects live in this frame, created once and never
  // released: the process ends through Process::exit() without leaving it.
  StderrLog log;
  SafeMarkerFile markerFile(ORVALE_MARKER_PATH);
  ExitProcess process([&log](int status) {
    log.flush();
    if (status == kRefusedStartStatus) turnAwayActivatedClients(kRefusalLinger);
  });
  ProcessIdentity identity;
  // Beside the marker: it guards the marker and the setting it records.
  FileInstanceLock lock(lockPathBeside(ORVALE_MARKER_PATH));

  if (std::string error = raiseDescriptorLimit(); !error.empty()) log.error("rlimit: " + error);

  // Nothing inherited (the activation socket included) may reach a child.
  markInheritedDescriptorsCloseOnExec();

  asio::io_context mainLoop(1);
  // A task that throws ends the daemon with status 1 and one error line; the
  // next activation recovers through the marker file.
  AsioMainQueue queue(mainLoop, [&log, &process](std::string_view what) {
    try {
      log.error("OrvalePowerHelper failed: " + std::string(what));
    } catch (...) {
      // out of memory for the line: the status still tells
    }
    process.exit(1);
  });
  AsioTerminationRequests termination(mainLoop);
  SystemWallClock clock;
#ifdef ORVALE_RUN_POWER_TOOL
  // Every run of the tool holds the tools' lock, so a later daemon's
  // recovery waits for a run that outlives this daemon.
  PmsetTool powerTool(ORVALE_PMSET_PATH, log, [&lock] { return lock.toolDescriptor(); });
#else
  // Lid sleep is off while this process holds its logind locks.
  powertool::SdBusLogind logind(ORVALE_SYSTEM_BUS_ADDRESS, kLogindCallTimeout);
  powertool::LogindLidSleep powerTool(logind, log);
#endif
  SysfsReadings readings(ORVALE_SYSFS_ROOT);
  UeventObservers observers(mainLoop);
  PolkitAuthorizer authorizer(mainLoop, {.busAddress = ORVALE_SYSTEM_BUS_ADDRESS}, log);
  SocketListener listener(
      std::string(ORVALE_SOCKET_DIR) + "/" + std::string(PowerHelper::machService), log);

  return runDaemon(DaemonPorts{
      .helper = HelperPorts{.queue = queue,
                            .clock = clock,
                            .powerTool = powerTool,
                            .readings = readings,
                            .marker = markerFile,
                            .log = log,
                            .process = process,
                            .observers = observers,
                            .authorizer = authorizer},
      .identity = identity,
      .lock = lock,
      .termination = termination,
      .listener = listener});
}

}  // namespace

// An exception that nothing below caught ends the daemon with status 1 and one
// error line; the next activation recovers through the marker file.
int main() noexcept {
  try {
    return runLinuxDaemon();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "<3>OrvalePowerHelper failed: %s\n", e.what());
  } catch (...) {
    (void)std::fprintf(stderr, "<3>OrvalePowerHelper failed\n");
  }
  return 1;
}
