/*
 * Follows the MPRIS players on the user bus and answers queries and commands about the chosen one.
 * The thread in run() works on the connection, the player table and the artwork cache without a
 * lock; other threads reach them by queuing a job and waking it through an eventfd. mutex_ guards
 * what crosses threads: jobs, stop flag, registered queue, and the published client and playing
 * flag. Signal handlers update the table, updateChoice() picks and publishes, and post() collects
 * notifications that flushNotifications() sends once per round.
 */
#include "Framework.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "ArtworkFile.h"
#include "Info.h"

namespace orvale::mpris {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Lets a Message own one reference, so that early returns drop it too.
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus may allocate strings into an error when a call fails. The destructor frees them on each
// path, and copying is barred because two copies would free the same strings.
class Error {
 public:
  Error() = default;
  ~Error() { sd_bus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  sd_bus_error* get() { return &error_; }

 private:
  sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without a C compound literal
};

int readVariant(sd_bus_message* message, Variant& out);

// Reads an a{sv} at the current position into out.dictionary.
int readDictionary(sd_bus_message* message, Variant& out) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  out.isDictionary = true;
  // Entering gives a value above 0 for each entry, 0 at the end of the array and a negative one on
  // failure; the check after the loop tells the last two apart.
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key)) < 0) return r;
    Variant value;
    if ((r = readVariant(message, value)) < 0) return r;
    // The key points into the message; the entry copies it into its own string and so outlives the
    // message.
    out.dictionary.push_back({key, std::move(value)});
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

// T must have the width of the D-Bus type, since sd-bus writes a value of that size through the
// pointer.
template <typename T>
int readInteger(sd_bus_message* message, char type, Variant& out) {
  T value{};
  const int r = sd_bus_message_read_basic(message, type, &value);
  if (r < 0) return r;
  // A negative signed value fails the first test, as -1 becomes 2^64 - 1, and passes by the
  // second. An unsigned value above INT64_MAX leaves `out` empty while r still tells success, so
  // that the rest of the message can be read.
  if (static_cast<std::uint64_t>(value) <= std::numeric_limits<std::int64_t>::max() ||
      std::numeric_limits<T>::is_signed) {
    out.integer = static_cast<std::int64_t>(value);
  }
  return r;
}

// Reads the variant at the current position; a type the framework does not
// read is skipped and leaves `out` empty.
int readVariant(sd_bus_message* message, Variant& out) {
  const char* contents = nullptr;
  // The signature inside the variant is needed before entering it, and it also picks the branch
  // below.
  int r = sd_bus_message_peek_type(message, nullptr, &contents);
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  const std::string_view type = contents;
  if (type == "s" || type == "o") {
    const char* text = nullptr;
    r = sd_bus_message_read_basic(message, type[0], &text);
    if (r >= 0) out.string = text;
    // Kept so that plainString() can refuse an object path as text, while the track id takes
    // either form.
    out.objectPath = type == "o";
  } else if (type == "as") {
    char** list = nullptr;
    r = sd_bus_message_read_strv(message, &list);
    // The list and each string in it belong to the caller and come from malloc. An array without
    // items still sets `strings`, to an empty list.
    if (r >= 0) {
      out.strings.emplace();
      for (char** item = list; item != nullptr && *item != nullptr; ++item) {
        out.strings->emplace_back(*item);
        std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
      }
      std::free(list);  // NOLINT(cppcoreguidelines-no-malloc)
    }
  } else if (type == "x") {
    r = readInteger<std::int64_t>(message, 'x', out);
  } else if (type == "t") {
    r = readInteger<std::uint64_t>(message, 't', out);
  } else if (type == "i") {
    r = readInteger<std::int32_t>(message, 'i', out);
  } else if (type == "u") {
    r = readInteger<std::uint32_t>(message, 'u', out);
  } else if (type == "d") {
    double value = 0;
    r = sd_bus_message_read_basic(message, 'd', &value);
    if (r >= 0) out.real = value;
  } else if (type == "b") {
    // sd-bus writes a D-Bus boolean as an int; a bool here would be too small for it.
    int value = 0;
    r = sd_bus_message_read_basic(message, 'b', &value);
    if (r >= 0) out.boolean = value != 0;
  } else if (type == "a{sv}") {
    r = readDictionary(message, out);
  } else {
    // sd-bus refuses to leave a container with unread contents, so the value has to be skipped
    // before the exit below.
    r = sd_bus_message_skip(message, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

double wallClockSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// Hands `deliver` to `queue`; it runs once, on the queue, and is then freed.
void submit(const OrvaleMRDispatchQueue* queue, std::function<void()> deliver) {
  // The C interface carries one function pointer and one context pointer, so the closure goes to
  // the heap and the captureless lambda takes it back from the context.
  auto* work = new std::function<void()>(std::move(deliver));
  queue->submit(
      queue,
      [](void* context) {
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(context));
        (*job)();
      },
      work);
}

}  // namespace

// The eventfd is made before the thread starts, since run() polls it from its first round.
// Non-blocking mode keeps a read of an empty counter from stalling the loop.
Framework::Framework() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up, so the woken thread sees it. run() still performs the jobs
// queued by then and returns once the list is empty. After the join no other thread works on the
// bus or the table, which lets disconnect() run here.
Framework::~Framework() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  disconnect();
  pending_ = 0;  // nothing is posted once stopped
  if (wake_ >= 0) ::close(wake_);
}

