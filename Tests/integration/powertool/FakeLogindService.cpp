// A stand-in for systemd-logind and systemd's manager on a test's private
// bus, for the power tool's end-to-end tests:
//   fake-logind-service <bus address> <root> <call log>
// login1.Manager: the three lid-switch properties (read from the logind
// configuration files under <root> at start and at each reload),
// ListInhibitors (from <root>/inhibitors, one lock per line, fields
// what, who, why, mode, uid, pid separated by tabs) and Suspend.
// systemd1.Manager: KillUnit, where SIGHUP to systemd-logind.service's main
// process is the reload. The file <root>/reload-refused makes KillUnit
// fail; <root>/reload-ignored makes it succeed without effect. Every method
// call is appended to <call log>. Prints "ready" once both names are owned.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "LogindConfig.h"

namespace {

using orvale::powertool::LidSwitchSettings;
using orvale::powertool::readLogindConfig;

std::string gRoot;
std::string gLog;
LidSwitchSettings gSettings;

void record(const std::string& line) { std::ofstream(gLog, std::ios::app) << line << "\n"; }

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void*, sd_bus_error*) {
  std::string name = property;
  std::string value = name == "HandleLidSwitch"                ? gSettings.handleLidSwitch
                      : name == "HandleLidSwitchExternalPower" ? gSettings.externalPower
                                                               : gSettings.docked;
  return sd_bus_message_append(reply, "s", value.c_str());
}

int listInhibitors(sd_bus_message* call, void*, sd_bus_error*) {
  record("ListInhibitors");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  std::ifstream in(gRoot + "/inhibitors");
  std::string line;
  while (r >= 0 && std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() != 6) continue;
    r = sd_bus_message_append(reply, "(ssssuu)", fields[0].c_str(), fields[1].c_str(),
                              fields[2].c_str(), fields[3].c_str(),
                              static_cast<std::uint32_t>(std::stoul(fields[4])),
                              static_cast<std::uint32_t>(std::stoul(fields[5])));
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int suspend(sd_bus_message* call, void*, sd_bus_error*) {
  int interactive = 0;
  int r = sd_bus_message_read(call, "b", &interactive);
  if (r < 0) return r;
  record(std::string("Suspend ") + (interactive ? "true" : "false"));
  return sd_bus_reply_method_return(call, "");
}

int killUnit(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* unit = nullptr;
  const char* whom = nullptr;
  int signal = 0;
  int r = sd_bus_message_read(call, "ssi", &unit, &whom, &signal);
  if (r < 0) return r;
  record(std::string("KillUnit ") + unit + " " + whom + " " + std::to_string(signal));
  if (std::filesystem::exists(gRoot + "/reload-refused")) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
  }
  if (std::string(unit) == "systemd-logind.service" && std::string(whom) == "main" &&
      signal == SIGHUP && !std::filesystem::exists(gRoot + "/reload-ignored")) {
    gSettings = readLogindConfig(gRoot);
  }
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kLogind[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("HandleLidSwitch", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("HandleLidSwitchExternalPower", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("HandleLidSwitchDocked", "s", getProperty, 0, 0),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, 0),
    SD_BUS_METHOD("Suspend", "b", "", suspend, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kSystemd[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("KillUnit", "ssi", "", killUnit, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bus address> <root> <call log>\n", argv[0]);
    return 2;
  }
  gRoot = argv[2];
  gLog = argv[3];
  gSettings = readLogindConfig(gRoot);

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kLogind, nullptr);
  }
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", kSystemd, nullptr);
  }
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake-logind-service: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
