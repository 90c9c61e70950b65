#include "Framework.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "ArtworkFile.h"
#include "Info.h"
#include "Posix/MonotonicClock.h"

namespace orvale::mpris {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using dbus::Message;

// What an asynchronous call was for.
enum Purpose { kListNames, kGetAll, kGetProperty, kDesktopEntry, kPosition };

// The players' properties that a fetch reads one by one when GetAll fails.
constexpr const char* kFetchedOneByOne[] = {"PlaybackStatus", "Metadata", "Rate", "CanSeek",
                                            "Position"};

int readVariant(sd_bus_message* message, Variant& out);

// Whether the framework reads the entry `key` of a dictionary: the players'
// properties it keeps, and the keys of Metadata it keeps. Others (volume,
// loop status, URLs, comments, ...) are skipped unread.
bool isRead(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"PlaybackStatus", "Metadata",     "Rate",
                                               "CanSeek",        "Position",     "DesktopEntry",
                                               "xesam:title",    "xesam:album",  "xesam:artist",
                                               "mpris:trackid",  "mpris:length", "mpris:artUrl"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Reads an a{sv} at the current position into out.dictionary.
int readDictionary(sd_bus_message* message, Variant& out) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  out.isDictionary = true;
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key)) < 0) return r;
    if (isRead(key)) {
      Variant value;
      if ((r = readVariant(message, value)) < 0) return r;
      out.dictionary.push_back({key, std::move(value)});
    } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

template <typename T>
int readInteger(sd_bus_message* message, char type, Variant& out) {
  T value{};
  const int r = sd_bus_message_read_basic(message, type, &value);
  if (r < 0) return r;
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
  int r = sd_bus_message_peek_type(message, nullptr, &contents);
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  const std::string_view type = contents;
  if (type == "s" || type == "o") {
    const char* text = nullptr;
    r = sd_bus_message_read_basic(message, type[0], &text);
    if (r >= 0) out.string = text;
    out.objectPath = type == "o";
  } else if (type == "as") {
    char** list = nullptr;
    r = sd_bus_message_read_strv(message, &list);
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
    int value = 0;
    r = sd_bus_message_read_basic(message, 'b', &value);
    if (r >= 0) out.boolean = value != 0;
  } else if (type == "a{sv}") {
    r = readDictionary(message, out);
  } else {
    r = sd_bus_message_skip(message, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

// Now on the positions' clock: monotonic microseconds, signed as positions
// are.
std::int64_t positionClockNow() { return static_cast<std::int64_t>(monotonicMicroseconds()); }

double wallClockSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// The three answers: one object each, handed to the queue with the
// callback, run once and then freed.
struct InfoAnswer {
  OrvaleMRInfoCallback callback;
  void* context;
  std::optional<Info> info;  // none: no now-playing information
  void run() const { callback(context, info ? info->abi() : nullptr); }
};

struct PlayingAnswer {
  OrvaleMRIsPlayingCallback callback;
  void* context;
  bool playing;
  void run() const { callback(context, playing ? 1 : 0); }
};

struct ClientAnswer {
  OrvaleMRClientCallback callback;
  void* context;
  std::shared_ptr<const Client> client;  // none: no client
  void run() const {
    callback(context, reinterpret_cast<OrvaleMRNowPlayingClientRef>(
                          const_cast<Client*>(client.get())));  // NOLINT: opaque to the bridge
  }
};

template <typename Answer>
void submit(const OrvaleMRDispatchQueue* queue, std::unique_ptr<Answer> answer) {
  queue->submit(
      queue,
      [](void* context) {
        const std::unique_ptr<Answer> owned(static_cast<Answer*>(context));
        owned->run();
      },
      answer.release());
}

}  // namespace

// One asynchronous call in flight; freed by sd-bus with its slot.
struct Framework::Call {
  Framework* self;
  std::uint64_t player;  // Tracked::id, 0 for calls to the bus
  int purpose;
  const char* property;  // for kGetProperty
};

struct Framework::Tracked {
  PlayerState state;
  std::uint64_t id = 0;
  bool initial = false;     // found at connect: the first answers wait for it
  bool fetched = false;     // its properties have been read
  bool answered = false;    // some call of the fetch in flight was answered
  int fetchCalls = 0;       // calls of the fetch in flight
  bool fetchAgain = false;  // invalidated while a fetch was in flight
  bool positionPending = false;
  bool postPosition = false;          // post the info notification when the read ends
  bool seekedSinceTrack = false;      // a Seeked came since the last change of track
  std::uint64_t metadataSignals = 0;  // Metadata values received
  // After a call timed out: no call before this, unless the player signals.
  Clock::time_point quietUntil{};
};

Framework::Framework(const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch,
                     ArtworkReader::ReadFile readFile)
    : roundQueue_(queue), watch_(watch), artReader_(&Framework::onArtworkRead, this, readFile) {
  scheduleRound();
}

Framework::~Framework() {
  disconnect();
  disarmWatch();
  pending_ = 0;  // nothing is posted once stopped
  for (const InfoQuery& query : std::exchange(waiting_, {})) {
    try {
      submit(query.queue,
             std::unique_ptr<InfoAnswer>(new InfoAnswer{query.callback, query.context, {}}));
    } catch (...) {
      // out of memory: that callback never runs
    }
  }
}

void Framework::containFailure() noexcept {
  if (failureLogged_) return;
  failureLogged_ = true;
  static constexpr char kLine[] = "OrvaleMprisMediaRemote: out of memory; an event was dropped\n";
  (void)!::write(2, kLine, sizeof kLine - 1);
}

void Framework::post(const char* name) {
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE)) pending_ |= 1U;
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE)) pending_ |= 2U;
  if (name == std::string_view(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE)) pending_ |= 4U;
}

