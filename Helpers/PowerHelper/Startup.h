// The daemon's start-up order, the same on every platform: a main() builds
// the platform's adapters and calls runDaemon().
#pragma once

#include <memory>

#include "Helper.h"
#include "PowerHelper/Ports.h"

namespace orvale {

// Every port of the daemon. All must outlive the run.
struct DaemonPorts {
  HelperPorts helper;
  Identity& identity;
  InstanceLock& lock;
  TerminationRequests& termination;
  Listener& listener;
};

// The status of a refused start-up: a supervisor must not start the daemon
// again for it (a second daemon, a daemon not run as root, one that cannot
// listen). A daemon that dies by a signal or fails otherwise is restarted.
constexpr int kRefusedStartStatus = PowerHelper::refusedStartStatus;

// Start-up, in order: refuse unless root; take the one-daemon lock (refuse
// while another daemon holds it); create the Helper and route termination
// requests to Helper::terminate(); recovery; the client requirement from the
// daemon's own team identifier (refuse without one); requirement, delegate
// and resume of the listener (refuse when it cannot listen);
// Helper::start(); the "ready" line. A refusal logs one error line (the
// listener logs its own) and ends the process with kRefusedStartStatus
// through Process::exit(); the result is then null (a fake Process returns).
// REQUIRES: main thread, once.
std::shared_ptr<Helper> startDaemon(const DaemonPorts& ports);

// startDaemon(), then the main queue for the rest of the process. Returns
// kRefusedStartStatus after a refused start-up, 0 if the main loop ever
// returns.
int runDaemon(const DaemonPorts& ports);

}  // namespace orvale
