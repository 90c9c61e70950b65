// mpris_floor_follower: the least a follower of MPRIS players does, the floor
// of the side-by-side benchmark. One thread and one sd-bus connection; each
// player's state is read once when it is found and then kept from its
// signals (no call per change); one line per signal:
//   <status> <artist> - <title> <position in s>
// With --window, it follows the bridge's rules on the same floor: a signal
// asks for a line 50 ms later (one line for a burst), and a track change
// that follows a Seeked reads Position (asynchronously); another track
// starts at 0 otherwise.
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Keeps the state of each player from its signals and prints lines from it. main() subscribes to
// the signals, reads the players already on the bus, then loops: it handles messages until none is
// left and sleeps until the next message or the pending line. The handlers run inside sd-bus calls
// on that one thread, so the shared state needs no lock. A position is stored with the time at
// which it was true and is carried forward only when it is needed.
struct Player {
  std::string status = "Stopped";
  std::string title;
  std::string trackId;
  std::string artist;
  bool seekedSinceTrack = false;
  double rate = 1;
  std::int64_t positionUs = 0;
  std::int64_t atUs = 0;
};

std::map<std::string, Player> players;  // by unique name
bool windowed = false;
sd_bus* bus = nullptr;
std::int64_t dueUs = 0;  // when the pending line is due (0: none)
std::string due;         // whose line

// Monotonic, so setting the wall clock moves neither the positions nor the due time.
std::int64_t nowUs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Only a playing position moves. Stored as 10 s, two seconds ago, at rate 1.5, it gives 13 s; when
// paused it stays at 10 s.
std::int64_t positionOf(const Player& p) {
  if (p.status != "Playing") return p.positionUs;
  return p.positionUs + static_cast<std::int64_t>(static_cast<double>(nowUs() - p.atUs) * p.rate);
}