void Framework::flushNotifications() {
  const unsigned pending = std::exchange(pending_, 0U);
  // Before the first info answer nothing the bridge holds can be stale, and
  // a query still waiting sees the new state.
  if (pending == 0 || !answered_ || registered_ == nullptr) return;
  const OrvaleMRNotificationCenter* center = registered_->defaultCenter;
  if (center == nullptr) return;
  if ((pending & 1U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE);
  if ((pending & 2U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  if ((pending & 4U) != 0) center->post(center, ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE);
}

void Framework::registerQueue(const OrvaleMRDispatchQueue* queue) { registered_ = queue; }

bool Framework::settled() const {
  if (!bus_) return connectTried_;
  if (listing_) return false;
  for (const auto& player : players_) {
    if (player->initial && player->fetchCalls > 0) return false;
  }
  const Tracked* player = chosen();
  if (player != nullptr && player->positionPending) return false;
  return !artReading_ || Clock::now() >= artWaitUntil_;
}

void Framework::answerInfo(const InfoQuery& query) {
  std::unique_ptr<InfoAnswer> answer(new InfoAnswer{query.callback, query.context, {}});
  const Tracked* player = chosen();
  if (player != nullptr && hasNowPlayingInfo(player->state)) {
    if (artReading_) artAnsweredWithout_ = true;
    const bool art = artShown_ && !artReading_;
    answer->info.emplace(player->state, positionAt(player->state, positionClockNow()),
                         wallClockSeconds(), art ? artBytes_ : nullptr, artIdentity_);
  }
  submit(query.queue, std::move(answer));
  answered_ = true;
}

void Framework::answerWaiting() {
  if (waiting_.empty() || !settled()) return;
  std::size_t answered = 0;
  try {
    for (; answered < waiting_.size(); ++answered) answerInfo(waiting_[answered]);
  } catch (...) {
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(answered));
    throw;
  }
  waiting_.clear();
  pending_ = 0;  // the answers show the state these notifications were about
}

void Framework::getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback,
                        void* context) {
  const InfoQuery query{queue, callback, context};
  if (!settled()) {
    waiting_.push_back(query);  // answered by a later round
    return;
  }
  answerInfo(query);
}

void Framework::getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                             void* context) {
  const Tracked* player = chosen();
  const bool playing = player != nullptr && player->state.status == PlaybackStatus::playing;
  submit(queue, std::make_unique<PlayingAnswer>(PlayingAnswer{callback, context, playing}));
}

