#include "Startup.h"

#include <string>

#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {

namespace {

// What starts the daemon as root on this platform.
#if defined(__APPLE__)
constexpr const char* kNotRoot = "OrvalePowerHelper must run as root through launchd";
#else
constexpr const char* kNotRoot =
    "OrvalePowerHelper must run as root, started by systemd's socket unit or "
    "orvale-power-helper-socket";
#endif

}  // namespace

std::shared_ptr<Helper> startDaemon(const DaemonPorts& ports) {
  Log& log = ports.helper.log;
  Process& process = ports.helper.process;

  // The first decision of the start-up: the power tool, the marker and the
  // service socket are untouched until it passes. (The composition root has
  // already built the adapters: raised the descriptor limit and started the
  // listener's idle IPC thread, which accepts nothing before resume().)
  if (!ports.identity.isRoot()) {
    log.error(kNotRoot);
    process.exit(kRefusedStartStatus);
    return nullptr;
  }

  // Before recovery: a second daemon must not undo the first one's hold.
  std::string why;
  switch (ports.lock.tryAcquire(why)) {
    case InstanceLock::Result::acquired:
      break;
    case InstanceLock::Result::heldByAnother:
      log.error(why.empty() ? "Another OrvalePowerHelper is running; exiting"
                            : "Another OrvalePowerHelper may be running (" + why + "); exiting");
      process.exit(kRefusedStartStatus);
      return nullptr;
    case InstanceLock::Result::unavailable:
      // Refusing would leave a left-over hold unrecovered.
      log.error("Couldn't take the one-daemon lock, going on without it: " + why);
      break;
  }

  std::shared_ptr<Helper> helper = Helper::create(ports.helper);
  std::weak_ptr<Helper> weak = helper;
  ports.termination.observe([weak] {
    if (auto self = weak.lock()) self->terminate();
  });
  helper->recover();

  std::optional<std::string> requirement =
      PowerHelper::clientRequirement(ports.identity.teamIdentifier());
  if (!requirement) {
    log.error("No team ID in the helper's signature; not accepting connections");
    process.exit(kRefusedStartStatus);
    return nullptr;
  }
  ports.listener.setConnectionCodeSigningRequirement(*requirement);
  ports.listener.setDelegate(helper);
  if (!ports.listener.resume()) {
    process.exit(kRefusedStartStatus);
    return nullptr;
  }

  helper->start();
  log.info("OrvalePowerHelper " + std::to_string(PowerHelper::version) + " ready");
  return helper;
}

int runDaemon(const DaemonPorts& ports) {
  std::shared_ptr<Helper> helper = startDaemon(ports);
  if (!helper) return kRefusedStartStatus;
  ports.helper.queue.run();
  return 0;
}

}  // namespace orvale
