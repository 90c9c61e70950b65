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

  // The measurements at one moment. Build it with designated initialisers.
  struct Inputs {
    bool clientConnected = false;
    double secondsSinceHeartbeat = 0;
    bool onBattery = false;
    std::optional<std::int64_t> batteryLevel;
    bool thermalCritical = false;
    double secondsHeld = 0;
    double maxSeconds = 0;
    std::int64_t batteryFloor = 0;
  };

  // The time limit a hold asking for `maxSeconds` gets: at least 60 s, at
  // most longestHold; a limit that is not a number counts as the longest.
  static double effectiveLimit(double maxSeconds);

  // The first reason that applies, tested in the order clientGone,
  // noHeartbeat, heat, battery, timeLimit; none while the hold may go on.
  static std::optional<HelperRelease> release(const Inputs& inputs);
};

struct SleepDisabledState {
  SleepDisabledState() = delete;

  // True if the first line whose first field is exactly "SleepDisabled" has
  // "1" as its second field. Fields are split at Unicode White_Space.
  static bool isDisabled(std::string_view pmsetOutput);

  // What the listing says, read the same way: true for "1", false for any
  // other value, none when no line has "SleepDisabled" and a value (empty
  // output: the tool could not run). Only a false reading confirms that lid
  // sleep is back on.
  static std::optional<bool> reading(std::string_view pmsetOutput);

  // Whether the daemon's own change is what keeps lid sleep off, where the
  // tool can tell it apart from a setting made outside the daemon (a
  // "HeldByPowerHelper" line, read as "SleepDisabled" is); none where it
  // cannot (pmset's listing has no such line).
  static std::optional<bool> heldByHelper(std::string_view pmsetOutput);

  // The two facts both decisions combine, named so that they cannot be
  // swapped: {.sleepDisabled = ..., .markerExists = ...}.
  struct Facts {
    bool sleepDisabled = false;
    bool markerExists = false;
  };

  // An earlier process left its hold behind: the marker says it turned lid
  // sleep off. Undone whatever the setting reads now, since the power tool's
  // change may still be on its way (and undoing is harmless when lid sleep
  // is on).
  static constexpr bool shouldRecover(Facts facts) { return facts.markerExists; }
  // Lid sleep is off and no marker says the daemon did it.
  static constexpr bool isUsersOwn(Facts facts) {
    return facts.sleepDisabled && !facts.markerExists;
  }
};

}  // namespace orvale

template <>
struct std::hash<orvale::HelperRelease> {
  std::size_t operator()(orvale::HelperRelease r) const noexcept {
    return std::hash<std::string_view>{}(r.rawValue());
  }
};
