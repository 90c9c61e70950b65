/*
 * Turns raw power-source and lid properties into plain battery and lid readings. Each lookup
 * checks presence and stored type, so a missing or differently typed property is passed over
 * instead of failing the reading.
 */
#include "PowerHelper/Probes.h"

#include <limits>

namespace orvale {

namespace {

__extension__ typedef __int128 Wide;

bool isString(const PropertyValue& value, const char* text) {
  const auto* s = std::get_if<std::string>(&value);
  return s && *s == text;
}

std::optional<std::int64_t> integerAt(const PowerSourceDescription& description,
                                      const char* key) {
  auto it = description.find(key);
  if (it == description.end()) return std::nullopt;
  const auto* n = std::get_if<std::int64_t>(&it->second);
  if (!n) return std::nullopt;
  return *n;
}

// current × 100 ÷ max, truncated toward zero. The product is formed in 128
// bits, so a large capacity cannot overflow it; a quotient that does not fit
// 64 bits gives none.
std::optional<std::int64_t> percent(std::int64_t current, std::int64_t max) {
  // `max` must not be zero; battery() rules that out before calling. With 4321 of 5000, 432100 /
  // 5000 gives 86.
  Wide quotient = Wide(current) * 100 / max;
  if (quotient > std::numeric_limits<std::int64_t>::max() ||
      quotient < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(quotient);
}

}  // namespace

BatteryReading battery(const std::optional<PowerSourcesSnapshot>& snapshot) {
  BatteryReading reading;
  if (!snapshot) return reading;
  // Set before the sources are examined, so it stands even when no battery yields a level.
  reading.onBattery =
      snapshot->providingType && isString(*snapshot->providingType, kBatteryPowerType);

  // The first internal battery with usable capacities decides the level; an unusable entry is
  // skipped, so a later one can still supply it.
  for (const auto& source : snapshot->sources) {
    if (!source) continue;
    auto type = source->find(kTypeKey);
    if (type == source->end() || !isString(type->second, kInternalBatteryType)) continue;
    auto current = integerAt(*source, kCurrentCapacityKey);
    if (!current) continue;
    auto max = integerAt(*source, kMaxCapacityKey);
    if (!max) continue;
    if (*max <= 0) continue;
    auto level = percent(*current, *max);
    if (!level) continue;
    reading.level = level;
    return reading;
  }
  return reading;
}

// An absent or non-boolean state counts as not closed; only a stored true reports a closed lid.
bool lidIsClosed(const std::optional<PropertyValue>& clamshellState) {
  if (!clamshellState) return false;
  const auto* closed = std::get_if<bool>(&*clamshellState);
  return closed && *closed;
}

}  // namespace orvale
