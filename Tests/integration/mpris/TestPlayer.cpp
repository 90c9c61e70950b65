// mpris_test_player: a small MPRIS player for what real players cannot be
// made to show. It owns org.mpris.MediaPlayer2.<suffix> on the session bus,
// prints "ready" once it does, and serves the properties given as
// arguments:
//   mpris_test_player <suffix> [name=value ...]
//     status=Playing|Paused|Stopped   rate=<double>   canseek=0|1
//     title=<s>  album=<s>  artist=<a>[|<b>...] (a list)  length=<us>
//     trackid=<object path>  art=<url>  desktop=<DesktopEntry>
//     position=<us>        without it, Position is not a property; it moves
//                          on at Rate (1 without one) while Playing, and
//                          goes to 0 on status=Stopped, as players' does
//     mistyped=1           title as an integer and length as a string
//     vanish=1             exits at once when Position is read
//     delay=<ms>           answers each Get and GetAll that much later
// Lines on standard input change them while it runs, as "<name>=<value>"
// (PropertiesChanged follows), "seeked <us>" (the Seeked signal), "quit",
// "track <title> [<us>]" (another track: Metadata, starting at 0, or at
// <us> with Seeked before the Metadata, as mpv-mpris signals it),
// "hang <ms>" (reads nothing from the bus for that long), "flood <n>" (n
// PropertiesChanged signals that only invalidate Metadata), "position" (prints
// its Position in µs) or "stats" (prints "GetAll=<n> Get=<n>", the calls
// received so far).
// Method calls (Play, Pause, SetPosition ...) are printed as lines.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds each setting as its raw text, keyed by argument name; it is parsed where it is used. A
// missing key means the setting was not given, which several getters treat differently from an
// empty value.
std::map<std::string, std::string> props;
long getAllCalls = 0;
long getCalls = 0;

// Looks with count() because operator[] would add an empty entry, and from then on the setting
// would pass as given.
bool has(const std::string& name) { return props.count(name) != 0; }

using Clock = std::chrono::steady_clock;
// The position moves on from `positionSince` while Playing.
Clock::time_point positionSince = Clock::now();

// Text that is not a number gives 0 from atof, which holds the position still even while Playing.
double rate() { return has("rate") ? std::atof(props["rate"].c_str()) : 1.0; }

long long positionNow() {
  long long position = std::atoll(props["position"].c_str());
  if (props["status"] == "Playing") {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - positionSince);
    position += static_cast<long long>(static_cast<double>(us.count()) * rate());
  }
  return position;
}

// Before status or rate change: the position so far becomes the base.
void rebase() {
  // positionNow() needs the old status, the old rate and the old `positionSince`, so this comes
  // before the clock is reset. The other way round, the time played so far would be lost.
  if (has("position")) props["position"] = std::to_string(positionNow());
  positionSince = Clock::now();
}

// Runs as a bus filter, ahead of the property getters, so a call is counted before its delay and
// before its answer.
int countCalls(sd_bus_message* message, void*, sd_bus_error*) {
  if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "GetAll") > 0) {
    ++getAllCalls;
  } else if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get") > 0) {
    ++getCalls;
  } else {
    return 0;
  }
  // Sleeps on the program's one thread, so other bus calls and the lines on standard input wait as
  // well.
  if (has("delay"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(props["delay"].c_str())));
  // 0 passes the message on to the vtables; a positive value would mark it as handled and the
  // getters would not run.
  return 0;
}

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "s", has("status") ? props["status"].c_str() : "Stopped");
}

int getRate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
  return sd_bus_message_append(reply, "d", rate());
}

int getCanSeek(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "b", props["canseek"] == "1" ? 1 : 0);
}

// The getter is handed the reply but not the request, so it asks the bus for the message being
// handled to tell Get from GetAll.
int getPosition(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error* error) {
  // Gone in the middle of a query for the position, not at GetAll.
  const char* member = sd_bus_message_get_member(sd_bus_get_current_message(bus));
  // _exit ends the process with no reply sent and no cleanup; the caller sees the connection drop
  // in the middle of its call.
  if (props["vanish"] == "1" && std::string(member) == "Get") ::_exit(0);
  if (!has("position")) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty", "no Position");
  }
  return sd_bus_message_append(reply, "x", static_cast<int64_t>(positionNow()));
}

int getDesktopEntry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error* error) {
  if (!has("desktop")) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty", "none");
  }
  return sd_bus_message_append(reply, "s", props["desktop"].c_str());
}

int getIdentity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "Orvale test player");
}

