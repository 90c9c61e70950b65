// What the MPRIS tests and the side-by-side benchmark run the bridge
// against: a private session bus, child processes on it (mpv, the tests'
// player, playerctl), a client that reads a player's properties, and the
// sound files they play.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvale::mpris::testing {

using std::chrono::milliseconds;

// The mpv-mpris plugin as Debian installs it.
inline constexpr const char* kMprisPlugin = "/usr/lib/mpv-mpris/mpris.so";

// Whether `program` is found on PATH (or is an executable path).
bool haveProgram(const std::string& program);

// A child process with pipes on its standard input and output; killed
// (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  // `environment` is added to this process's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void closeInput();
  // The next line of standard output, or none on timeout or end of output.
  std::optional<std::string> readLine(milliseconds timeout = milliseconds(5000));
  void stop();  // SIGTERM and wait
  // Waits for the end: the exit status, or -1 on timeout. Resource use in
  // `usage`.
  int wait(milliseconds timeout, struct rusage* usage = nullptr);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool exited_ = false;
};

// dbus-daemon --session on a socket in a fresh private directory.
class PrivateBus {
 public:
  PrivateBus();  // throws when the daemon does not start
  // A bus at a given unix socket path, for a bus that appears later.
  explicit PrivateBus(const std::string& socketPath);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  void start(const std::string& listen);
  std::string directory_;
  std::string address_;
  std::optional<Child> daemon_;
};

// A D-Bus client of the private bus that reads and calls a player.
class PlayerProbe {
 public:
  explicit PlayerProbe(const std::string& address);
  ~PlayerProbe();
  PlayerProbe(const PlayerProbe&) = delete;
  PlayerProbe& operator=(const PlayerProbe&) = delete;

  std::optional<std::string> status(const std::string& busName);
  std::optional<std::int64_t> positionUs(const std::string& busName);
  std::optional<std::string> title(const std::string& busName);
  bool call(const std::string& busName, const char* member);
  bool seek(const std::string& busName, std::int64_t offsetUs);
  // Waits until `busName` is owned (true) or the timeout passes; with `owned`
  // false, until it is not.
  bool waitForName(const std::string& busName, milliseconds timeout, bool owned = true);
  std::vector<std::string> names();

 private:
  void* bus_ = nullptr;  // sd_bus
};

// A PCM WAV file of `seconds` of a quiet tone with a LIST/INFO chunk
// holding the title (INAM), artist (IART) and album (IPRD).
void writeTrack(const std::string& path, const std::string& title, const std::string& artist,
                const std::string& album, int seconds);

// mpv with the MPRIS plugin, no audio or video output and no configuration,
// playing `files` on the bus at `busEnvironment`.
std::vector<std::string> mpvCommand(const std::vector<std::string>& files,
                                    const std::vector<std::string>& extra = {});

}  // namespace orvale::mpris::testing