void Framework::getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                          void* context) {
  std::shared_ptr<const Client> client;
  if (const Tracked* player = chosen()) {
    const std::string_view bundleID =
        std::string_view(player->state.busName).substr(kBusNamePrefix.size());
    if (!client_ || client_->bundleID != bundleID ||
        client_->parentBundleID != player->state.desktopEntry) {
      client_ = std::make_shared<const Client>(
          Client{bundleIdentifier(player->state.busName).value_or(""), player->state.desktopEntry});
    }
    client = client_;
  }
  submit(queue, std::make_unique<ClientAnswer>(ClientAnswer{callback, context, std::move(client)}));
}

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
  if (const Tracked* player = chosen()) {
    callPlayer(player->state, member);
    scheduleRound();  // writes what the bus could not take at once
  }
  return true;
}

void Framework::setElapsedTime(double seconds) {
  const std::optional<std::int64_t> microseconds = toMicroseconds(seconds);
  if (!microseconds) return;
  const Tracked* player = chosen();
  if (player == nullptr || !player->state.canSeek || !player->state.metadata.trackId) return;
  setPosition(player->state, *microseconds);
  scheduleRound();
}

void Framework::scheduleRound() noexcept {
  if (roundQueued_.exchange(true)) return;
  roundQueue_->submit(roundQueue_, &Framework::onRound, this);
}

void Framework::onRound(void* self) noexcept { static_cast<Framework*>(self)->serve(); }

void Framework::onArtworkRead(void* self) noexcept {
  static_cast<Framework*>(self)->scheduleRound();
}

void Framework::serve() noexcept {
  // Cleared first: a call or a read that ends during the round queues the next one.
  roundQueued_ = false;
  bool more = false;
  bool failed = false;
  try {
    more = round();
  } catch (...) {
    // What failed is dropped. The next round comes at its deadline, never at
    // once: a failure that lasts must not keep the loop busy.
    containFailure();
    failed = true;
  }
  if (more && !failed) {
    scheduleRound();
    return;
  }
  armWatch(failed ? std::optional(Clock::now() + kRetryAfterFailure) : std::nullopt);
}

void Framework::armWatch(std::optional<Clock::time_point> sooner) {
  const pollfd bus = busPoll();
  std::optional<Clock::time_point> at = nextDeadline();
  if (sooner && (!at || *sooner < *at)) at = sooner;
  std::uint64_t deadlineUs = std::numeric_limits<std::uint64_t>::max();
  if (at) deadlineUs = monotonicMicroseconds(*at);
  watch_->arm(watch_, bus.fd, bus.events, deadlineUs, &Framework::onRound, this);
}

void Framework::disarmWatch() noexcept {
  watch_->arm(watch_, -1, 0, std::numeric_limits<std::uint64_t>::max(), nullptr, nullptr);
}

pollfd Framework::busPoll() const {
  if (!bus_) return {-1, 0, 0};
  return {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0};
}

bool Framework::round() {
  if (!bus_ && Clock::now() >= nextConnect_) connect();
  bool more = false;
  if (bus_) {
    const bool timedOut = listing_ && Clock::now() >= connectDeadline_;
    if (timedOut || !processMessages()) {
      disconnect();
    } else {
      more = busy_;
    }
  }
  retryQuietPlayers();
  if (artReading_) takeArtworkRead();
  updateArtwork();
  answerWaiting();
  flushNotifications();
  return more;
}

std::optional<Framework::Clock::time_point> Framework::nextDeadline() {
  if (!bus_) return nextConnect_;
  std::optional<Clock::time_point> until;
  auto sooner = [&](Clock::time_point at) {
    if (!until || at < *until) until = at;
  };
  std::uint64_t busUntil = 0;
  if (sd_bus_get_timeout(bus_.get(), &busUntil) >= 0 &&
      busUntil != std::numeric_limits<std::uint64_t>::max()) {
    sooner(monotonicTimePoint(busUntil));
  }
  if (listing_) sooner(connectDeadline_);
  if (artReading_ && !waiting_.empty()) sooner(artWaitUntil_);
  for (const auto& player : players_) {
    if (player->quietUntil != Clock::time_point{}) sooner(player->quietUntil);
  }
  return until;
}

