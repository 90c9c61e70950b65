// A private dbus-daemon for one test: its configuration and socket in a
// private directory, so a test never reaches the machine's own buses.
#pragma once

#include <fstream>
#include <string>

#include "Process.h"

namespace orvale::test {

class PrivateBus {
 public:
  // Starts `dbusDaemon` listening on `directory`/bus. False when it could
  // not start; address() is then empty.
  bool start(const std::string& dbusDaemon, const std::string& directory) {
    const std::string address = "unix:path=" + directory + "/bus";
    const std::string config = directory + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    if (!daemon_.start({dbusDaemon, "--nofork", "--nopidfile", "--print-address",
                        "--config-file=" + config},
                       address)) {
      return false;
    }
    address_ = address;
    return true;
  }

  void stop() {
    daemon_.stop();
    address_.clear();
  }

  const std::string& address() const { return address_; }

 private:
  RunningProcess daemon_;
  std::string address_;
};

}  // namespace orvale::test
