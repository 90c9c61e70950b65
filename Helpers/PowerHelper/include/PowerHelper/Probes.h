// Pure readings over data: the battery and lid decisions, fed by whatever
// platform layer gathers the power-source descriptions and the lid property.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "PowerHelper/Ports.h"

namespace orvale {

// One value of a power-source description or registry property: text, an
// integer, a real number, a boolean, or anything else.
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
using PropertyValue =
    std::variant<OtherValue, std::string, std::int64_t, double, bool>;

// A power source's description, keyed by "Type", "Current Capacity",
// "Max Capacity", ...
using PowerSourceDescription = std::map<std::string, PropertyValue>;

// One snapshot of the power-source information.
struct PowerSourcesSnapshot {
  // The providing power source type; "Battery Power" means the battery.
  std::optional<PropertyValue> providingType;
  // The sources in list order; an entry without a usable description is none.
  std::vector<std::optional<PowerSourceDescription>> sources;
};

inline constexpr const char* kBatteryPowerType = "Battery Power";
inline constexpr const char* kTypeKey = "Type";
inline constexpr const char* kInternalBatteryType = "InternalBattery";
inline constexpr const char* kCurrentCapacityKey = "Current Capacity";
inline constexpr const char* kMaxCapacityKey = "Max Capacity";

// No snapshot gives (false, none).
BatteryReading battery(const std::optional<PowerSourcesSnapshot>& snapshot);

// The clamshell property: true only for a boolean true.
bool lidIsClosed(const std::optional<PropertyValue>& clamshellState);

}  // namespace orvale