void Framework::connect() {
  nextConnect_ = Clock::now() + kReconnectInterval;
  connectTried_ = true;
  // The handshake goes on with the rounds; with ListNames, it is bounded by
  // kConnectTimeout below.
  std::string error;
  bus_ = dbus::start({dbus::BusKind::User, {}}, kCallTimeout, error);
  if (!bus_) return;
  const bool matched =
      sd_bus_add_match_async(
          bus_.get(), nullptr,
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'",
          &Framework::onNameOwnerChanged, nullptr, this) >= 0 &&
      sd_bus_add_match_async(bus_.get(), nullptr,
                             "type='signal',interface='org.freedesktop.DBus.Properties',"
                             "member='PropertiesChanged',path='/org/mpris/MediaPlayer2'",
                             &Framework::onPropertiesChanged, nullptr, this) >= 0 &&
      sd_bus_add_match_async(bus_.get(), nullptr,
                             "type='signal',interface='org.mpris.MediaPlayer2.Player',"
                             "member='Seeked',path='/org/mpris/MediaPlayer2'",
                             &Framework::onSeeked, nullptr, this) >= 0;
  try {
    listing_ = matched && callAsync(nullptr, kListNames, "org.freedesktop.DBus",
                                    "org.freedesktop.DBus", "ListNames", "");
  } catch (...) {
    disconnect();  // a bus without its ListNames would never see the players there
    throw;
  }
  if (!listing_) {
    disconnect();
    return;
  }
  connectDeadline_ = Clock::now() + kConnectTimeout;
}

void Framework::disconnect() {
  // No flush: a peer that does not read must not hold the loop. Commands
  // not yet written are lost with the connection. The watch lets go of the
  // descriptor before it is closed.
  if (bus_) disarmWatch();
  bus_.close();
  listing_ = false;
  dropBus_ = false;
  busy_ = false;
  players_.clear();
  updateChoice();
}

bool Framework::processMessages() {
  busy_ = false;
  for (int handled = 0; handled < kMessagesPerTurn; ++handled) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0 || dropBus_) return false;
    if (r == 0) return sd_bus_is_open(bus_.get()) > 0;
  }
  busy_ = true;  // more may be waiting: the loop's other work gets its turn first
  return true;
}

bool Framework::callAsync(Tracked* player, int purpose, const char* destination,
                          const char* interface, const char* member, const char* signature,
                          const char* a, const char* b) {
  auto call = std::make_unique<Call>(Call{this, player != nullptr ? player->id : 0, purpose, b});
  const char* path = purpose == kListNames ? "/org/freedesktop/DBus" : kObjectPath;
  sd_bus_slot* slot = nullptr;
  int r = 0;
  if (std::strlen(signature) == 0) {
    r = sd_bus_call_method_async(bus_.get(), &slot, destination, path, interface, member,
                                 &Framework::onCallReply, call.get(), "");
  } else if (std::strlen(signature) == 1) {
    r = sd_bus_call_method_async(bus_.get(), &slot, destination, path, interface, member,
                                 &Framework::onCallReply, call.get(), signature, a);
  } else {
    r = sd_bus_call_method_async(bus_.get(), &slot, destination, path, interface, member,
                                 &Framework::onCallReply, call.get(), signature, a, b);
  }
  if (r < 0) return false;
  // The slot floats: sd-bus frees it, and the call with it, after the reply,
  // the time-out or the close.
  (void)sd_bus_slot_set_destroy_callback(slot, [](void* c) { delete static_cast<Call*>(c); });
  (void)call.release();  // owned by the slot from here on
  (void)sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return true;
}

