#include "PowerHelperKit/HelperRules.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Common/Text.h"

namespace orvale {

namespace {

constexpr std::array<std::string_view, 5> kRawValues = {
    "clientGone", "noHeartbeat", "battery", "heat", "timeLimit"};

}  // namespace

std::optional<HelperRelease> HelperRelease::fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return HelperRelease(static_cast<Case>(i));
  }
  return std::nullopt;
}

std::string_view HelperRelease::rawValue() const { return kRawValues[case_]; }

std::string HelperRelease::toJson() const {
  return nlohmann::json(std::string(rawValue())).dump();
}

std::optional<HelperRelease> HelperRelease::fromJson(std::string_view json,
                                                     std::string* error) {
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto release = fromRawValue(text)) return release;
    if (error) *error = "data corrupted: cannot initialize HelperRelease from invalid value \"" + text + "\"";
    return std::nullopt;
  }
  if (error) *error = "data corrupted: HelperRelease expects a single string value";
  return std::nullopt;
}

std::optional<HelperRelease> HelperRules::release(const Inputs& in) {
  if (!in.clientConnected) return HelperRelease::clientGone;
  if (in.secondsSinceHeartbeat >= heartbeatTimeout) return HelperRelease::noHeartbeat;
  if (in.thermalCritical) return HelperRelease::heat;
  if (in.onBattery && in.batteryLevel) {
    // floor - margin, never below 5; compared first so it cannot overflow.
    const std::int64_t threshold =
        in.batteryFloor > 5 + batteryMargin ? in.batteryFloor - batteryMargin : 5;
    if (*in.batteryLevel <= threshold) return HelperRelease::battery;
  }
  if (in.secondsHeld >= effectiveLimit(in.maxSeconds)) return HelperRelease::timeLimit;
  return std::nullopt;
}

double HelperRules::effectiveLimit(double maxSeconds) {
  // Not a number counts as the longest hold, so every hold still ends
  // within 12 hours.
  if (std::isnan(maxSeconds)) return longestHold;
  double limit = maxSeconds < 60 ? 60 : maxSeconds;
  return limit > longestHold ? longestHold : limit;
}

namespace {

// Splits `line` into its first two fields at Unicode White_Space. A byte that
// is not valid UTF-8 counts as part of a field. Returns the number of fields
// seen, at most 2.
int firstTwoFields(std::string_view line, std::string_view fields[2]) {
  int count = 0;
  std::size_t fieldStart = std::string_view::npos;
  const bool ended = forEachCodePoint(line, [&](CodePoint c) {
    const bool space = c.value != CodePoint::kNotUtf8 && isUnicodeWhiteSpace(c.value);
    if (!space && fieldStart == std::string_view::npos) fieldStart = c.offset;
    if (space && fieldStart != std::string_view::npos) {
      fields[count++] = line.substr(fieldStart, c.offset - fieldStart);
      fieldStart = std::string_view::npos;
    }
    return count < 2;
  });
  if (ended && fieldStart != std::string_view::npos) fields[count++] = line.substr(fieldStart);
  return count;
}

// The first line whose first field is exactly `key` and that has a second
// field decides: true for "1", false for any other value; none without such
// a line.
std::optional<bool> flag(std::string_view pmsetOutput, std::string_view key) {
  std::size_t start = 0;
  while (start <= pmsetOutput.size()) {
    std::size_t end = pmsetOutput.find('\n', start);
    if (end == std::string_view::npos) end = pmsetOutput.size();
    std::string_view line = pmsetOutput.substr(start, end - start);
    start = end + 1;
    std::string_view fields[2];
    if (firstTwoFields(line, fields) < 2) continue;
    if (fields[0] != key) continue;
    return fields[1] == "1";
  }
  return std::nullopt;
}

}  // namespace

bool SleepDisabledState::isDisabled(std::string_view pmsetOutput) {
  return reading(pmsetOutput).value_or(false);
}

std::optional<bool> SleepDisabledState::reading(std::string_view pmsetOutput) {
  return flag(pmsetOutput, "SleepDisabled");
}

std::optional<bool> SleepDisabledState::heldByHelper(std::string_view pmsetOutput) {
  return flag(pmsetOutput, "HeldByPowerHelper");
}

}  // namespace orvale