// Must run before status or rate is changed, because the time already passed counts under the old
// values. Playing from 10 s at rate 1 and paused 3 s later, it stores 13 s; without it the
// position would fall back to 10 s.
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
    // The type is checked along with the key. A value of another type ends in the skip below, so
    // the read position still lands behind the variant and the entry can be closed.
    if (k == "xesam:title" && std::string_view(type) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      p.title = v;
    } else if (k == "mpris:trackid" && std::string_view(type) == "o") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "o", &v);
      p.trackId = v;
    } else if (k == "xesam:artist" && std::string_view(type) == "as") {
      sd_bus_message_enter_container(m, 'v', "as");
      char** list = nullptr;
      // sd-bus allocates the array and each string in it, and both belong to the caller, hence the
      // frees below. Two artists "A" and "B" become "A, B".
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

int onPosition(sd_bus_message* m, void* userdata, sd_bus_error*);

// Applies an a{sv} of the Player interface.
void readProperties(sd_bus_message* m, Player& p, const char* sender = nullptr) {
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
      // Kept from before readMetadata overwrites them; a difference in either one counts as a
      // track change.
      const std::string title = p.title, trackId = p.trackId;
      sd_bus_message_enter_container(m, 'v', "a{sv}");
      readMetadata(m, p);
      sd_bus_message_exit_container(m);
      // `sender` is null for the first GetAll read, so only signals go through the track change
      // rule.
      if (windowed && sender != nullptr && (p.title != title || p.trackId != trackId)) {
        if (p.seekedSinceTrack) {
          // The reply does not say which entry of `players` it is for, so the name goes along on
          // the heap. If the call cannot be sent, the unique_ptr frees it.
          auto whose = std::make_unique<std::string>(sender);
          if (sd_bus_call_method_async(bus, nullptr, sender, "/org/mpris/MediaPlayer2",
                                       "org.freedesktop.DBus.Properties", "Get", onPosition,
                                       whose.get(), "ss", "org.mpris.MediaPlayer2.Player",
                                       "Position") >= 0) {
            whose.release();  // onPosition owns it
          }
        } else {
          p.positionUs = 0;
          p.atUs = nowUs();
        }
        // Cleared at each track change, so a Seeked bears only on the next one.
        p.seekedSinceTrack = false;
      }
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
  // snprintf returns the length the whole text would have had. For 1,500 bytes the minimum limits
  // the write to the 1,023 that are in the buffer.
  if (n > 0) (void)!::write(1, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

// A line now, or with --window one 50 ms after the first change of a burst.
void changed(const std::string& sender) {
  if (!windowed) {
    printLine(players[sender]);
  } else if (dueUs == 0) {
    // Later changes do not move the due time: changes at 0, 10 and 30 ms give one line at 50 ms,
    // printed from the state at that moment.
    dueUs = nowUs() + 50000;
    due = sender;
  }
}

int onPosition(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Takes over the name released in readProperties, so it is freed on each return, also when the
  // call failed and the stored position stays as it was.
  const std::unique_ptr<std::string> sender(static_cast<std::string*>(userdata));
  std::int64_t position = 0;
  if (sd_bus_message_is_method_error(m, nullptr) ||
      sd_bus_message_read(m, "v", "x", &position) < 0) {
    return 0;
  }
  Player& p = players[*sender];
  p.positionUs = position;
  p.atUs = nowUs();
  // Asks for a line again: one still pending will show the new position, and if it has already
  // gone out, another follows.
  changed(*sender);
  return 0;
}

int onChanged(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* interface = nullptr;
  if (sender == nullptr || sd_bus_message_read_basic(m, 's', &interface) < 0) return 0;
  // The match rule covers property changes of any interface on this path, so those of other
  // interfaces are dropped here.
  if (std::string_view(interface) != "org.mpris.MediaPlayer2.Player") return 0;
  // Creates the entry for a player that was not there at start-up; it begins with the defaults and
  // fills up from its signals.
  Player& p = players[sender];
  readProperties(m, p, sender);
  changed(sender);
  return 0;
}

int onSeeked(sd_bus_message* m, void*, sd_bus_error*) {
  const char* sender = sd_bus_message_get_sender(m);
  std::int64_t position = 0;
  if (sender == nullptr || sd_bus_message_read_basic(m, 'x', &position) < 0) return 0;
  Player& p = players[sender];
  p.positionUs = position;
  p.atUs = nowUs();
  p.seekedSinceTrack = true;
  changed(sender);
  return 0;
}

void readPlayer(const char* name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = {nullptr, nullptr, 0};
  if (sd_bus_call_method(bus, name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                         "GetAll", &error, &reply, "s", "org.mpris.MediaPlayer2.Player") >= 0) {
    // Keyed by the sender of the reply, which is the unique name, because signals carry that one
    // and not the well-known name called here.
    Player& p = players[sd_bus_message_get_sender(reply)];
    readProperties(reply, p);
    printLine(p);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

}  // namespace

int main(int argc, char** argv) {
  windowed = argc > 1 && std::string_view(argv[1]) == "--window";
  if (sd_bus_open_user(&bus) < 0) return 69;
  // Both matches are added before the players are read. A change during the reading then waits in
  // the connection's queue for the loop below instead of being missed.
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
      if (std::string_view(*i).starts_with("org.mpris.MediaPlayer2.")) readPlayer(*i);
      free(*i);  // NOLINT
    }
    free(list);  // NOLINT
  }
  sd_bus_message_unref(names);
  sd_bus_error_free(&error);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    // One call handles at most one message, so the loop comes back until nothing is waiting and
    // only then looks at the due line or sleeps.
    if (r > 0) continue;
    std::uint64_t timeout = UINT64_MAX;
    if (dueUs != 0) {
      const std::int64_t left = dueUs - nowUs();
      if (left <= 0) {
        // Cleared before printing, so the next change opens a new window.
        dueUs = 0;
        printLine(players[due]);
        continue;
      }
      // The wait takes a relative time in microseconds: 20 ms into the window, 30,000 remain. With
      // no line pending it stays at UINT64_MAX, which waits without limit.
      timeout = static_cast<std::uint64_t>(left);
    }
    if (sd_bus_wait(bus, timeout) < 0) return 1;
  }
}
