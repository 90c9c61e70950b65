// What the power helper daemon and its clients agree on: the service names,
// the four operations with their wire selectors, and the status record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvale_config.h"

namespace orvale {

// Names under which the daemon is registered and reached.
struct PowerHelper {
  PowerHelper() = delete;

  // The host application's bundle identifier (a build setting).
  static constexpr std::string_view bundleIdentifier = ORVALE_BUNDLE_ID;
  static constexpr std::string_view machService = ORVALE_BUNDLE_ID ".PowerHelper";
  static constexpr std::string_view plistName =
      ORVALE_BUNDLE_ID ".PowerHelper.plist";
  static constexpr std::int64_t version = 1;
  // The daemon's exit status when it refuses to start (another daemon runs,
  // not root, no socket): its supervisor does not start it again for that.
  static constexpr int refusedStartStatus = 3;

  // Replies of hold() when no hold is active afterwards. Clients match
  // these texts: they stay as they are on every platform.
  static constexpr std::string_view notAllowed = "macOS didn't allow it";
  static constexpr std::string_view limitReached = "a safety limit was already reached";
  static constexpr std::string_view notAuthorized = "not authorized to keep this machine awake";

  // The code-signing requirement every client must satisfy, for a daemon
  // signed by `teamIdentifier`:
  //   identifier "<bundle id>" and anchor apple generic and
  //   certificate leaf[subject.OU] = "<team>"
  // None when the team identifier is missing or empty.
  static std::optional<std::string> clientRequirement(
      const std::optional<std::string>& teamIdentifier);
};

// The interface the daemon exports on every accepted connection. Each
// operation answers through its reply exactly once; implementations may call
// the reply on another thread than the caller's.
class PowerHelperProtocol {
 public:
  using HoldReply = std::function<void(std::optional<std::string>)>;
  using ReleaseReply = std::function<void()>;
  using HeartbeatReply = std::function<void(bool)>;
  using StatusReply = std::function<void(std::vector<std::uint8_t>)>;

  virtual ~PowerHelperProtocol() = default;

  // Reply: none while lid sleep is off and the hold is active; otherwise a
  // short reason for the user.
  virtual void hold(std::string reason, std::int64_t batteryFloor,
                    double maxSeconds, HoldReply reply) = 0;
  virtual void release(ReleaseReply reply) = 0;
  // Reply: true while a hold is active.
  virtual void heartbeat(HeartbeatReply reply) = 0;
  // Reply: the JSON form of PowerHelperStatus, empty if encoding failed.
  virtual void status(StatusReply reply) = 0;
};

// Wire identity of one operation, in the platform runtime's type encoding.
struct OperationSignature {
  std::string_view selector;
  std::string_view signature;
  std::string_view extendedSignature;
};

// The four operations, in interface order.
enum class PowerHelperOperation : std::size_t { hold, release, heartbeat, status };

// Their wire identities, indexed by PowerHelperOperation.
inline constexpr std::array<OperationSignature, 4> kPowerHelperOperations = {{
    {"holdWithReason:batteryFloor:maxSeconds:reply:", "v48@0:8@16q24d32@?40",
     R"(v48@0:8@"NSString"16q24d32@?<v@?@"NSString">40)"},
    {"releaseWithReply:", "v24@0:8@?16", "v24@0:8@?<v@?>16"},
    {"heartbeatWithReply:", "v24@0:8@?16", "v24@0:8@?<v@?c>16"},
    {"statusWithReply:", "v24@0:8@?16", R"(v24@0:8@?<v@?@"NSData">16)"},
}};

inline constexpr const OperationSignature& operationSignature(PowerHelperOperation operation) {
  return kPowerHelperOperations[static_cast<std::size_t>(operation)];
}

// The client process whose hold started the active one.
struct HolderIdentity {
  std::int64_t uid = 0;
  std::int64_t pid = 0;
  friend bool operator==(const HolderIdentity&, const HolderIdentity&) = default;
};

// The status record returned by status(reply:). The first five keys are the
// contract every decoder relies on; the others are optional, left out when
// absent, and older decoders ignore them.
struct PowerHelperStatus {
  std::int64_t version = 0;
  bool sleepDisabled = false;
  bool holding = false;
  bool userDisabled = false;
  std::optional<std::string> lastRelease;

  // While holding: the reason as logged, when the hold began and when its
  // time limit ends it (seconds since the Unix epoch), its battery floor,
  // and who started it.
  std::optional<std::string> reason = std::nullopt;
  std::optional<double> since = std::nullopt;
  std::optional<double> until = std::nullopt;
  std::optional<std::int64_t> batteryFloor = std::nullopt;
  std::optional<HolderIdentity> heldBy = std::nullopt;
  // Connected clients.
  std::optional<std::int64_t> clients = std::nullopt;

  friend bool operator==(const PowerHelperStatus&,
                         const PowerHelperStatus&) = default;

  // Compact JSON; absent optional keys are left out.
  std::string encode() const;

  // Decodes one JSON object. On failure returns no record and, if `error` is
  // given, sets it to a description of what was wrong.
  static std::optional<PowerHelperStatus> decode(std::string_view json,
                                                 std::string* error = nullptr);
};

}  // namespace orvale
