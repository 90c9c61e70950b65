#include "Startup.h"

#include <string>

#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {

std::shared_ptr<Helper> startDaemon(const DaemonPorts& ports) {
  Log& log = ports.helper.log;
  Process& process = ports.helper.process;

  // Nothing comes before this test: no power tool, no marker, no listener.
  if (!ports.identity.isRoot()) {
    log.error("OrvalePowerHelper must run as root through launchd");
    process.exit(1);
    return nullptr;
  }

  std::shared_ptr<Helper> helper = Helper::create(ports.helper);
  helper->recover();

  std::optional<std::string> requirement =
      PowerHelper::clientRequirement(ports.identity.teamIdentifier());
  if (!requirement) {
    log.error("No team ID in the helper's signature; not accepting connections");
    process.exit(1);
    return nullptr;
  }
  ports.listener.setConnectionCodeSigningRequirement(*requirement);
  ports.listener.setDelegate(helper);
  ports.listener.resume();

  helper->start();
  log.info("OrvalePowerHelper " + std::to_string(PowerHelper::version) + " ready");
  return helper;
}

int runDaemon(const DaemonPorts& ports) {
  std::shared_ptr<Helper> helper = startDaemon(ports);
  if (!helper) return 1;
  ports.helper.queue.run();
  return 0;
}

}  // namespace orvale
