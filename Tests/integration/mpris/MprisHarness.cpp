/*
 * Runs child processes over pipes and talks to players over D-Bus. PrivateBus is built on Child:
 * it spawns dbus-daemon, reads the address from the daemon's standard output, and that address is
 * what a PlayerProbe connects to. Waiting is done by polling against a steady-clock deadline, so a
 * process that hangs costs a test its timeout and no more. Failures while setting up throw, while
 * the probe's queries report theirs as an empty optional, false or an empty list.
 */
#include "MprisHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace orvale::mpris::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno for its message, so it has to follow the failed call directly.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sd_bus* busOf(void* bus) { return static_cast<sd_bus*>(bus); }

}  // namespace

// A name with a slash is tested as a path and PATH is not searched, the same split that
// posix_spawnp makes when Child starts the program.
bool haveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    // The last directory has no colon after it; npos + 1 would wrap to 0 and the loop would repeat
    // that entry for ever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// SIGPIPE is ignored for the whole process, so that writing to a child that has gone fails with
// EPIPE instead of ending the test run.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of this child and of others started later. The
  // copies that dup2 makes as 0 and 1 do not carry the flag, so they survive the exec.
  check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& added : environment) {
      // Compares the names before the equals sign: an added "A=2" drops an inherited "A=1", so the
      // child does not see two values for A.
      replaced |= entry.substr(0, entry.find('=')) == added.substr(0, added.find('='));
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // These pointers lead into the strings of `env`, which must not change between here and the
  // spawn. The null at the end marks the end of the array.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const int spawned =
      ::posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  // The parent gives up the child's ends next. If it kept the write end of `out`, readLine would
  // never see end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) {
    // posix_spawnp returns its error number instead of setting errno, and check reads errno.
    errno = spawned;
    check(false, "posix_spawnp");
  }
}

Child::~Child() {
  stop();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

// Loops because a pipe may take fewer bytes than offered. After closeInput it does nothing, and on
// an error such as EPIPE the rest is dropped without a report.
void Child::write(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty() && input_ >= 0) {
    const ssize_t n = ::write(input_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The -1 stops write and the destructor from using a descriptor number that may since belong to
  // another file.
  input_ = -1;
}

// Bytes past the newline stay in buffer_ for the next call: after reading "a\nbc" it returns "a"
// and keeps "bc". Buffered lines are handed out before the deadline is looked at, so they arrive
// even with a timeout of zero.
std::optional<std::string> Child::readLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Polls with WNOHANG every 5 ms, since wait4 has no timeout of its own; it is used for the
// resource figures it fills in when it reaps the child.
int Child::wait(milliseconds timeout, struct rusage* usage) {
  const auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t done = ::wait4(pid_, &status, WNOHANG, usage);
    if (done == pid_) {
      exited_ = true;
      // A death by signal is reported as shells do: SIGTERM, number 15, gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return 0;
}

void Child::stop() {
  // The test of pid_ matters: kill with -1 would signal every process this user may signal. After
  // the child is reaped its number may belong to another process, hence exited_.
  if (exited_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait(milliseconds(3000)) < 0) {
    ::kill(pid_, SIGKILL);
    (void)wait(milliseconds(3000));
  }
}

PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/orvale-bus-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  directory_ = pattern;
  start("unix:dir=" + directory_);
}

// directory_ stays empty here, so the destructor leaves the caller's directory alone.
PrivateBus::PrivateBus(const std::string& socketPath) { start("unix:path=" + socketPath); }

// With --nofork the daemon stays the process that Child knows and can stop. It prints its address
// on descriptor 1, the pipe readLine reads, so the line both names the bus and shows that it is
// listening.
void PrivateBus::start(const std::string& listen) {
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                           "--print-address=1", "--address=" + listen});
  const auto line = daemon_->readLine(milliseconds(10000));
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
}

PrivateBus::~PrivateBus() {
  // The daemon is stopped before the directory that holds its socket is removed.
  daemon_.reset();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

PlayerProbe::PlayerProbe(const std::string& address) {
  sd_bus* bus = nullptr;
  check(sd_bus_new(&bus) >= 0, "sd_bus_new");
  sd_bus_set_address(bus, address.c_str());
  // Makes sd_bus_start send the Hello call that a message bus expects before any other.
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error("cannot connect to " + address);
  }
  bus_ = bus;
}

PlayerProbe::~PlayerProbe() { sd_bus_flush_close_unref(busOf(bus_)); }

std::optional<std::string> PlayerProbe::status(const std::string& busName) {
  char* value = nullptr;
  sd_bus_error error{};
  const int r =
      sd_bus_get_property_string(busOf(bus_), busName.c_str(), "/org/mpris/MediaPlayer2",
                                 "org.mpris.MediaPlayer2.Player", "PlaybackStatus", &error, &value);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  // sd-bus allocates the string and leaves it to the caller, so it is copied and then freed.
  std::string result = value;
  std::free(value);  // NOLINT(cppcoreguidelines-no-malloc)
  return result;
}

