// OrvalePowerHelper: the root daemon that keeps lid sleep off while a client
// holds it. Started on demand for its socket (systemd socket activation, the
// stand-in for launchd); reads no arguments, environment or configuration.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "EventLoop/AsioMainQueue.h"
#include "EventLoop/SystemClock.h"
#include "Helper.h"
#include "Ipc/ServiceSocket.h"
#include "Ipc/SocketListener.h"
#include "Logging/StderrLog.h"
#include "Pmset.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "SafeMarkerFile.h"
#include "Signing/Signature.h"
#include "SysfsReadings.h"
#include "UeventObservers.h"
#include "orvale_config.h"

using namespace orvale;

// An exception out of start-up ends the daemon (std::terminate); the next
// activation recovers through the marker file.
int main() {  // NOLINT(bugprone-exception-escape)
  // The process-wide objects live in this frame, created once and never
  // released: the process ends through Process::exit() (status 1 at a
  // refused start, 0 at the idle exit) without leaving it, or returns 0 if
  // the loop ever returns.
  StderrLog log;
  SafeMarkerFile markerURL(ORVALE_MARKER_PATH);
  ExitProcess process;

  if (::getuid() != 0) {
    log.error("OrvalePowerHelper must run as root through launchd");
    process.exit(1);
  }

  // Nothing inherited (the activation socket included) may reach the
  // power tool, which runs from recovery on.
  markInheritedDescriptorsCloseOnExec();

  asio::io_context mainLoop(1);
  AsioMainQueue queue(mainLoop);
  SystemWallClock clock;
  PmsetTool powerTool(ORVALE_PMSET_PATH, log);
  SysfsReadings readings(ORVALE_SYSFS_ROOT);
  UeventObservers observers(mainLoop);
  std::shared_ptr<Helper> helper = Helper::create(
      HelperPorts{queue, clock, powerTool, readings, markerURL, log, process, observers});

  helper->recover();

  SocketListener listener(
      std::string(ORVALE_SOCKET_DIR) + "/" + std::string(PowerHelper::machService), log);

  std::optional<std::string> requirement = clientRequirement();
  if (!requirement) {
    log.error("No team ID in the helper's signature; not accepting connections");
    process.exit(1);
  }
  listener.setConnectionCodeSigningRequirement(*requirement);
  listener.setDelegate(helper);
  listener.resume();

  helper->start();
  log.info("OrvalePowerHelper " + std::to_string(PowerHelper::version) + " ready");

  auto work = asio::make_work_guard(mainLoop);
  mainLoop.run();
  return 0;
}