// Appends one dictionary entry whose variant has the signature `type`. The value is passed as a C
// string, so `type` must be a string-like one, such as "s" or "o".
int appendString(sd_bus_message* reply, const char* key, const char* type, const std::string& v) {
  return sd_bus_message_append(reply, "{sv}", key, type, v.c_str());
}

// Writes an a{sv} holding just the entries that were given; with none of them set, the dictionary
// is empty.
int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  const bool mistyped = props["mistyped"] == "1";
  if (has("trackid")) r = appendString(reply, "mpris:trackid", "o", props["trackid"]);
  // Takes the place of both title= and length=, and sends the two entries even when neither was
  // given.
  if (mistyped) {
    r = sd_bus_message_append(reply, "{sv}", "xesam:title", "i", 42);
    r = appendString(reply, "mpris:length", "s", "215");
  } else {
    if (has("title")) r = appendString(reply, "xesam:title", "s", props["title"]);
    if (has("length")) {
      r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x",
                                static_cast<int64_t>(std::atoll(props["length"].c_str())));
    }
  }
  if (has("album")) r = appendString(reply, "xesam:album", "s", props["album"]);
  if (has("art")) r = appendString(reply, "mpris:artUrl", "s", props["art"]);
  if (has("artist")) {
    // The number of artists is known only at run time, so the entry is built by hand: dictionary
    // entry, key, variant, array. The three closes below undo this from the inside out.
    r = sd_bus_message_open_container(reply, 'e', "sv");
    r = sd_bus_message_append(reply, "s", "xesam:artist");
    r = sd_bus_message_open_container(reply, 'v', "as");
    r = sd_bus_message_open_container(reply, 'a', "s");
    std::stringstream list(props["artist"]);
    // "A|B" gives two artists and "A||B" three, the middle one empty. An empty artist= gives an
    // entry with an empty list, unlike no artist at all, which gives no entry.
    for (std::string one; std::getline(list, one, '|');)
      r = sd_bus_message_append(reply, "s", one.c_str());
    r = sd_bus_message_close_container(reply);
    r = sd_bus_message_close_container(reply);
    r = sd_bus_message_close_container(reply);
  }
  (void)r;
  return sd_bus_message_close_container(reply);
}

// Serves all the player methods and only reports them: Pause, for one, leaves the status as it
// was. SetPosition adds its arguments, as in "SetPosition /track/1 5000000".
int method(sd_bus_message* message, void*, sd_bus_error*) {
  std::string line = sd_bus_message_get_member(message);
  if (line == "SetPosition") {
    const char* track = nullptr;
    int64_t position = 0;
    if (sd_bus_message_read(message, "ox", &track, &position) >= 0) {
      line += std::string(" ") + track + " " + std::to_string(position);
    }
  }
  // Printed and flushed before the reply is made, so the line is already out when the caller gets
  // its answer.
  std::cout << line << std::endl;
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable rootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", getIdentity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", getDesktopEntry, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// Position is declared without a change signal; clients learn of a jump from Seeked or by reading
// it. The properties marked EMITS_CHANGE have their getter called for the value put in the signal.
const sd_bus_vtable playerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Play", "", "", method, 0),
    SD_BUS_METHOD("Pause", "", "", method, 0),
    SD_BUS_METHOD("PlayPause", "", "", method, 0),
    SD_BUS_METHOD("Next", "", "", method, 0),
    SD_BUS_METHOD("Previous", "", "", method, 0),
    SD_BUS_METHOD("Stop", "", "", method, 0),
    SD_BUS_METHOD("SetPosition", "ox", "", method, 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Rate", "d", getRate, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("CanSeek", "b", getCanSeek, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Position", "x", getPosition, 0, 0),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_VTABLE_END};

// Splits at the first '=', so a value may contain more of them. Text without one is ignored, and a
// later assignment replaces an earlier one.
void set(const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) return;
  props[assignment.substr(0, equals)] = assignment.substr(equals + 1);
}

