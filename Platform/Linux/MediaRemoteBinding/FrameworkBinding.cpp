#include "FrameworkBinding.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/Text.h"

namespace orvale::mediaremote {

namespace {

std::string_view bytesOf(const OrvaleMRValue& value) {
  if (value.bytes == nullptr || value.length == 0) return {};
  return {static_cast<const char*>(value.bytes), value.length};
}

// The data values of entries that the new info no longer has: their
// memory takes other bytes.
using SpareData = std::vector<DataValue>;

// Data of `bytes`, in spare memory when there is some.
DataValue freshData(std::string_view bytes, std::uint64_t identity, SpareData& spare) {
  DataValue value;
  if (!spare.empty()) {
    value.bytes = std::move(spare.back().bytes);
    spare.pop_back();
  }
  value.bytes.assign(bytes);
  value.identity = identity;
  return value;
}

// Whether `kept` holds `bytes`: artwork under the identity it was kept
// under is the same without comparing it.
bool sameData(const DataValue& kept, std::string_view bytes, std::uint64_t identity) {
  if (identity != 0 && kept.identity == identity) return kept.bytes.size() == bytes.size();
  return kept.bytes == bytes;
}

// The artwork identity an info gives, 0 for none or for a number that is not
// one (the later entry wins, as for any key).
std::uint64_t artworkIdentity(const OrvaleMRInfo& info) {
  std::uint64_t identity = 0;
  for (std::size_t i = 0; i < info.count; ++i) {
    const OrvaleMRInfoEntry& entry = info.entries[i];
    if (entry.key == nullptr || std::string_view(entry.key) != ORVALE_MR_INFO_ARTWORK_IDENTITY) {
      continue;
    }
    const double number = entry.value.number;
    // In range first: the cast is defined there, and needs no floor of libm.
    const bool integer = entry.value.kind == ORVALE_MR_VALUE_NUMBER && number >= 1 &&
                         number <= 9007199254740992.0 &&
                         static_cast<double>(static_cast<std::uint64_t>(number)) == number;
    identity = integer ? static_cast<std::uint64_t>(number) : 0;
  }
  return identity;
}

// Copies `value` into `slot`, reusing the memory `slot` holds: text goes
// into its string, bytes equal to the ones it holds are kept as they are
// (with their signature), other bytes go into its buffer or a spare one.
void copyValue(const char* key, const OrvaleMRValue& value, std::uint64_t artworkIdentity,
               SpareData& spare, InfoValue& slot) {
  switch (value.kind) {
    case ORVALE_MR_VALUE_STRING: {
      const std::string_view text = bytesOf(value);
      if (!isValidUtf8(text)) {
        slot = OtherValue{};
      } else if (auto* held = std::get_if<StringValue>(&slot)) {
        held->text.assign(text);
      } else {
        slot = StringValue{std::string(text)};
      }
      return;
    }
    case ORVALE_MR_VALUE_NUMBER:
      slot = NumberValue{value.number};
      return;
    case ORVALE_MR_VALUE_DATE:
      if (!std::isfinite(value.number)) {
        slot = OtherValue{};
      } else {
        slot = DateValue{value.number};
      }
      return;
    case ORVALE_MR_VALUE_DATA: {
      const std::string_view bytes = bytesOf(value);
      const std::uint64_t identity =
          std::string_view(key) == ORVALE_MR_INFO_ARTWORK_DATA ? artworkIdentity : 0;
      if (auto* held = std::get_if<DataValue>(&slot)) {
        if (!sameData(*held, bytes, identity)) {
          held->bytes.assign(bytes);
          held->signature.reset();
        }
        held->identity = identity;
      } else {
        slot = freshData(bytes, identity, spare);
      }
      return;
    }
    case ORVALE_MR_VALUE_BOOLEAN:
      slot = BooleanValue{value.boolean != 0};
      return;
    default:
      slot = OtherValue{};
      return;
  }
}

// The keys of an info's entries (null keys left empty), measured once.
class InfoKeys {
 public:
  explicit InfoKeys(const OrvaleMRInfo& info) : count_(info.count) {
    if (count_ > kKept) spill_.resize(count_);
    std::string_view* keys = data();
    for (std::size_t i = 0; i < count_; ++i) {
      if (info.entries[i].key != nullptr) keys[i] = info.entries[i].key;
    }
  }
  std::string_view operator[](std::size_t i) const { return data()[i]; }
  bool contains(std::string_view key) const {
    const std::string_view* keys = data();
    return std::any_of(keys, keys + count_, [key](std::string_view k) {
      return k.data() != nullptr && k == key;  // a null key matches none
    });
  }

 private:
  static constexpr std::size_t kKept = 16;  // more spill onto the heap
  std::string_view* data() { return count_ > kKept ? spill_.data() : kept_.data(); }
  const std::string_view* data() const { return count_ > kKept ? spill_.data() : kept_.data(); }