// Jobs run in the order queued, on the thread of run(). The job is in the list before the eventfd
// is written, so the woken thread finds it; several writes add up in the counter and one wake-up
// serves them all.
void Framework::enqueue(Job job) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

// Only marks a bit, 1 for the application, 2 for the info and 4 for playing, so repeats within a
// round fold into one: two info changes and a playing change leave 6. Names are compared by text,
// and an unknown one marks nothing.
void Framework::post(const char* name) {
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE)) pending_ |= 1U;
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE)) pending_ |= 2U;
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE)) pending_ |= 4U;
}

void Framework::flushNotifications() {
  // Emptied before the test below, so changes from before the first info answer are dropped, not
  // sent later.
  const unsigned pending = std::exchange(pending_, 0U);
  // Before the first info answer nothing the bridge holds can be stale, and
  // a query already queued sees the new state.
  if (pending == 0 || !answered_) return;
  const OrvaleMRDispatchQueue* queue = nullptr;
  {
    MutexLock lock(mutex_);
    queue = registered_;
  }
  // The lock is already released here, so a notification handler that calls back into this object
  // finds mutex_ free.
  if (queue == nullptr || queue->defaultCenter == nullptr) return;
  const OrvaleMRNotificationCenter* center = queue->defaultCenter;
  if ((pending & 1U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE);
  if ((pending & 2U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  if ((pending & 4U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE);
}

// A later call replaces the earlier queue. Just the pointer is kept, so the queue has to outlive
// its use here.
void Framework::registerQueue(const OrvaleMRDispatchQueue* queue) {
  MutexLock lock(mutex_);
  registered_ = queue;
}

void Framework::getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback,
                        void* context) {
  enqueue([this, queue, callback, context] {
    // An answer without a player counts too: from now on the bridge holds something that can go
    // stale.
    answered_ = true;
    const PlayerState* player = chosen();
    if (player == nullptr) {
      submit(queue, [callback, context] { callback(context, nullptr); });
      return;
    }
    const std::optional<std::int64_t> position = readPosition(*player);
    // Taken straight after the player's reply, so that position and timestamp belong together. The
    // artwork comes afterwards, because reading a file would widen the gap between them.
    const double readAt = wallClockSeconds();
    // std::function needs captures that can be copied, which Info cannot, hence the shared_ptr. It
    // keeps the entries alive until the callback has returned.
    std::shared_ptr<Info> info = buildInfo(*player, position, readAt, artwork(*player));
    submit(queue, [callback, context, info] { callback(context, info->abi()); });
  });
}

// The two quick queries answer from what the D-Bus thread published last,
// still only through the queue: the callback runs later, on the queue.
void Framework::getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                             void* context) {
  bool playing = false;
  {
    MutexLock lock(mutex_);
    playing = playing_;
  }
  submit(queue, [callback, context, playing] { callback(context, playing ? 1 : 0); });
}

void Framework::getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                          void* context) {
  std::shared_ptr<const Client> client;
  {
    MutexLock lock(mutex_);
    // The copy shares ownership, so the raw pointer stays valid during the callback even if
    // updateChoice() publishes another client meanwhile. Without a chosen player the callback gets
    // null.
    client = client_;
  }
  submit(queue, [callback, context, client] {
    callback(context, reinterpret_cast<OrvaleMRNowPlayingClientRef>(
                          const_cast<Client*>(client.get())));  // NOLINT: opaque to the bridge
  });
}

// True means that the command is known and queued, not that a player carried it out. The player is
// looked up when the job runs, and with none chosen nothing is sent. Other numbers, 3 among them,
// are refused without a job.
bool Framework::sendCommand(std::int32_t command) {
  const char* member = nullptr;
  switch (command) {
    case 0:
      member = "Play";
      break;
    case 1:
      member = "Pause";
      break;
    case 2:
      member = "PlayPause";
      break;
    case 4:
      member = "Next";
      break;
    case 5:
      member = "Previous";
      break;
    default:
      return false;
  }
  enqueue([this, member] {
    if (const PlayerState* player = chosen()) callPlayer(*player, member);
  });
  return true;
}

void Framework::setElapsedTime(double seconds) {
  const std::optional<std::int64_t> microseconds = toMicroseconds(seconds);
  if (!microseconds) return;
  enqueue([this, us = *microseconds] {
    const PlayerState* player = chosen();
    // Tested inside the job because the player table belongs to the thread of run(). setPosition()
    // dereferences the track id, so a player without one has to be left out here.
    if (player == nullptr || !player->canSeek || !player->metadata.trackId) return;
    setPosition(*player, us);
  });
}

void Framework::run() {
  for (;;) {
    if (bus_ == nullptr && std::chrono::steady_clock::now() >= nextConnect_) connect();
    // A lost connection takes all players with it. The next attempt comes no earlier than
    // kReconnectInterval after the last one began.
    if (bus_ != nullptr && !processMessages()) disconnect();
    flushNotifications();

    std::deque<Job> jobs;
    {
      MutexLock lock(mutex_);
      if (stopping_ && jobs_.empty()) return;
      // Swapped out so that the jobs run without the lock: they may wait for a player's reply, and
      // enqueue() must not wait with them.
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) job();
    if (!jobs.empty()) continue;  // replies may have queued signals; look again before waiting

    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus_ != nullptr) {
      fds[1].fd = sd_bus_get_fd(bus_);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      std::uint64_t until = 0;
      // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with the largest uint64 for
      // no deadline; poll wants milliseconds from now.
      if (sd_bus_get_timeout(bus_, &until) >= 0 &&
          until != std::numeric_limits<std::uint64_t>::max()) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000;
        // Rounded up, so that poll does not return just before the deadline and loop idly: 1500 µs
        // left give (1500 + 999) / 1000 = 2 ms. The cap of one minute keeps the value within int.
        timeout =
            until <= nowUs
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextConnect_ - std::chrono::steady_clock::now());
      // An attempt already due gives a negative rest, which poll would take as waiting without
      // end, hence the 0.
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    // One read resets the counter, however many writes it holds. Bus traffic needs no handling
    // here, as the next round begins with processMessages().
    if (::poll(fds, bus_ != nullptr ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_, &count, sizeof count);
    }
  }
}