// nullptr stands for a property of the root interface, which main() signals separately. Names
// without a case of their own, position among them, are announced as Metadata.
const char* changedProperty(const std::string& name) {
  if (name == "status") return "PlaybackStatus";
  if (name == "rate") return "Rate";
  if (name == "canseek") return "CanSeek";
  if (name == "desktop") return nullptr;
  return "Metadata";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mpris_test_player <suffix> [name=value ...]\n";
    return 64;
  }
  for (int i = 2; i < argc; ++i) set(argv[i]);
  positionSince = Clock::now();
  sd_bus* bus = nullptr;
  const std::string name = std::string("org.mpris.MediaPlayer2.") + argv[1];
  const char* path = "/org/mpris/MediaPlayer2";
  // The objects and the filter are in place before the name is requested, so a client that sees
  // the name appear finds them there. With flags 0 the request fails if another connection owns
  // the name, instead of queueing for it.
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2", rootVtable, nullptr) <
          0 ||
      sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2.Player", playerVtable,
                               nullptr) < 0 ||
      sd_bus_add_filter(bus, nullptr, countCalls, nullptr) < 0 ||
      sd_bus_request_name(bus, name.c_str(), 0) < 0) {
    std::cerr << "mpris_test_player: cannot take " << name << "\n";
    return 69;
  }
  std::cout << "ready" << std::endl;
  std::string input;
  for (;;) {
    // Messages that sd-bus has already read from its socket would not wake poll, so they are all
    // handled before waiting.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{0, POLLIN, 0},
                     {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Either the bus alone woke the loop, and the next round handles it, or standard input has
    // data or was closed. A closed input goes on to the read, which returns 0 and ends the
    // program.
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    char chunk[1024];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    // A read can end inside a line or bring several, so the unfinished rest stays in `input` until
    // its newline arrives.
    input.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      if (line == "quit") return 0;
      if (line == "stats") {
        std::cout << "GetAll=" << getAllCalls << " Get=" << getCalls << std::endl;
        continue;
      }
      if (line == "position") {
        std::cout << positionNow() << std::endl;
        continue;
      }
      if (line.rfind("hang ", 0) == 0) {
        // Lines that came after this one wait too, since the same thread reads them.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 5)));
        continue;
      }
      if (line.rfind("flood ", 0) == 0) {
        for (int i = std::atoi(line.c_str() + 6); i > 0; --i) {
          sd_bus_message* signal = nullptr;
          if (sd_bus_message_new_signal(bus, &signal, path, "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged") < 0) {
            break;
          }
          // Built by hand because sd_bus_emit_properties_changed would send Metadata with its
          // value. Here the dictionary of changed values has 0 entries and the name goes into the
          // list of invalidated ones.
          const char* invalidated[] = {"Metadata", nullptr};
          if (sd_bus_message_append(signal, "sa{sv}", "org.mpris.MediaPlayer2.Player", 0) >= 0 &&
              sd_bus_message_append_strv(signal, const_cast<char**>(invalidated)) >= 0) {
            sd_bus_send(bus, signal, nullptr);
          }
          // A sent message is kept by the bus through its own reference, so this one is released
          // each time round.
          sd_bus_message_unref(signal);
        }
        sd_bus_flush(bus);
        continue;
      }
      if (line.rfind("seeked ", 0) == 0) {
        // Base and clock are set together, before the signal, so a read that follows Seeked agrees
        // with it. This also makes Position a property if it was not one.
        props["position"] = line.substr(7);
        positionSince = Clock::now();
        sd_bus_emit_signal(bus, path, "org.mpris.MediaPlayer2.Player", "Seeked", "x",
                           static_cast<int64_t>(std::atoll(props["position"].c_str())));
        continue;
      }
      if (line.rfind("track ", 0) == 0) {
        std::istringstream words(line.substr(6));
        std::string title;
        long long start = 0;
        // The title is a single word: "track Song 5000000" starts at 5 s, while "track Song"
        // leaves `start` at 0 and sends no Seeked. The other settings, such as artist and length,
        // carry over from the track before.
        words >> title >> start;
        props["title"] = title;
        props["position"] = std::to_string(start);
        positionSince = Clock::now();
        if (start != 0) {
          sd_bus_emit_signal(bus, path, "org.mpris.MediaPlayer2.Player", "Seeked", "x",
                             static_cast<int64_t>(start));
        }
        sd_bus_emit_properties_changed(bus, path, "org.mpris.MediaPlayer2.Player", "Metadata",
                                       nullptr);
        continue;
      }
      const std::string key = line.substr(0, line.find('='));
      // Must come before set(), while the old status and rate still hold. After pausing at
      // 8000000, the base is 8000000, and the time spent paused is not added on resuming.
      if (key == "status" || key == "rate") rebase();
      if (key == "position") positionSince = Clock::now();
      set(line);
      // Comes after rebase(), which would otherwise store the position reached. The check keeps a
      // player without a Position from gaining one by stopping.
      if (line == "status=Stopped" && has("position")) props["position"] = "0";
      if (const char* property = changedProperty(key)) {
        sd_bus_emit_properties_changed(bus, path, "org.mpris.MediaPlayer2.Player", property,
                                       nullptr);
      } else {
        sd_bus_emit_properties_changed(bus, path, "org.mpris.MediaPlayer2", "DesktopEntry",
                                       nullptr);
      }
    }
  }
  // Sends what is still queued before the connection closes.
  sd_bus_flush_close_unref(bus);
  return 0;
}