Framework::Tracked* Framework::addPlayer(const std::string& busName, const std::string& owner,
                                         bool initial) {
  removePlayer(busName);
  auto player = std::make_unique<Tracked>();
  player->state.busName = busName;
  player->state.owner = owner;
  player->id = nextId_++;
  player->initial = initial;
  Tracked& added = *players_.emplace_back(std::move(player));
  fetch(added);
  return &added;
}

void Framework::removePlayer(const std::string& busName) {
  std::erase_if(players_, [&](const auto& p) { return p->state.busName == busName; });
}

Framework::Tracked* Framework::findById(std::uint64_t id) {
  for (auto& player : players_) {
    if (player->id == id) return player.get();
  }
  return nullptr;
}

Framework::Tracked* Framework::findByOwner(const char* owner) {
  if (owner == nullptr) return nullptr;
  for (auto& player : players_) {
    if (player->state.owner == owner) return player.get();
  }
  return nullptr;
}

void Framework::fetch(Tracked& player) {
  if (Clock::now() < player.quietUntil) {
    player.fetchAgain = true;  // when the back-off ends or it signals
    return;
  }
  player.quietUntil = {};
  player.answered = false;
  const char* name = player.state.busName.c_str();
  if (callAsync(&player, kGetAll, name, kPropertiesInterface, "GetAll", "s", kPlayerInterface)) {
    ++player.fetchCalls;
  }
  if (callAsync(&player, kDesktopEntry, name, kPropertiesInterface, "Get", "ss", kRootInterface,
                "DesktopEntry")) {
    ++player.fetchCalls;
  }
}

void Framework::fetchDone(Tracked& player) {
  if (player.answered && !player.fetched) {
    player.fetched = true;  // it appeared: that counts as a change
    player.state.lastActivity = ++clock_;
    if (player.state.status == PlaybackStatus::playing) player.state.startedPlaying = clock_;
  }
  player.initial = false;
  updateChoice();
  if (std::exchange(player.fetchAgain, false)) fetch(player);
}

void Framework::readPosition(Tracked& player) {
  if (player.positionPending || player.fetchCalls > 0 || Clock::now() < player.quietUntil) return;
  player.positionPending =
      callAsync(&player, kPosition, player.state.busName.c_str(), kPropertiesInterface, "Get", "ss",
                kPlayerInterface, "Position");
}

void Framework::retryQuietPlayers() {
  const Clock::time_point now = Clock::now();
  for (auto& player : players_) {
    if (player->quietUntil == Clock::time_point{} || now < player->quietUntil) continue;
    player->quietUntil = {};
    if ((!player->fetched || player->fetchAgain) && player->fetchCalls == 0) {
      player->fetchAgain = false;
      fetch(*player);
    } else if (chosenId_ == player->id && !player->state.positionUs) {
      readPosition(*player);
      player->postPosition = player->positionPending;  // nothing else tells the bridge
    }
  }
}

int Framework::onCallReply(sd_bus_message* message, void* call, sd_bus_error* /*error*/) noexcept {
  auto& c = *static_cast<Call*>(call);
  try {
    c.self->onReply(c, message);
  } catch (...) {
    c.self->containFailure();
  }
  return 0;
}