  std::size_t count_;
  std::array<std::string_view, kKept> kept_{};
  std::vector<std::string_view> spill_;
};

// A bundle identifier the caller does not own, copied; none for null and for
// text that is not UTF-8.
std::optional<std::string> copyIdentifier(const char* identifier) {
  if (identifier == nullptr) return std::nullopt;
  std::string_view text(identifier);
  if (!isValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

OrvaleMRNowPlayingClientRef clientRef(const NowPlayingClient& client) {
  return reinterpret_cast<OrvaleMRNowPlayingClientRef>(const_cast<NowPlayingClient*>(&client));
}

template <typename Function>
Function as(void* address) {
  return reinterpret_cast<Function>(address);
}

// What one call hands its callback; owned by the context pointer from the
// call until the callback, which frees it whatever happens.
struct InfoRequest {
  InfoDictionary storage;
  InfoHandler handler;
};

void onInfo(void* context, const OrvaleMRInfo* info) noexcept {
  const std::unique_ptr<InfoRequest> request(static_cast<InfoRequest*>(context));
  if (!request) return;
  try {
    copyInfo(info, request->storage);
    request->handler(std::move(request->storage));
  } catch (...) {
    // out of memory: this query ends without a record
  }
}

void onIsPlaying(void* context, unsigned char playing) noexcept {
  const std::unique_ptr<PlayingHandler> handler(static_cast<PlayingHandler*>(context));
  if (!handler) return;
  try {
    (*handler)(playing != 0);
  } catch (...) {
    // the handler contains its own failures; nothing may pass into C
  }
}

void onClient(void* context, OrvaleMRNowPlayingClientRef client) noexcept {
  const std::unique_ptr<ClientHandler> handler(static_cast<ClientHandler*>(context));
  if (!handler) return;
  try {
    (*handler)(reinterpret_cast<const NowPlayingClient*>(client));
  } catch (...) {
    // the handler contains its own failures; nothing may pass into C
  }
}

void submitWork(const OrvaleMRDispatchQueue* handle, OrvaleMRWorkFunction work,
                void* context) noexcept {
  if (handle == nullptr || work == nullptr) return;
  static_cast<FrameworkBinding*>(handle->impl)->submit(work, context);
}

void post(const OrvaleMRNotificationCenter* center, const char* name) noexcept {
  if (center == nullptr || name == nullptr) return;
  static_cast<NotificationPoster*>(center->impl)->post(name);
}

}  // namespace

void copyInfo(const OrvaleMRInfo* info, InfoDictionary& into) {
  static const OrvaleMRInfo kNone{nullptr, 0};
  const OrvaleMRInfo& source = info == nullptr || info->entries == nullptr ? kNone : *info;
  const InfoKeys keys(source);
  // Entries under keys the info no longer has go; their data's memory is
  // spare. The others are copied over in place.
  SpareData spare;
  for (auto it = into.begin(); it != into.end();) {
    if (keys.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto* data = std::get_if<DataValue>(&it->second)) spare.push_back(std::move(*data));
    it = into.erase(it);
  }
  const std::uint64_t identity = artworkIdentity(source);
  for (std::size_t i = 0; i < source.count; ++i) {
    const OrvaleMRInfoEntry& entry = source.entries[i];
    if (entry.key == nullptr) continue;
    auto slot = into.find(keys[i]);
    if (slot == into.end()) slot = into.emplace(keys[i], OtherValue{}).first;
    copyValue(entry.key, entry.value, identity, spare, slot->second);
  }
}

namespace {

void arm(const OrvaleMRDescriptorWatch* handle, int fd, short events, std::uint64_t deadlineUs,
         OrvaleMRWorkFunction fired, void* context) noexcept {
  auto& binding = *static_cast<FrameworkBinding*>(handle->impl);
  binding.armWatch(fd, events, deadlineUs, fired, context);
}

}  // namespace

FrameworkBinding::FrameworkBinding(MainQueue& queue, NotificationPoster& center,
                                   AsioDescriptorWatch* watch) noexcept
    : mainQueue_(queue), watch_(watch) {
  watchHandle_.arm = &arm;
  watchHandle_.impl = this;
  center_.post = &post;
  center_.impl = &center;
  queue_.submit = &submitWork;
  queue_.impl = this;
  queue_.defaultCenter = &center_;
}

namespace {

// Stores in `slot` what `wrap` makes of the function at `address`, or clears
// it when `address` is null.
template <typename Function, typename Slot, typename Wrap>
void store(void* address, Slot& slot, Wrap wrap) {
  slot = nullptr;
  if (address != nullptr) slot = wrap(as<Function>(address));
}

// The entry of a query: `Handler` goes to the framework as the context of
// `trampoline`, which owns it from then on.
template <typename Function, typename Handler, typename Trampoline>
auto query(const OrvaleMRDispatchQueue* queue, Trampoline trampoline) {
  return [queue, trampoline](Function function) {
    return [function, queue, trampoline](Handler handler) {
      auto owned = std::make_unique<Handler>(std::move(handler));
      function(queue, trampoline, owned.release());
    };
  };
}

}  // namespace

void FrameworkBinding::bind(MediaRemoteEntry entry, void* address, MediaRemoteTable& mr) {
  const OrvaleMRDispatchQueue* queue = &queue_;
  const auto identifier = [](auto function) {
    return [function](const NowPlayingClient& client) {
      return copyIdentifier(function(clientRef(client)));
    };
  };
  switch (entry) {
    case MediaRemoteEntry::registerForNowPlayingNotifications:
      return store<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(
          address, mr.registerForNowPlayingNotifications,
          [queue](auto function) { return [function, queue] { function(queue); }; });
    case MediaRemoteEntry::getNowPlayingInfo:
      return store<MRMediaRemoteGetNowPlayingInfoFunction>(
          address, mr.getNowPlayingInfo, [queue](auto function) {
            return [function, queue](InfoDictionary storage, InfoHandler handler) {
              auto request = std::make_unique<InfoRequest>(
                  InfoRequest{std::move(storage), std::move(handler)});
              function(queue, &onInfo, request.release());
            };
          });
    case MediaRemoteEntry::getNowPlayingApplicationIsPlaying:
      return store<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>(
          address, mr.getNowPlayingApplicationIsPlaying,
          query<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction, PlayingHandler>(
              queue, &onIsPlaying));
    case MediaRemoteEntry::getNowPlayingClient:
      return store<MRMediaRemoteGetNowPlayingClientFunction>(
          address, mr.getNowPlayingClient,
          query<MRMediaRemoteGetNowPlayingClientFunction, ClientHandler>(queue, &onClient));
    case MediaRemoteEntry::clientGetBundleIdentifier:
      return store<MRNowPlayingClientGetBundleIdentifierFunction>(
          address, mr.clientGetBundleIdentifier, identifier);
    case MediaRemoteEntry::clientGetParentAppBundleIdentifier:
      return store<MRNowPlayingClientGetParentAppBundleIdentifierFunction>(
          address, mr.clientGetParentAppBundleIdentifier, identifier);
    case MediaRemoteEntry::sendCommand:
      return store<MRMediaRemoteSendCommandFunction>(address, mr.sendCommand, [](auto function) {
        return [function](std::int32_t command) { (void)function(command, nullptr); };
      });
    case MediaRemoteEntry::setElapsedTime:
      return store<MRMediaRemoteSetElapsedTimeFunction>(
          address, mr.setElapsedTime,
          [](auto function) { return [function](double seconds) { function(seconds); }; });
  }
}

void FrameworkBinding::submit(OrvaleMRWorkFunction work, void* context) noexcept {
  try {
    MutexLock lock(mutex_);
    submitted_.push_back({work, context});
    if (std::exchange(drainQueued_, true)) return;  // the queued turn runs it
  } catch (...) {
    return;  // out of memory: the work is lost, and with it the query it answers
  }
  queueDrain();
}

void FrameworkBinding::queueDrain() noexcept {
  try {
    mainQueue_.async([this] { drain(); });
  } catch (...) {
    // out of memory: what was submitted is lost, and with it the queries it answers
    MutexLock lock(mutex_);
    submitted_.clear();
    next_ = 0;
    drainQueued_ = false;
  }
}

void FrameworkBinding::drain() noexcept {
  for (int ran = 0; ran < kWorkPerTurn; ++ran) {
    Submitted next{};
    {
      MutexLock lock(mutex_);
      if (next_ == submitted_.size()) {
        submitted_.clear();
        next_ = 0;
        drainQueued_ = false;
        return;
      }
      next = submitted_[next_++];
    }
    try {
      next.work(next.context);
    } catch (...) {
      // a task that throws is dropped, as the main queue drops one
    }
  }
  queueDrain();  // more is waiting: the main queue's other work runs first
}

bool FrameworkBinding::attach(void* address) noexcept {
  if (address == nullptr || watch_ == nullptr) return false;
  return as<OrvaleMRMediaRemoteAttachToQueueFunction>(address)(&queue_, &watchHandle_) != 0;
}

void FrameworkBinding::armWatch(int fd, short events, std::uint64_t deadlineUs,
                                OrvaleMRWorkFunction fired, void* context) noexcept {
  try {
    watch_->arm(fd, events, deadlineUs, fired, context);
    return;
  } catch (...) {
    // the loop could not watch: the framework looks again a little later
  }
  if (fired == nullptr) return;
  try {
    mainQueue_.after(kWatchRetry, [fired, context] { fired(context); });
  } catch (...) {
    // out of memory as well: the framework is woken by its next call
  }
}

bool DlFrameworkLoader::open(const char* path) {
  static_assert(RTLD_LAZY == 1, "mode 1 is lazy binding with no other flag");
  handle_ = ::dlopen(path, 1);
  if (handle_ != nullptr) {
    (void)binding_.attach(::dlsym(handle_, ORVALE_MR_ATTACH_TO_QUEUE));
    return true;
  }
  (void)std::fprintf(
      stderr, "OrvaleMediaRemoteHelper: cannot load the MediaRemote framework at %s\n", path);
  return false;
}

void DlFrameworkLoader::lookUp(MediaRemoteEntry entry, MediaRemoteTable& mr) {
  binding_.bind(entry, ::dlsym(handle_, kMediaRemoteSymbols[static_cast<int>(entry)]), mr);
}

}  // namespace orvale::mediaremote
