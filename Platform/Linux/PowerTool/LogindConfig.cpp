/*
 * Works out the lid-switch settings from logind's configuration files below a given root.
 * logindConfigFiles() lists the main file and then the drop-ins sorted by name; readLogindConfig()
 * feeds them in that order to applyLogindConf(), which writes into one shared LidSwitchSettings.
 * Later assignments replace earlier ones, so the order of the files decides the result.
 * lidSleepDisabled() judges the finished settings.
 */
#include "LogindConfig.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "Posix/Paths.h"

namespace orvale::powertool {

namespace {

constexpr std::array<std::string_view, 11> kActions = {
    "ignore", "poweroff", "reboot", "halt", "kexec", "suspend", "hibernate",
    "hybrid-sleep", "suspend-then-hibernate", "lock", "factory-reset"};

// The order is precedence: when two directories have a file of the same name, the one listed first
// here is used.
constexpr std::array<std::string_view, 5> kDropInDirectories = {
    "/etc/systemd/logind.conf.d", "/run/systemd/logind.conf.d",
    "/usr/local/lib/systemd/logind.conf.d", "/usr/lib/systemd/logind.conf.d",
    "/lib/systemd/logind.conf.d"};

// Larger files are not configuration; they are read up to this size.
constexpr std::size_t kMaxConfigSize = std::size_t{64} * 1024;

// Blank text is returned as empty before the subtraction, so both positions are valid there: " a b
// " gives first 1 and last 3, hence length 3.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool isAction(std::string_view value) {
  return std::find(kActions.begin(), kActions.end(), value) != kActions.end();
}

void applyLine(std::string_view line, bool inLogin, LidSwitchSettings& settings) {
  auto equals = line.find('=');
  if (!inLogin || equals == std::string_view::npos) return;
  auto key = trim(line.substr(0, equals));
  auto value = trim(line.substr(equals + 1));
  // An empty or unknown value changes nothing, so the setting from an earlier line or file stays
  // in force.
  if (!isAction(value)) return;
  if (key == "HandleLidSwitch") settings.handleLidSwitch = value;
  if (key == "HandleLidSwitchExternalPower") settings.externalPower = value;
  if (key == "HandleLidSwitchDocked") settings.docked = value;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content;
  // The buffer starts at the size limit and is cut to what was really read. A file that cannot be
  // opened gives 0 bytes, hence empty text that alters no setting.
  content.resize(kMaxConfigSize);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

}  // namespace

void applyLogindConf(std::string_view text, LidSwitchSettings& settings) {
  bool inLogin = false;
  std::string pending;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::string_view line = trim(raw);
    if (pending.empty() && (line.empty() || line.front() == '#' || line.front() == ';')) continue;
    // A trailing backslash joins the next line with a space in its place: "HandleLidSwitch=\"
    // followed by "ignore" becomes "HandleLidSwitch= ignore", and applyLine() trims the value.
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      pending.append(line);
      pending.push_back(' ');
      continue;
    }
    std::string joined = pending + std::string(line);
    pending.clear();
    std::string_view whole = trim(joined);
    if (!whole.empty() && whole.front() == '[') {
      // Any other section header switches assignments off until the next "[Login]".
      inLogin = whole == "[Login]";
      continue;
    }
    applyLine(whole, inLogin, settings);
  }
  // Text that ends in a continued line still has an assignment waiting, which would otherwise be
  // lost.
  if (!pending.empty()) applyLine(trim(pending), inLogin, settings);
}

std::vector<std::string> logindConfigFiles(const std::string& root) {
  const std::string base = posix::withoutTrailingSlashes(root);
  std::vector<std::string> files{base + "/etc/systemd/logind.conf"};
  std::map<std::string, std::string> dropIns;  // name -> path, sorted by name
  for (auto directory : kDropInDirectories) {
    std::error_code error;
    std::filesystem::directory_iterator it(base + std::string(directory), error);
    // A directory that is missing or cannot be opened simply adds no files.
    if (error) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::string name = it->path().filename().string();
      // At least one character must precede ".conf", and dot files are skipped, which also keeps
      // out the temporary file that writeDropIn() creates before its rename.
      if (name.empty() || name.front() == '.' || name.size() <= 5 ||
          name.compare(name.size() - 5, 5, ".conf") != 0) {
        continue;
      }
      std::error_code statError;
      // Both checks follow links, so a drop-in linked to /dev/null is accepted. It reads as empty,
      // yet its name takes the place of same-named files in later directories, which masks them.
      if (!it->is_regular_file(statError) && !it->is_character_file(statError)) continue;
      dropIns.emplace(name, it->path().string());  // keeps the earlier directory's file
    }
  }
  // The map yields names in byte order, so "99-b.conf" is applied after "50-a.conf" and wins,
  // whichever directories they are in.
  for (auto& [name, path] : dropIns) files.push_back(path);
  return files;
}

LidSwitchSettings readLogindConfig(const std::string& root) {
  LidSwitchSettings settings;
  for (const auto& path : logindConfigFiles(root)) applyLogindConf(readFile(path), settings);
  return settings;
}

bool lidSleepDisabled(const LidSwitchSettings& settings) {
  // An unset external-power action follows HandleLidSwitch: "ignore", "" and "ignore" count as
  // disabled, while "ignore", "suspend" and "ignore" do not.
  const std::string& externalPower =
      settings.externalPower.empty() ? settings.handleLidSwitch : settings.externalPower;
  return settings.handleLidSwitch == "ignore" && externalPower == "ignore" &&
         settings.docked == "ignore";
}

}  // namespace orvale::powertool