void Framework::onReply(Call& call, sd_bus_message* reply) {
  const bool failed = sd_bus_message_is_method_error(reply, nullptr) > 0;
  // A time-out, or a player gone without answering: the same to us.
  const bool unanswered =
      failed && sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) > 0;
  if (call.purpose == kListNames) {
    listing_ = false;
    char** list = nullptr;
    if (failed || sd_bus_message_read_strv(reply, &list) < 0) {
      dropBus_ = true;  // closed and tried again after the turn
      return;
    }
    std::vector<std::string> names;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
      const std::string_view name = *item;
      if (name.starts_with(kBusNamePrefix) && !isProxyName(name)) names.emplace_back(name);
      std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    std::free(list);  // NOLINT(cppcoreguidelines-no-malloc)
    std::sort(names.begin(), names.end());
    // The owner comes with the first answer of each.
    for (const std::string& name : names) addPlayer(name, "", true);
    updateChoice();
    return;
  }

  Tracked* player = findById(call.player);
  if (player == nullptr) return;  // gone meanwhile
  if (unanswered) player->quietUntil = Clock::now() + kBackOff;
  if (!unanswered) player->answered = true;
  if (player->state.owner.empty() && !failed) {
    if (const char* sender = sd_bus_message_get_sender(reply)) player->state.owner = sender;
  }
  const std::int64_t now = positionClockNow();
  switch (call.purpose) {
    case kPosition: {
      player->positionPending = false;
      Variant value;
      if (!failed && readVariant(reply, value) >= 0 && value.integer) {
        player->state.positionUs = value.integer;
        player->state.positionAtUs = now;
      }
      // A read that came with a change posted it already, and the queries
      // since have waited for this answer.
      if (std::exchange(player->postPosition, false) && chosenId_ == player->id) {
        post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
      }
      return;
    }
    case kGetAll: {
      --player->fetchCalls;
      Variant properties;
      if (!failed && readDictionary(reply, properties) >= 0) {
        applyChanges(*player, properties, false);
      } else if (failed && !unanswered) {
        // One failing property fails GetAll; read the ones used one by one.
        for (const char* name : kFetchedOneByOne) {
          if (callAsync(player, kGetProperty, player->state.busName.c_str(), kPropertiesInterface,
                        "Get", "ss", kPlayerInterface, name)) {
            ++player->fetchCalls;
          }
        }
      }
      break;
    }
    case kGetProperty:
    case kDesktopEntry: {
      --player->fetchCalls;
      Variant value;
      if (!failed && readVariant(reply, value) >= 0) {
        Variant one;
        one.isDictionary = true;
        one.dictionary.push_back(
            {call.purpose == kDesktopEntry ? "DesktopEntry" : call.property, std::move(value)});
        applyChanges(*player, one, false);
      }
      break;
    }
    default:
      return;
  }
  if (player->fetchCalls == 0) fetchDone(*player);
}

void Framework::applyChanges(Tracked& player, const Variant& changed, bool refetch) {
  const std::uint64_t before = chosenId_;
  const bool wasPlaying = player.state.status == PlaybackStatus::playing;
  const std::int64_t now = positionClockNow();
  PropertyEffect effect;
  bool positionGiven = false;
  for (const auto& [name, value] : changed.dictionary) {
    if (name == "Position") {
      if (!value.integer) continue;
      player.state.positionUs = value.integer;
      player.state.positionAtUs = now;
      positionGiven = true;
      effect.info = true;
      continue;
    }
    if (name == "PlaybackStatus" || name == "Rate") rebasePosition(player.state, now);
    if (name == "Metadata") ++player.metadataSignals;
    const PropertyEffect one = applyProperty(player.state, name, value);
    effect.info |= one.info;
    effect.playing |= one.playing;
    effect.track |= one.track;
    effect.stopped |= one.stopped;
  }
  if (refetch) {
    if (player.fetchCalls > 0) {
      player.fetchAgain = true;
    } else {
      fetch(player);
    }
  }
  const bool seeked = effect.track && std::exchange(player.seekedSinceTrack, false);
  if (effect.stopped && !positionGiven) {
    // Stopped is at 0: players reset their Position on Stop and play again
    // from there, unless they say otherwise (Position, Seeked).
    player.state.positionUs = 0;
    player.state.positionAtUs = now;
  } else if (effect.track && !positionGiven) {
    if (seeked || !player.state.positionUs) {
      // Nothing to extrapolate from: a Seeked since the last track may be
      // this track's start (mpv-mpris signals it before the Metadata). Ask once.
      player.state.positionUs.reset();
      readPosition(player);
    } else {
      // MPRIS: another track starts at 0 unless the player signals Seeked.
      player.state.positionUs = 0;
      player.state.positionAtUs = now;
    }
  }
  if (!player.fetched) return;  // the whole state is counted once the fetch ends
  if (!effect.info && !effect.playing) {
    updateChoice();  // a DesktopEntry may have changed the client
    return;
  }
  noteActivity(player, wasPlaying);
  if (chosenId_ != before) return;  // the application notification covers it
  if (before != player.id) return;
  if (effect.info) post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  if (effect.playing) post(ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE);
}

