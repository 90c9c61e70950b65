/*
 * Each reading gathers raw values under root_ through a sysfs function; battery and lid values
 * then pass through a pure interpreting function.
 */
#include "Sysfs/SysfsReadings.h"

#include "PowerHelper/Probes.h"
#include "Sysfs/SysfsTree.h"

namespace orvale {

BatteryReading SysfsReadings::battery() {
  return orvale::battery(sysfs::powerSourcesSnapshot(root_));
}

bool SysfsReadings::lidIsClosed() {
  return orvale::lidIsClosed(sysfs::lidProperty(root_));
}

bool SysfsReadings::thermalStateIsCritical() {
  return sysfs::thermalIsCritical(root_);
}

}  // namespace orvale
