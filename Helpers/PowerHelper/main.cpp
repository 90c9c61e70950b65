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

int main() {
  // The process-wide objects are created once and never released; the
  // process ends through Process::exit() or by returning from the loop.
  auto* log = new StderrLog();
  auto* markerURL = new SafeMarkerFile(ORVALE_MARKER_PATH);
  auto* process = new ExitProcess();

  if (::getuid() != 0) {
    log->error("OrvalePowerHelper must run as root through launchd");
    process->exit(1);
  }

  // Nothing inherited (the activation socket included) may reach the
  // power tool, which runs from recovery on.
  markInheritedDescriptorsCloseOnExec();

  auto* mainLoop = new asio::io_context(1);
  auto* queue = new AsioMainQueue(*mainLoop);
  auto* clock = new SystemWallClock();
  auto* powerTool = new PmsetTool(ORVALE_PMSET_PATH, *log);
  auto* readings = new SysfsReadings(ORVALE_SYSFS_ROOT);
  auto* observers = new UeventObservers(*mainLoop);
  auto* helper = new std::shared_ptr<Helper>(Helper::create(HelperPorts{
      *queue, *clock, *powerTool, *readings, *markerURL, *log, *process, *observers}));

  (*helper)->recover();

  auto* listener = new SocketListener(
      std::string(ORVALE_SOCKET_DIR) + "/" + std::string(PowerHelper::machService), *log);

  std::optional<std::string> requirement = clientRequirement();
  if (!requirement) {
    log->error("No team ID in the helper's signature; not accepting connections");
    process->exit(1);
  }
  listener->setConnectionCodeSigningRequirement(*requirement);
  listener->setDelegate(*helper);
  listener->resume();

  (*helper)->start();
  log->info("OrvalePowerHelper " + std::to_string(PowerHelper::version) + " ready");

  auto work = asio::make_work_guard(*mainLoop);
  mainLoop->run();
  return 0;
}
