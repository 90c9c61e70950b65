// A stand-in polkit authority on a test's private bus:
//   test-polkit-authority <bus address> <answers> <call log>
// <answers> is one answer for every subject, or a comma-separated list of
// "<uid>=<answer>" entries and one bare answer for all other uids
// ("65534=silent,allow"). An answer is one of allow, deny, challenge,
// silent or unregistered. An entry "delay=<ms>" makes each answer take that
// long, one call after another, as polkitd's work on a busy system does. Owns org.freedesktop.PolicyKit1 and answers
// CheckAuthorization as told ("silent" never answers; "unregistered" fails
// the call as polkitd does for an action it has no file for). Each call
// appends one line to <call log>:
//   <action> <subject kind> pid=<p> start-time=<t> uid=<u> flags=<f>
// Prints "ready" once the name is owned.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::int64_t, std::string> gModeOf;  // by uid
std::string gMode;                            // every other uid
std::string gLog;
int gDelayMs = 0;
std::vector<sd_bus_message*> gHeld;  // calls left unanswered

bool knownMode(const std::string& mode) {
  return mode == "allow" || mode == "deny" || mode == "challenge" || mode == "silent" ||
         mode == "unregistered";
}

bool parseModes(const std::string& text) {
  std::stringstream entries(text);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      if (!knownMode(entry) || !gMode.empty()) return false;
      gMode = entry;
      continue;
    }
    const std::string mode = entry.substr(equals + 1);
    if (entry.substr(0, equals) == "delay") {
      gDelayMs = std::stoi(mode);
      continue;
    }
    if (!knownMode(mode)) return false;
    gModeOf[std::stoll(entry.substr(0, equals))] = mode;
  }
  return !gMode.empty();
}

int readSubject(sd_bus_message* m, std::string& line, std::int64_t& uid) {
  const char* kind = nullptr;
  int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_read(m, "s", &kind);
  if (r < 0) return r;
  line += std::string(" ") + kind;
  r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    const char* type = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &type);
    if (r < 0) return r;
    std::string value;
    if (std::strcmp(type, "u") == 0) {
      std::uint32_t v = 0;
      r = sd_bus_message_read(m, "v", "u", &v);
      value = std::to_string(v) + "u";
    } else if (std::strcmp(type, "t") == 0) {
      std::uint64_t v = 0;
      r = sd_bus_message_read(m, "v", "t", &v);
      value = std::to_string(v) + "t";
    } else if (std::strcmp(type, "i") == 0) {
      std::int32_t v = 0;
      r = sd_bus_message_read(m, "v", "i", &v);
      value = std::to_string(v) + "i";
      if (std::strcmp(key, "uid") == 0) uid = v;
    } else {
      r = sd_bus_message_skip(m, "v");
      value = std::string("?") + type;
    }
    if (r < 0) return r;
    line += std::string(" ") + key + "=" + value;
    r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

int checkAuthorization(sd_bus_message* m, void*, sd_bus_error*) {
  std::string line;
  std::string subject;
  std::int64_t uid = -1;
  int r = readSubject(m, subject, uid);
  const char* action = nullptr;
  if (r >= 0) r = sd_bus_message_read(m, "s", &action);
  if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
  std::uint32_t flags = 0;
  const char* cancellation = nullptr;
  if (r >= 0) r = sd_bus_message_read(m, "us", &flags, &cancellation);
  if (r < 0) return r;
  line = std::string(action) + subject + " flags=" + std::to_string(flags);
  std::ofstream(gLog, std::ios::app) << line << "\n";

  const auto given = gModeOf.find(uid);
  const std::string& mode = given != gModeOf.end() ? given->second : gMode;
  if (mode == "silent") {
    gHeld.push_back(sd_bus_message_ref(m));
    return 1;
  }
  if (gDelayMs > 0) ::usleep(static_cast<useconds_t>(gDelayMs) * 1000);
  if (mode == "unregistered") {
    const std::string message = std::string("Action ") + action + " is not registered";
    return sd_bus_reply_method_errorf(m, "org.freedesktop.PolicyKit1.Error.Failed", "%s",
                                      message.c_str());
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "bba{ss}");
  if (r >= 0) {
    r = sd_bus_message_append(reply, "bb", mode == "allow" ? 1 : 0, mode == "challenge" ? 1 : 0);
  }
  if (r >= 0) r = sd_bus_message_append(reply, "a{ss}", 0);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

const sd_bus_vtable kAuthority[] = {
    SD_BUS_VTABLE_START(0),
    // polkitd answers every user about its own processes.
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", checkAuthorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: test-polkit-authority ADDRESS ANSWERS LOG\n");
    return 2;
  }
  if (!parseModes(argv[2])) {
    std::fprintf(stderr, "test-polkit-authority: bad answers: %s\n", argv[2]);
    return 2;
  }
  gLog = argv[3];
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.PolicyKit1.Authority", kAuthority, nullptr);
  }
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0);
  if (r < 0) {
    std::fprintf(stderr, "test-polkit-authority: %s\n", std::strerror(-r));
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
