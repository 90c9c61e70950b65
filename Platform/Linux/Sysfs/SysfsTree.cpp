/*
 * Walks the power supply, lid and thermal directories under a given root and turns their small
 * text files into typed values. File contents come through readSmallFile() and are then trimmed or
 * parsed; a failure travels up as an empty optional, which the code above it skips, defaults or
 * keeps as absent. powerSourcesSnapshot() decides the providing type only after it has visited the
 * supplies, since one online adapter outweighs what the batteries report. No state is kept between
 * calls.
 */
#include "Sysfs/SysfsTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "Posix/Paths.h"
#include "Posix/UniqueFd.h"

namespace orvale::sysfs {

namespace {

// A longer file is cut to its first 4096 bytes, not rejected.
constexpr std::size_t kMaxFileSize = 4096;

// The names of the entries of `directory`, sorted; empty when it cannot be
// listed.
std::vector<std::string> sortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return names;
  // An error part way through the listing ends the loop and keeps the names gathered so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes "first" repeatable for the callers. The order
  // is by bytes: "thermal_zone10" comes before "thermal_zone2".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readTrimmed(const std::string& path) {
  auto content = readSmallFile(path);
  if (!content) return std::nullopt;
  return std::string(trim(*content));
}

std::optional<std::int64_t> readInteger(const std::string& path) {
  auto content = readSmallFile(path);
  if (!content) return std::nullopt;
  return parseInteger(*content);
}

struct Supply {
  std::string type;
  bool device = false;  // scope "Device": powers a peripheral, not this machine
  std::optional<std::int64_t> online;
  std::optional<std::int64_t> present;
  std::optional<std::string> status;
};

Supply readSupply(const std::string& dir) {
  Supply supply;
  supply.type = readTrimmed(dir + "/type").value_or("");
  // A missing or unreadable scope file counts as a supply of this machine.
  supply.device = readTrimmed(dir + "/scope").value_or("") == "Device";
  supply.online = readInteger(dir + "/online");
  supply.present = readInteger(dir + "/present");
  supply.status = readTrimmed(dir + "/status");
  return supply;
}

// The first (current, full) pair of the preference order whose full value is
// above zero.
std::optional<std::pair<std::int64_t, std::int64_t>> capacityPair(const std::string& dir) {
  if (auto capacity = readInteger(dir + "/capacity")) return std::pair{*capacity, std::int64_t{100}};
  // Both values must come from the same prefix, because sysfs gives energy and charge in different
  // units. With energy_now but no energy_full, the pair falls through to charge.
  for (const char* prefix : {"energy", "charge"}) {
    auto current = readInteger(dir + "/" + prefix + "_now");
    auto full = readInteger(dir + "/" + prefix + "_full");
    if (current && full && *full > 0) return std::pair{*current, *full};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string content(kMaxFileSize, '\0');
  std::size_t filled = 0;
  // One read may return less than the whole file, so reading goes on until end of file or a full
  // buffer. A later error discards what was already read.
  while (filled < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trim(text);
  // from_chars takes a minus sign but no plus, so the plus is removed here: "+42\n" gives 42. The
  // second check keeps "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text: "12abc" parses as 12 but stops before the end, so it
  // gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PowerSourcesSnapshot powerSourcesSnapshot(const std::string& root) {
  const std::string base = posix::withoutTrailingSlashes(root) + "/sys/class/power_supply";
  PowerSourcesSnapshot snapshot;
  bool externalOnline = false;
  bool externalSeen = false;
  bool batteryDischarging = false;
  bool batteryPresent = false;

  for (const auto& name : sortedEntries(base)) {
    const std::string dir = base + "/" + name;
    Supply supply = readSupply(dir);
    if (supply.device) continue;
    if (supply.type != "Battery") {
      // A supply whose type cannot be read must not count as external; otherwise it could turn a
      // present, idle battery into battery power below.
      if (supply.type.empty()) continue;
      externalSeen = true;
      if (supply.online == 1) externalOnline = true;
      continue;
    }
    PowerSourceDescription description{{kTypeKey, std::string(kInternalBatteryType)}};
    // Without a readable present file, the battery is taken as present.
    bool present = supply.present.value_or(1) != 0;
    if (present) {
      batteryPresent = true;
      if (supply.status == "Discharging") batteryDischarging = true;
      if (auto pair = capacityPair(dir)) {
        description[kCurrentCapacityKey] = pair->first;
        description[kMaxCapacityKey] = pair->second;
      }
    }
    // A battery that is not present is still listed, with its type alone.
    snapshot.sources.emplace_back(std::move(description));
  }

  // An online adapter wins even over a battery that reports "Discharging". With the adapter
  // offline, a present battery with status "Full" still gives battery power, through externalSeen.
  bool onBattery = !externalOnline &&
                   (batteryDischarging || (externalSeen && batteryPresent));
  snapshot.providingType = std::string(onBattery ? kBatteryPowerType : "AC Power");
  return snapshot;
}

PropertyValue parseLidState(std::string_view content) {
  content = trim(content);
  constexpr std::string_view kLabel = "state:";
  if (content.substr(0, kLabel.size()) != kLabel) return OtherValue{};
  auto value = trim(content.substr(kLabel.size()));
  if (value == "closed") return true;
  if (value == "open") return false;
  return OtherValue{};
}

std::optional<PropertyValue> lidProperty(const std::string& root) {
  const std::string base = posix::withoutTrailingSlashes(root) + "/proc/acpi/button/lid";
  for (const auto& name : sortedEntries(base)) {
    auto content = readSmallFile(base + "/" + name + "/state");
    // The first readable file decides, even when its text gives an OtherValue; later lids are then
    // not consulted.
    if (content) return parseLidState(*content);
  }
  return std::nullopt;
}

bool thermalIsCritical(const std::string& root) {
  const std::string base = posix::withoutTrailingSlashes(root) + "/sys/class/thermal";
  for (const auto& name : sortedEntries(base)) {
    if (name.rfind("thermal_zone", 0) != 0) continue;
    const std::string zone = base + "/" + name;
    auto temp = readInteger(zone + "/temp");
    if (!temp) continue;
    for (const auto& entry : sortedEntries(zone)) {
      constexpr std::string_view kPrefix = "trip_point_";
      constexpr std::string_view kTypeSuffix = "_type";
      // The length check demands at least one character between prefix and suffix:
      // "trip_point_0_type" has 17, more than 11 + 5. "trip_point_type" has 15 and is skipped,
      // although it matches both ends.
      if (entry.rfind(kPrefix, 0) != 0 || entry.size() <= kPrefix.size() + kTypeSuffix.size() ||
          entry.compare(entry.size() - kTypeSuffix.size(), kTypeSuffix.size(), kTypeSuffix) != 0) {
        continue;
      }
      auto type = readTrimmed(zone + "/" + entry);
      // An absent type differs from both strings, so an unreadable type file is skipped here too.
      if (type != "critical" && type != "hot") continue;
      // The type and temperature files share a stem: "trip_point_0_type" leads to
      // "trip_point_0_temp".
      std::string stem = entry.substr(0, entry.size() - kTypeSuffix.size());
      auto trip = readInteger(zone + "/" + stem + "_temp");
      if (!trip || *trip <= 0) continue;
      if (*temp >= *trip) return true;
    }
  }
  return false;
}

}  // namespace orvale::sysfs