void Framework::connect() {
  // Set before anything can fail, so that a failed attempt also delays the next one.
  nextConnect_ = std::chrono::steady_clock::now() + kReconnectInterval;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  bus_ = bus;
  (void)sd_bus_set_method_call_timeout(
      bus_, static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count()));
  // Subscribed before the names are listed, so a player that appears in between is reported by a
  // signal instead of being missed. One seen both ways is held once, since addPlayer() replaces a
  // row of the same name.
  const bool matched =
      sd_bus_add_match(
          bus_, nullptr,
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'",
          &Framework::onNameOwnerChanged, this) >= 0 &&
      sd_bus_add_match(bus_, nullptr,
                       "type='signal',interface='org.freedesktop.DBus.Properties',"
                       "member='PropertiesChanged',path='/org/mpris/MediaPlayer2'",
                       &Framework::onPropertiesChanged, this) >= 0 &&
      sd_bus_add_match(bus_, nullptr,
                       "type='signal',interface='org.mpris.MediaPlayer2.Player',"
                       "member='Seeked',path='/org/mpris/MediaPlayer2'",
                       &Framework::onSeeked, this) >= 0;
  if (!matched) {
    disconnect();
    return;
  }
  Error error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", error.get(), &reply, "") < 0) {
    disconnect();
    return;
  }
  const Message names(reply);
  char** list = nullptr;
  if (sd_bus_message_read_strv(names.get(), &list) < 0) return;
  std::vector<std::string> players;
  for (char** item = list; item != nullptr && *item != nullptr; ++item) {
    const std::string_view name = *item;
    if (name.starts_with(kBusNamePrefix) && !isProxyName(name)) players.emplace_back(name);
    std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  std::free(list);  // NOLINT(cppcoreguidelines-no-malloc)
  // Sorting makes the first choice repeatable. addPlayer() gives each player a later tick, so when
  // "a" and "b" both play, "b" wins.
  std::sort(players.begin(), players.end());
  for (const std::string& name : players) {
    Error ownerError;
    sd_bus_message* ownerReply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", ownerError.get(), &ownerReply,
                           "s", name.c_str()) < 0) {
      continue;  // gone meanwhile
    }
    const Message ownerMessage(ownerReply);
    const char* owner = nullptr;
    if (sd_bus_message_read_basic(ownerMessage.get(), 's', &owner) < 0) continue;
    addPlayer(name, owner);
  }
  // Done once, after the table is filled, so that players added along the way are not announced as
  // choices.
  updateChoice();
}

