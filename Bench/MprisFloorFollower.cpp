// mpris_floor_follower: the least a follower of MPRIS players does, the floor
// of the side-by-side benchmark. One thread and one sd-bus connection; each
// player's state is read once when it is found and then kept from its
// signals (no call per change); one line per signal:
//   <status> <artist> - <title> <position in s>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

struct Player {
  std::string status = "Stopped";
  std::string title;
  std::string artist;
  double rate = 1;
  std::int64_t positionUs = 0;
  std::int64_t atUs = 0;
};

std::map<std::string, Player> players;  // by unique name

std::int64_t nowUs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t positionOf(const Player& p) {
  if (p.status != "Playing") return p.positionUs;
  return p.positionUs + static_cast<std::int64_t>(static_cast<double>(nowUs() - p.atUs) * p.rate);
}

void rebase(Player& p) {
  p.positionUs = positionOf(p);
  p.atUs = nowUs();
}

void readMetadata(sd_bus_message* m, Player& p) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read_basic(m, 's', &key);
    const char* type = nullptr;
    sd_bus_message_peek_type(m, nullptr, &type);
    const std::string_view k = key != nullptr ? key : "";
    if (k == "xesam:title" && std::string_view(type) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      p.title = v;
    } else if (k == "xesam:artist" && std::string_view(type) == "as") {
      sd_bus_message_enter_container(m, 'v', "as");
      char** list = nullptr;
      sd_bus_message_read_strv(m, &list);
      p.artist.clear();
      for (char** i = list; i != nullptr && *i != nullptr; ++i) {
        if (!p.artist.empty()) p.artist += ", ";
        p.artist += *i;
        free(*i);  // NOLINT
      }
      free(list);  // NOLINT
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// Applies an a{sv} of the Player interface.
void readProperties(sd_bus_message* m, Player& p) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    sd_bus_message_read_basic(m, 's', &name);
    const std::string_view n = name != nullptr ? name : "";
    if (n == "PlaybackStatus") {
      const char* v = nullptr;
      if (sd_bus_message_read(m, "v", "s", &v) >= 0) {
        rebase(p);
        p.status = v;
      }
    } else if (n == "Rate") {
      double v = 1;
      if (sd_bus_message_read(m, "v", "d", &v) >= 0) {
        rebase(p);
        p.rate = v;
      }
    } else if (n == "Position") {
      std::int64_t v = 0;
      if (sd_bus_message_read(m, "v", "x", &v) >= 0) {
        p.positionUs = v;
        p.atUs = nowUs();
      }
    } else if (n == "Metadata") {
      sd_bus_message_enter_container(m, 'v', "a{sv}");
      readMetadata(m, p);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

void printLine(const Player& p) {
  char line[1024];
  const int n =
      std::snprintf(line, sizeof line, "%s %s - %s %.6f\n", p.status.c_str(), p.artist.c_str(),
                    p.title.c_str(), static_cast<double>(positionOf(p)) / 1e6);
  if (n > 0) (void)!::write(1, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

int onChanged(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* interface = nullptr;
  if (sender == nullptr || sd_bus_message_read_basic(m, 's', &interface) < 0) return 0;
  if (std::string_view(interface) != "org.mpris.MediaPlayer2.Player") return 0;
  Player& p = players[sender];
  readProperties(m, p);
  printLine(p);
  return 0;
}

int onSeeked(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  std::int64_t position = 0;
  if (sender == nullptr || sd_bus_message_read_basic(m, 'x', &position) < 0) return 0;
  Player& p = players[sender];
  p.positionUs = position;
  p.atUs = nowUs();
  printLine(p);
  return 0;
}

void readPlayer(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = {nullptr, nullptr, 0};
  if (sd_bus_call_method(bus, name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                         "GetAll", &error, &reply, "s", "org.mpris.MediaPlayer2.Player") >= 0) {
    Player& p = players[sd_bus_message_get_sender(reply)];
    readProperties(reply, p);
    printLine(p);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 69;
  sd_bus_add_match(bus, nullptr,
                   "type='signal',interface='org.freedesktop.DBus.Properties',"
                   "member='PropertiesChanged',path='/org/mpris/MediaPlayer2'",
                   onChanged, nullptr);
  sd_bus_add_match(bus, nullptr,
                   "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',"
                   "path='/org/mpris/MediaPlayer2'",
                   onSeeked, nullptr);
  sd_bus_message* names = nullptr;
  sd_bus_error error = {nullptr, nullptr, 0};
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &error, &names, "") >= 0) {
    char** list = nullptr;
    sd_bus_message_read_strv(names, &list);
    for (char** i = list; i != nullptr && *i != nullptr; ++i) {
      if (std::string_view(*i).starts_with("org.mpris.MediaPlayer2.")) readPlayer(bus, *i);
      free(*i);  // NOLINT
    }
    free(list);  // NOLINT
  }
  sd_bus_message_unref(names);
  sd_bus_error_free(&error);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
