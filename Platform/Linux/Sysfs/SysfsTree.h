// Readings of the kernel's sysfs and procfs files, mapped to the probe data
// that the pure battery() and lidIsClosed() read. Every path is taken under a
// root directory, so tests feed fixture trees. Nothing here fails to the
// caller: a file that cannot be read or parsed leaves its value out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PowerHelper/Probes.h"

namespace orvale::sysfs {

// Reads at most 4096 bytes of `path` (O_CLOEXEC, no controlling terminal).
// None when the file cannot be opened or read.
std::optional<std::string> readSmallFile(const std::string& path);

// A whole decimal integer with an optional sign, surrounded by optional
// white space (sysfs values end with a line feed). None for anything else,
// including values outside 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The file's content without surrounding white space.
std::string_view trim(std::string_view text);

// The power supplies under `root`/sys/class/power_supply as one snapshot.
//
// Sources: every supply of type "Battery" whose scope is not "Device" (so
// not a mouse or a headset), in the order of the supplies' names, as
// {"Type": "InternalBattery", "Current Capacity", "Max Capacity"}. The pair
// comes from the first of these whose two files parse and whose full value is
// above zero: capacity (current, 100), energy_now and energy_full, charge_now
// and charge_full. When none qualifies, or the battery is not present, both
// capacity keys are left out.
//
// Providing type: "AC Power" when any external supply (any type but
// "Battery", scope not "Device") reports online 1; otherwise "Battery Power"
// when an internal battery reports status "Discharging", or when external
// supplies exist, all report offline, and an internal battery is present;
// "AC Power" in every other case (a desktop, or a machine whose supplies tell
// nothing).
PowerSourcesSnapshot powerSourcesSnapshot(const std::string& root);

// "state:      closed" gives true and "state:      open" false; any other
// content gives an OtherValue.
PropertyValue parseLidState(std::string_view content);

// The state of the first lid (in name order) under
// `root`/proc/acpi/button/lid whose state file can be read; none when there
// is no such lid.
std::optional<PropertyValue> lidProperty(const std::string& root);

// True when a zone under `root`/sys/class/thermal has reached one of its
// trip points of type "critical" or "hot": its temp is at or above the trip
// temperature. Zones or trips whose files cannot be read or parsed, and trip
// temperatures of zero or below (unset in firmware), are ignored.
bool thermalIsCritical(const std::string& root);

}  // namespace orvale::sysfs