// Also cleans up after a failed connect(). The unref gives back null, which marks the bus as gone.
// With the table emptied first, updateChoice() finds no row: it publishes no client and not
// playing, and posts an application change if a player had been chosen.
void Framework::disconnect() {
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  players_.clear();
  updateChoice();
}

// sd_bus_process() handles one step per call and runs the match handlers within it; 0 means that
// nothing is left for now. False tells run() to drop the connection.
bool Framework::processMessages() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) return sd_bus_is_open(bus_) > 0;
  }
}

// Waits for the player's replies, so it can take up to kCallTimeout per call. A property that is
// missing or cannot be read keeps its held value. Effects are not reported; the caller decides
// what to announce.
void Framework::fetchProperties(PlayerState& player) {
  Error error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus_, player.busName.c_str(), kObjectPath, kPropertiesInterface, "GetAll",
                         error.get(), &reply, "s", kPlayerInterface) >= 0) {
    const Message all(reply);
    Variant properties;
    if (readDictionary(all.get(), properties) >= 0) {
      for (const auto& [name, value] : properties.dictionary) applyProperty(player, name, value);
    }
  } else {
    // One failing property fails GetAll; read the ones used one by one.
    for (const char* name : {"PlaybackStatus", "Metadata", "Rate", "CanSeek"}) {
      if (auto value = readProperty(player, kPlayerInterface, name)) {
        applyProperty(player, name, *value);
      }
    }
  }
  // GetAll covers a single interface, and DesktopEntry belongs to the root one, so it takes a call
  // of its own.
  if (auto entry = readProperty(player, kRootInterface, "DesktopEntry")) {
    applyProperty(player, "DesktopEntry", *entry);
  }
}

// None stands for no connection, a failed call or an unreadable reply. A value of a type that is
// not read comes back as an empty Variant instead, which applyProperty() takes as mistyped.
std::optional<Variant> Framework::readProperty(const PlayerState& player, const char* interface,
                                               const char* name) {
  if (bus_ == nullptr) return std::nullopt;
  Error error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus_, player.busName.c_str(), kObjectPath, kPropertiesInterface, "Get",
                         error.get(), &reply, "ss", interface, name) < 0) {
    return std::nullopt;
  }
  const Message message(reply);
  Variant value;
  if (readVariant(message.get(), value) < 0) return std::nullopt;
  return value;
}

void Framework::addPlayer(const std::string& busName, const std::string& owner) {
  // Serves a change of owner as well: the old row goes first, so a bus name is held at most once.
  // The arguments must therefore not refer to strings inside players_.
  removePlayer(busName);
  PlayerState player;
  player.busName = busName;
  player.owner = owner;
  fetchProperties(player);
  // Appearing counts as activity, and for a player that already plays the same tick counts as its
  // start.
  player.lastActivity = ++clock_;
  if (player.status == PlaybackStatus::playing) player.startedPlaying = clock_;
  players_.push_back(std::move(player));
}

void Framework::removePlayer(const std::string& busName) {
  std::erase_if(players_, [&](const PlayerState& p) { return p.busName == busName; });
}