void Framework::noteActivity(Tracked& player, bool wasPlaying) {
  player.state.lastActivity = ++clock_;
  if (!wasPlaying && player.state.status == PlaybackStatus::playing) {
    player.state.startedPlaying = clock_;
  }
  updateChoice();
}

Framework::Tracked* Framework::chosen() const {
  if (chosenId_ == 0) return nullptr;
  for (const auto& player : players_) {
    if (player->id == chosenId_) return player.get();
  }
  return nullptr;
}

void Framework::updateChoice() {
  // The table's memory is kept: a choice is made at every change.
  ranks_.clear();
  rows_.clear();
  for (const auto& player : players_) {
    if (!player->fetched) continue;  // not known yet
    const PlayerState& state = player->state;
    ranks_.push_back(
        {state.status == PlaybackStatus::playing, state.startedPlaying, state.lastActivity});
    rows_.push_back(player->id);
  }
  const std::optional<std::size_t> index = choosePlayer(ranks_);
  const std::uint64_t next = index ? rows_[*index] : 0;
  if (next == chosenId_) return;
  chosenId_ = next;
  post(ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE);
  Tracked* now = chosen();
  if (now != nullptr && !now->state.positionUs) readPosition(*now);
}

void Framework::dropArtwork() {
  artShown_ = false;
  if (!artReading_) return;
  artReading_ = false;
  ++artTicket_;  // its result, when it comes, is not for this cover
}

void Framework::updateArtwork() {
  const Tracked* player = chosen();
  if (player == nullptr || !player->state.metadata.artUrl) {
    dropArtwork();
    return;
  }
  const std::string& url = *player->state.metadata.artUrl;
  if (url == artPendingUrl_ && artSignals_ == player->metadataSignals && artPlayer_ == player->id) {
    return;  // no file I/O for a cover that did not change
  }
  ArtLocation location = parseArtUrl(url);
  if (location.kind == ArtLocation::Kind::file) {
    const bool known = url == artUrl_ && artFile_;
    if (!known || !artworkFileUnchanged(location.value, kArtworkCap, *artFile_)) {
      // Another file, or this one changed: read off the loop. Until the
      // read ends, an info query waits (up to kCallTimeout) and is then
      // answered without a cover.
      const std::optional<FileIdentity> identity = known ? artFile_ : std::nullopt;
      artReader_.request(std::move(location.value), kArtworkCap, identity, artTicket_ + 1);
      ++artTicket_;
      artReading_ = true;
      artWaitUntil_ = Clock::now() + kCallTimeout;
      artAnsweredWithout_ = false;
      artShown_ = false;
    } else {
      dropArtwork();
      artShown_ = true;
    }
  } else {
    dropArtwork();
    if (location.kind == ArtLocation::Kind::none) {
      artUrl_ = url;
      artFile_.reset();
      artBytes_.reset();
    } else if (url != artUrl_ || artFile_ || !artBytes_) {
      artUrl_ = url;
      artFile_.reset();
      artBytes_ = std::make_shared<const std::string>(std::move(location.value));
      ++artIdentity_;
    }
    artShown_ = artBytes_ != nullptr;
  }
  artPendingUrl_ = url;
  artSignals_ = player->metadataSignals;
  artPlayer_ = player->id;
}

void Framework::takeArtworkRead() {
  std::optional<ArtworkReader::Result> result = artReader_.take();
  if (!result || !artReading_ || result->ticket != artTicket_) return;
  artReading_ = false;
  artUrl_ = artPendingUrl_;
  ArtworkRead& read = result->read;
  switch (read.result) {
    case ArtworkRead::Result::none:
      artFile_.reset();
      artBytes_.reset();
      break;
    case ArtworkRead::Result::unchanged:
      artFile_ = read.identity;
      break;
    case ArtworkRead::Result::bytes:
      artFile_ = read.identity;
      artBytes_ = std::make_shared<const std::string>(std::move(read.bytes));
      ++artIdentity_;
      break;
  }
  artShown_ = artBytes_ != nullptr;
  // A query answered without the cover: the bridge asks again.
  if (artShown_ && std::exchange(artAnsweredWithout_, false)) {
    post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  }
}

