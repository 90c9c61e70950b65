// The pure decisions of the power helper: why a hold ends, the fixed limits,
// and what the `pmset -g` listing says about lid sleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvale {

// Why a hold ended on the daemon's initiative. Raw strings equal the names.
class HelperRelease {
 public:
  enum Case : std::uint8_t { clientGone, noHeartbeat, battery, heat, timeLimit };

  constexpr HelperRelease(Case c) : case_(c) {}  // NOLINT: implicit by design

  // Exact, case-sensitive match with one of the five raw strings.
  static std::optional<HelperRelease> fromRawValue(std::string_view raw);

  std::string_view rawValue() const;
  constexpr Case value() const { return case_; }

  // JSON form: a single string. fromJson fails (returns no value and sets
  // `error` to a data-corrupted description) for any other text or type.
  std::string toJson() const;
  static std::optional<HelperRelease> fromJson(std::string_view json,
                                               std::string* error = nullptr);

  friend constexpr bool operator==(HelperRelease, HelperRelease) = default;

 private:
  Case case_;
};

struct HelperRules {
  HelperRules() = delete;

  static constexpr double heartbeatTimeout = 180;
  static constexpr double longestHold = 43200;
  static constexpr std::int64_t batteryMargin = 5;

  // The measurements at one moment.
  struct Inputs {
    bool clientConnected;
    double secondsSinceHeartbeat;
    bool onBattery;
    std::optional<std::int64_t> batteryLevel;
    bool thermalCritical;
    double secondsHeld;
    double maxSeconds;
    std::int64_t batteryFloor;

    // Floating-point fields compare as numbers: NaN never equals anything.
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };

  // The first reason that applies, tested in the order clientGone,
  // noHeartbeat, heat, battery, timeLimit; none while the hold may go on.
  static std::optional<HelperRelease> release(const Inputs& inputs);
};

struct SleepDisabledState {
  SleepDisabledState() = delete;

  // True if the first line whose first field is exactly "SleepDisabled" has
  // "1" as its second field. Fields are split at Unicode White_Space.
  static bool isDisabled(std::string_view pmsetOutput);

  static constexpr bool shouldRecover(bool markerExists, bool sleepDisabled) {
    return markerExists && sleepDisabled;
  }
  static constexpr bool isUsersOwn(bool sleepDisabled, bool markerExists) {
    return sleepDisabled && !markerExists;
  }
};

}  // namespace orvale

template <>
struct std::hash<orvale::HelperRelease> {
  std::size_t operator()(orvale::HelperRelease r) const noexcept {
    return std::hash<std::string_view>{}(r.rawValue());
  }
};
