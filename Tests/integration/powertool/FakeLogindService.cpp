// A stand-in for systemd-logind on a test's private bus:
//   fake-logind-service <bus address> <root> <call log>
// org.freedesktop.login1.Manager at /org/freedesktop/login1:
//   Inhibit(what, who, why, mode) -> h: a live lock. The caller gets the
//     write end of a pipe; the lock is the caller's (its uid and pid) and
//     lasts until every copy of that end is closed, a crash included.
//     The file <root>/inhibit-refused makes it fail (access denied).
//   ListInhibitors: the live locks, then the static ones of
//     <root>/inhibitors (one lock per line, fields what, who, why, mode, uid,
//     pid separated by tabs), which play other programs' locks.
//   Suspend(b), SuspendWithFlags(t): succeed, unless <root>/suspend-refused
//     exists (interactive authentication required).
//   BlockInhibited, DelayInhibited: the kinds of every lock of that mode,
//     live and static, joined by ':' in logind's order.
//   HandleLidSwitch, HandleLidSwitchExternalPower, HandleLidSwitchDocked:
//     from the logind configuration files under <root>, read at every read,
//     so a test changes the administrator's setting by writing a file.
// Every method call is appended to <call log>, one line each. Prints "ready"
// once the name is owned. One sd-event loop serves the bus and every lock.
#include <fcntl.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "LogindConfig.h"

namespace {

using orvale::powertool::LidSwitchSettings;
using orvale::powertool::readLogindConfig;

std::string gRoot;
std::string gLog;
sd_event* gEvent = nullptr;

// The kinds logind knows, in the order it joins them.
constexpr std::array<std::string_view, 8> kKinds = {
    "shutdown",           "sleep",
    "idle",               "handle-power-key",
    "handle-suspend-key", "handle-hibernate-key",
    "handle-lid-switch",  "handle-reboot-key"};

struct Entry {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// A lock taken through Inhibit: its read end, watched until it hangs up.
struct Lock {
  Entry entry;
  int readEnd = -1;
  sd_event_source* source = nullptr;
  ~Lock() {
    sd_event_source_disable_unref(source);
    if (readEnd >= 0) ::close(readEnd);
  }
};

std::list<Lock> gLocks;

void record(const std::string& line) { std::ofstream(gLog, std::ios::app) << line << "\n"; }

bool exists(const char* name) { return std::filesystem::exists(gRoot + "/" + name); }

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::vector<Entry> staticEntries() {
  std::vector<Entry> entries;
  std::ifstream in(gRoot + "/inhibitors");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() != 6) continue;
    entries.push_back({f[0], f[1], f[2], f[3], static_cast<std::uint32_t>(std::stoul(f[4])),
                       static_cast<std::uint32_t>(std::stoul(f[5]))});
  }
  return entries;
}

std::vector<Entry> allEntries() {
  std::vector<Entry> entries;
  for (const Lock& lock : gLocks) entries.push_back(lock.entry);
  for (Entry& entry : staticEntries()) entries.push_back(std::move(entry));
  return entries;
}

// Whether `what` is a non-empty colon-joined list of known kinds.
bool validWhat(const std::string& what) {
  std::vector<std::string> kinds = split(what, ':');
  if (kinds.empty() || what.back() == ':') return false;
  for (const std::string& kind : kinds) {
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return false;
  }
  return true;
}

int lockHungUp(sd_event_source* source, int, std::uint32_t, void*) {
  gLocks.remove_if([source](const Lock& lock) { return lock.source == source; });
  return 0;
}

int inhibit(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  record(std::string("Inhibit ") + what + "\t" + who + "\t" + why + "\t" + mode);
  if (exists("inhibit-refused")) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
  }
  if (!validWhat(what)) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid what %s",
                             what);
  }
  const std::string_view modeText = mode;
  if (modeText != "block" && modeText != "delay") {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Unknown inhibitor mode");
  }
  if (modeText == "delay") {
    for (const std::string& kind : split(what, ':')) {
      if (kind != "sleep" && kind != "shutdown") {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                                "Delay inhibitors only supported for shutdown and sleep");
      }
    }
  }

  sd_bus_creds* creds = nullptr;
  r = sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID | SD_BUS_CREDS_AUGMENT,
                                &creds);
  uid_t uid = 0;
  pid_t pid = 0;
  if (r >= 0) r = sd_bus_creds_get_euid(creds, &uid);
  if (r >= 0) r = sd_bus_creds_get_pid(creds, &pid);
  sd_bus_creds_unref(creds);
  if (r < 0) return r;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
  Lock& lock = gLocks.emplace_back();
  lock.entry = {what, who, why, mode, static_cast<std::uint32_t>(uid),
                static_cast<std::uint32_t>(pid)};
  lock.readEnd = ends[0];
  // No event asked for: the pipe's read end reports only the hang-up.
  r = sd_event_add_io(gEvent, &lock.source, lock.readEnd, 0, lockHungUp, nullptr);
  if (r >= 0) r = sd_bus_reply_method_return(call, "h", ends[1]);
  // The reply holds its own copy of the write end.
  ::close(ends[1]);
  if (r < 0) gLocks.pop_back();
  return r;
}