void Framework::callPlayer(const PlayerState& player, const char* member) {
  if (!bus_) return;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, player.busName.c_str(), kObjectPath,
                                     kPlayerInterface, member) < 0) {
    return;
  }
  const Message call(raw);
  (void)sd_bus_message_set_expect_reply(call.get(), 0);
  (void)sd_bus_send(bus_.get(), call.get(), nullptr);
}

void Framework::setPosition(const PlayerState& player, std::int64_t microseconds) {
  if (!bus_) return;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, player.busName.c_str(), kObjectPath,
                                     kPlayerInterface, "SetPosition") < 0) {
    return;
  }
  const Message call(raw);
  if (sd_bus_message_append(call.get(), "ox", player.metadata.trackId->c_str(), microseconds) < 0) {
    return;
  }
  (void)sd_bus_message_set_expect_reply(call.get(), 0);
  (void)sd_bus_send(bus_.get(), call.get(), nullptr);
}

int Framework::onNameOwnerChanged(sd_bus_message* message, void* self,
                                  sd_bus_error* /*error*/) noexcept {
  auto& framework = *static_cast<Framework*>(self);
  try {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    const std::string_view busName = name;
    if (!busName.starts_with(kBusNamePrefix) || isProxyName(busName)) return 0;
    if (*newOwner == '\0') {
      framework.removePlayer(name);
    } else {
      framework.addPlayer(name, newOwner, false);
    }
    framework.updateChoice();
  } catch (...) {
    framework.containFailure();
  }
  return 0;
}

int Framework::onPropertiesChanged(sd_bus_message* message, void* self,
                                   sd_bus_error* /*error*/) noexcept {
  auto& framework = *static_cast<Framework*>(self);
  try {
    Tracked* player = framework.findByOwner(sd_bus_message_get_sender(message));
    const char* interface = nullptr;
    if (player == nullptr || sd_bus_message_read_basic(message, 's', &interface) < 0) return 0;
    const std::string_view changedInterface = interface;
    if (changedInterface != kPlayerInterface && changedInterface != kRootInterface) return 0;
    Variant changed;
    if (readDictionary(message, changed) < 0) return 0;
    char** invalidated = nullptr;
    bool refetch = false;
    if (sd_bus_message_read_strv(message, &invalidated) >= 0) {
      for (char** item = invalidated; item != nullptr && *item != nullptr; ++item) {
        refetch = true;
        std::free(*item);  // NOLINT(cppcoreguidelines-no-malloc)
      }
      std::free(invalidated);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    player->quietUntil = {};  // it speaks again
    if ((!player->fetched || player->fetchAgain) && player->fetchCalls == 0) {
      player->fetchAgain = false;
      refetch = true;
    }
    framework.applyChanges(*player, changed, refetch);
  } catch (...) {
    framework.containFailure();
  }
  return 0;
}

int Framework::onSeeked(sd_bus_message* message, void* self, sd_bus_error* /*error*/) noexcept {
  auto& framework = *static_cast<Framework*>(self);
  try {
    Tracked* player = framework.findByOwner(sd_bus_message_get_sender(message));
    std::int64_t position = 0;
    if (player == nullptr || sd_bus_message_read_basic(message, 'x', &position) < 0) return 0;
    player->quietUntil = {};
    // Kept while the fetch is in flight too: answers come in the player's
    // order, so a later answer is newer.
    player->seekedSinceTrack = true;
    player->state.positionUs = position;
    player->state.positionAtUs = positionClockNow();
    if (!player->fetched) return 0;
    const std::uint64_t before = framework.chosenId_;
    framework.noteActivity(*player, player->state.status == PlaybackStatus::playing);
    if (framework.chosenId_ == before && before == player->id) {
      framework.post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
    }
  } catch (...) {
    framework.containFailure();
  }
  return 0;
}

}  // namespace orvale::mpris