// Looked up by name on each call, because adding and removing rows moves them. The pointer holds
// only until players_ next changes.
PlayerState* Framework::chosen() {
  if (!chosen_) return nullptr;
  for (PlayerState& player : players_) {
    if (player.busName == *chosen_) return &player;
  }
  return nullptr;
}

// Has to run after each change to the table, since the queries answer from what it publishes.
// Ranks are built in table order, so the index from choosePlayer() fits players_ directly.
void Framework::updateChoice() {
  std::vector<PlayerRank> ranks;
  ranks.reserve(players_.size());
  for (const PlayerState& player : players_) {
    ranks.push_back(
        {player.status == PlaybackStatus::playing, player.startedPlaying, player.lastActivity});
  }
  const std::optional<std::size_t> index = choosePlayer(ranks);
  std::optional<std::string> next;
  if (index) next = players_[*index].busName;
  // Compared before chosen_ is overwritten; the call to chosen() below then already finds the new
  // player.
  const bool changed = next != chosen_;
  chosen_ = std::move(next);

  std::shared_ptr<const Client> client;
  const PlayerState* player = chosen();
  if (player != nullptr) {
    client = std::make_shared<const Client>(
        Client{bundleIdentifier(player->busName).value_or(""), player->desktopEntry});
  }
  {
    MutexLock lock(mutex_);
    playing_ = player != nullptr && player->status == PlaybackStatus::playing;
    // An equal client is not swapped in, so the published object stays the same while nothing
    // about it changes.
    if (!client_ || !client || client_->bundleID != client->bundleID ||
        client_->parentBundleID != client->parentBundleID) {
      client_ = std::move(client);
    }
  }
  if (changed) post(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE);
}

// MPRIS players do not signal Position as it advances, so it is asked for afresh.
std::optional<std::int64_t> Framework::readPosition(const PlayerState& player) {
  const std::optional<Variant> value = readProperty(player, kPlayerInterface, "Position");
  if (!value) return std::nullopt;
  return value->integer;
}

std::shared_ptr<const std::string> Framework::artwork(const PlayerState& player) {
  if (!player.metadata.artUrl) return nullptr;
  const std::string& url = *player.metadata.artUrl;
  ArtLocation location = parseArtUrl(url);
  if (location.kind == ArtLocation::Kind::none) return nullptr;
  if (location.kind == ArtLocation::Kind::data) {
    // The same data URL means the same bytes, so the earlier buffer is shared again. artFile_ is
    // set for files only, and `artUrl_`, `artFile_` and `artBytes_` together form a cache of one
    // artwork.
    if (url != artUrl_ || artFile_) {
      artUrl_ = url;
      artFile_.reset();
      artBytes_ = std::make_shared<const std::string>(std::move(location.value));
    }
    return artBytes_;
  }
  // A file is read again only when it is another file or has changed.
  const std::optional<FileIdentity> known = url == artUrl_ ? artFile_ : std::nullopt;
  ArtworkRead read = readArtworkFileIfChanged(location.value, kArtworkCap, known);
  // Forgetting the whole entry makes the next call pass no known identity, so an old picture is
  // not handed out for this URL.
  if (read.result == ArtworkRead::Result::none) {
    artUrl_.clear();
    artFile_.reset();
    artBytes_.reset();
    return nullptr;
  }
  // With any other result the file is as known, and artBytes_ still holds its contents.
  if (read.result == ArtworkRead::Result::bytes) {
    artUrl_ = url;
    artFile_ = read.identity;
    artBytes_ = std::make_shared<const std::string>(std::move(read.bytes));
  }
  return artBytes_;
}

// Asks for no reply, so the thread does not wait for the player; a failure goes unreported.
void Framework::callPlayer(const PlayerState& player, const char* member) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_, &raw, player.busName.c_str(), kObjectPath,
                                     kPlayerInterface, member) < 0) {
    return;
  }
  const Message call(raw);
  (void)sd_bus_message_set_expect_reply(call.get(), 0);
  (void)sd_bus_send(bus_, call.get(), nullptr);
}

void Framework::setPosition(const PlayerState& player, std::int64_t microseconds) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_, &raw, player.busName.c_str(), kObjectPath,
                                     kPlayerInterface, "SetPosition") < 0) {
    return;
  }
  const Message call(raw);
  // The "o" makes sd-bus refuse a track id that is not a valid object path, which can occur
  // because parseMetadata() also takes plain strings. Nothing is sent then.
  if (sd_bus_message_append(call.get(), "ox", player.metadata.trackId->c_str(), microseconds) < 0) {
    return;
  }
  (void)sd_bus_message_set_expect_reply(call.get(), 0);
  (void)sd_bus_send(bus_, call.get(), nullptr);
}