int listInhibitors(sd_bus_message* call, void*, sd_bus_error*) {
  record("ListInhibitors");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  for (const Entry& e : allEntries()) {
    if (r < 0) break;
    r = sd_bus_message_append(reply, "(ssssuu)", e.what.c_str(), e.who.c_str(), e.why.c_str(),
                              e.mode.c_str(), e.uid, e.pid);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int suspendAnswer(sd_bus_message* call, sd_bus_error* error) {
  if (exists("suspend-refused")) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                            "Interactive authentication required.");
  }
  return sd_bus_reply_method_return(call, "");
}

int suspend(sd_bus_message* call, void*, sd_bus_error* error) {
  int interactive = 0;
  int r = sd_bus_message_read(call, "b", &interactive);
  if (r < 0) return r;
  record(std::string("Suspend ") + (interactive ? "true" : "false"));
  return suspendAnswer(call, error);
}

int suspendWithFlags(sd_bus_message* call, void*, sd_bus_error* error) {
  std::uint64_t flags = 0;
  int r = sd_bus_message_read(call, "t", &flags);
  if (r < 0) return r;
  record("SuspendWithFlags " + std::to_string(flags));
  return suspendAnswer(call, error);
}

int getLidSwitch(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void*, sd_bus_error*) {
  const LidSwitchSettings settings = readLogindConfig(gRoot);
  const std::string_view name = property;
  const std::string& value = name == "HandleLidSwitch"                ? settings.handleLidSwitch
                             : name == "HandleLidSwitchExternalPower" ? settings.externalPower
                                                                      : settings.docked;
  return sd_bus_message_append(reply, "s", value.c_str());
}

// "BlockInhibited" or "DelayInhibited": every kind some lock of that mode
// holds, each once.
int getInhibited(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void*, sd_bus_error*) {
  const std::string mode = std::string_view(property) == "BlockInhibited" ? "block" : "delay";
  std::vector<std::string> held;
  for (const Entry& e : allEntries()) {
    if (e.mode != mode) continue;
    for (std::string& kind : split(e.what, ':')) held.push_back(std::move(kind));
  }
  std::string joined;
  for (std::string_view kind : kKinds) {
    if (std::find(held.begin(), held.end(), kind) == held.end()) continue;
    if (!joined.empty()) joined += ':';
    joined += kind;
  }
  return sd_bus_message_append(reply, "s", joined.c_str());
}

const sd_bus_vtable kLogind[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("HandleLidSwitch", "s", getLidSwitch, 0, 0),
    SD_BUS_PROPERTY("HandleLidSwitchExternalPower", "s", getLidSwitch, 0, 0),
    SD_BUS_PROPERTY("HandleLidSwitchDocked", "s", getLidSwitch, 0, 0),
    SD_BUS_PROPERTY("BlockInhibited", "s", getInhibited, 0, 0),
    SD_BUS_PROPERTY("DelayInhibited", "s", getInhibited, 0, 0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, 0),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", listInhibitors, 0),
    SD_BUS_METHOD("Suspend", "b", "", suspend, 0),
    SD_BUS_METHOD("SuspendWithFlags", "t", "", suspendWithFlags, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bus address> <root> <call log>\n", argv[0]);
    return 2;
  }
  gRoot = argv[2];
  gLog = argv[3];

  sd_bus* bus = nullptr;
  int r = sd_event_default(&gEvent);
  if (r >= 0) r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_attach_event(bus, gEvent, SD_EVENT_PRIORITY_NORMAL);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kLogind, nullptr);
  }
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake-logind-service: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // The bus closing (the dbus-daemon gone) ends the loop.
  r = sd_event_loop(gEvent);
  return r < 0 ? 1 : 0;
}