std::optional<std::int64_t> PlayerProbe::positionUs(const std::string& busName) {
  std::int64_t value = 0;
  sd_bus_error error{};
  const int r =
      sd_bus_get_property_trivial(busOf(bus_), busName.c_str(), "/org/mpris/MediaPlayer2",
                                  "org.mpris.MediaPlayer2.Player", "Position", &error, 'x', &value);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  return value;
}

// Walks the a{sv} dictionary entry by entry. None is returned when the call fails, when there is
// no title, or when the title is not a string.
std::optional<std::string> PlayerProbe::title(const std::string& busName) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  int r = sd_bus_get_property(busOf(bus_), busName.c_str(), "/org/mpris/MediaPlayer2",
                              "org.mpris.MediaPlayer2.Player", "Metadata", &error, &reply, "a{sv}");
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  std::optional<std::string> title;
  r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (r >= 0 && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(reply, "s", &key);
    if (std::string_view(key) == "xesam:title") {
      const char* text = nullptr;
      if (sd_bus_message_read(reply, "v", "s", &text) >= 0) title = text;
    } else {
      // The value has to be consumed even when unwanted, as a container can be left only at its
      // end.
      sd_bus_message_skip(reply, "v");
    }
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  return title;
}

bool PlayerProbe::call(const std::string& busName, const char* member) {
  sd_bus_error error{};
  const int r = sd_bus_call_method(busOf(bus_), busName.c_str(), "/org/mpris/MediaPlayer2",
                                   "org.mpris.MediaPlayer2.Player", member, &error, nullptr, "");
  sd_bus_error_free(&error);
  return r >= 0;
}

bool PlayerProbe::seek(const std::string& busName, std::int64_t offsetUs) {
  sd_bus_error error{};
  const int r =
      sd_bus_call_method(busOf(bus_), busName.c_str(), "/org/mpris/MediaPlayer2",
                         "org.mpris.MediaPlayer2.Player", "Seek", &error, nullptr, "x", offsetUs);
  sd_bus_error_free(&error);
  return r >= 0;
}

// Both the array and each string in it belong to the caller, so each name is freed once it is
// copied.
std::vector<std::string> PlayerProbe::names() {
  std::vector<std::string> out;
  char** list = nullptr;
  if (sd_bus_list_names(busOf(bus_), &list, nullptr) < 0) return out;
  for (char** item = list; item != nullptr && *item != nullptr; ++item) {
    out.emplace_back(*item);
    std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  std::free(list);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

bool PlayerProbe::waitForName(const std::string& busName, milliseconds timeout, bool owned) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::vector<std::string> list = names();
    // Comparing with `owned` lets one loop wait for a name to appear or to vanish.
    if ((std::find(list.begin(), list.end(), busName) != list.end()) == owned) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Builds the file from the inside out, because each RIFF chunk states its size ahead of its
// contents.
void writeTrack(const std::string& path, const std::string& title, const std::string& artist,
                const std::string& album, int seconds) {
  constexpr std::uint32_t kRate = 8000;
  auto le16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto le32 = [&](std::string& out, std::uint32_t v) {
    le16(out, static_cast<std::uint16_t>(v & 0xffff));
    le16(out, static_cast<std::uint16_t>(v >> 16));
  };
  std::string info = "INFO";
  for (const auto& [id, text] : {std::pair<const char*, const std::string&>{"INAM", title},
                                 {"IART", artist},
                                 {"IPRD", album}}) {
    // Chunks start at even offsets, so an odd value gets a padding byte that its size leaves out:
    // "Song" and its NUL are 5 bytes, written as 6 with size 5.
    std::string value = text + '\0';
    if (value.size() % 2 != 0) value.push_back('\0');
    info += id;
    le32(info, static_cast<std::uint32_t>(text.size() + 1));
    info += value;
  }
  std::string data;
  const std::uint32_t samples = kRate * static_cast<std::uint32_t>(seconds);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // An amplitude of 800 out of 32767 keeps the 440 Hz tone quiet. One second is 8000 samples, or
    // 16000 bytes.
    le16(data, static_cast<std::uint16_t>(
                   static_cast<std::int16_t>(800 * std::sin(2 * M_PI * 440 * i / kRate))));
  }
  std::string body = "WAVE";
  body += "fmt ";
  le32(body, 16);
  le16(body, 1);      // PCM
  le16(body, 1);      // mono
  le32(body, kRate);  // sample rate
  // Bytes per second: 8000 samples of 2 bytes are 16000. The 2 and 16 that follow are bytes per
  // frame and bits per sample.
  le32(body, kRate * 2);
  le16(body, 2);
  le16(body, 16);
  body += "LIST";
  le32(body, static_cast<std::uint32_t>(info.size()));
  body += info;
  body += "data";
  le32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string file = "RIFF";
  // The RIFF size leaves out its own 8-byte header but counts "WAVE".
  le32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
  std::ofstream(path, std::ios::binary) << file;
}

std::vector<std::string> mpvCommand(const std::vector<std::string>& files,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      "mpv",       "--no-config",    "--ao=null",     "--vo=null",
      "--idle=no", "--really-quiet", "--no-terminal", std::string("--script=") + kMprisPlugin};
  // The extra options come after the fixed ones, so a caller can override them, and before the
  // files.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

}  // namespace orvale::mpris::testing