int Framework::onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
  auto& framework = *static_cast<Framework*>(self);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  const std::string_view busName = name;
  // The match also lets through the bare name without a suffix, and the proxies, so both are
  // sorted out here.
  if (!busName.starts_with(kBusNamePrefix) || isProxyName(busName)) return 0;
  // An empty new owner means that the name was given up. A first owner and a change of owner both
  // go to addPlayer(), which reads the state anew.
  if (*newOwner == '\0') {
    framework.removePlayer(name);
  } else {
    framework.addPlayer(name, newOwner);
  }
  framework.updateChoice();
  return 0;
}

int Framework::onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
  auto& framework = *static_cast<Framework*>(self);
  const char* sender = sd_bus_message_get_sender(message);
  const char* interface = nullptr;
  if (sender == nullptr || sd_bus_message_read_basic(message, 's', &interface) < 0) return 0;
  const std::string_view changedInterface = interface;
  if (changedInterface != kPlayerInterface && changedInterface != kRootInterface) return 0;
  Variant changed;
  if (readDictionary(message, changed) < 0) return 0;
  char** invalidated = nullptr;
  // Invalidated properties come by name without a value, so a single one leads to reading
  // everything again.
  bool refetch = false;
  if (sd_bus_message_read_strv(message, &invalidated) >= 0) {
    for (char** item = invalidated; item != nullptr && *item != nullptr; ++item) {
      refetch = true;
      std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    std::free(invalidated);  // NOLINT(cppcoreguidelines-no-malloc)
  }

  const std::optional<std::string> before = framework.chosen_;
  PropertyEffect effect;
  for (PlayerState& player : framework.players_) {
    // Signals carry the sender's unique name, hence the comparison with the owner. The loop goes
    // on after a hit, as one connection may own several player names.
    if (player.owner != sender) continue;
    // Noted before the new values land: only a switch into Playing counts as a start, and a
    // repeated Playing keeps the old tick.
    const bool wasPlaying = player.status == PlaybackStatus::playing;
    PropertyEffect playerEffect;
    for (const auto& [name, value] : changed.dictionary) {
      const PropertyEffect one = applyProperty(player, name, value);
      playerEffect.info |= one.info;
      playerEffect.playing |= one.playing;
    }
    if (refetch) {
      framework.fetchProperties(player);
      // fetchProperties() does not say what changed, so both are assumed.
      playerEffect = {true, true};
    }
    // CanSeek or DesktopEntry alone give no tick and so cannot move the choice; updateChoice()
    // below still publishes a new desktop entry.
    if (!playerEffect.info && !playerEffect.playing) continue;
    player.lastActivity = ++framework.clock_;
    if (!wasPlaying && player.status == PlaybackStatus::playing) {
      player.startedPlaying = framework.clock_;
    }
    // Only changes of the player chosen before are announced. If another one starts and takes
    // over, the application change is posted alone.
    if (before && *before == player.busName) {
      effect.info |= playerEffect.info;
      effect.playing |= playerEffect.playing;
    }
  }
  framework.updateChoice();
  if (framework.chosen_ != before) return 0;  // the application notification covers it
  if (effect.info) framework.post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  if (effect.playing) framework.post(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE);
  return 0;
}

int Framework::onSeeked(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
  auto& framework = *static_cast<Framework*>(self);
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr) return 0;
  bool chosenSeeked = false;
  for (PlayerState& player : framework.players_) {
    if (player.owner != sender) continue;
    // A seek counts as activity, so while no player plays it can make this one the choice.
    player.lastActivity = ++framework.clock_;
    chosenSeeked |= framework.chosen_ && *framework.chosen_ == player.busName;
  }
  const std::optional<std::string> before = framework.chosen_;
  framework.updateChoice();
  // The position in the signal is not read: the info change makes the bridge ask, and getInfo()
  // then reads it from the player. If the choice moved, updateChoice() has already posted.
  if (chosenSeeked && framework.chosen_ == before) {
    framework.post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  }
  return 0;
}

}  // namespace orvale::mpris
