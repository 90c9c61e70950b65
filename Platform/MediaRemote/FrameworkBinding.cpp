/*
 * Adapts the C functions of the MediaRemote framework to the C++ callables of a MediaRemoteTable.
 * DlFrameworkLoader opens the library, then looks up one symbol at a time and has
 * FrameworkBinding::bind() wrap the address. A query moves its handler to the heap and passes it
 * as the C context pointer; the matching callback takes it back, converts the arguments and runs
 * it. In the other direction, the framework reaches the C++ queue and notification center through
 * the queue_ and center_ structs. Exceptions from handlers stop at the C boundary.
 */
#include "FrameworkBinding.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "Utf8.h"

namespace orvale::mediaremote {

namespace {

std::string_view bytesOf(const OrvaleMRValue& value) {
  // A null pointer with a nonzero length also gives an empty view, so callers need no null check
  // of their own.
  if (value.bytes == nullptr || value.length == 0) return {};
  return {static_cast<const char*>(value.bytes), value.length};
}

// `spare` lends its memory to a data value.
InfoValue copyValue(const OrvaleMRValue& value, std::vector<std::string>& spare) {
  switch (value.kind) {
    case ORVALE_MR_VALUE_STRING: {
      const std::string_view text = bytesOf(value);
      // Invalid text becomes an OtherValue instead of being dropped, so its key still appears in
      // the dictionary.
      if (!isValidUtf8(text)) return OtherValue{};
      return StringValue{std::string(text)};
    }
    case ORVALE_MR_VALUE_NUMBER:
      return NumberValue{value.number};
    case ORVALE_MR_VALUE_DATE:
      // NaN and infinity are refused for dates only; plain numbers pass through as they come.
      if (!std::isfinite(value.number)) return OtherValue{};
      return DateValue{value.number};
    case ORVALE_MR_VALUE_DATA: {
      std::string bytes;
      // Reusing an old string saves an allocation when its capacity suffices; assign() then
      // replaces its former contents entirely.
      if (!spare.empty()) {
        bytes = std::move(spare.back());
        spare.pop_back();
      }
      bytes.assign(bytesOf(value));
      return DataValue{std::move(bytes)};
    }
    case ORVALE_MR_VALUE_BOOLEAN:
      return BooleanValue{value.boolean != 0};
    // The kind comes from C and may hold a value outside the known ones.
    default:
      return OtherValue{};
  }
}

// A bundle identifier the caller does not own, copied; none for null and for
// text that is not UTF-8.
std::optional<std::string> copyIdentifier(const char* identifier) {
  if (identifier == nullptr) return std::nullopt;
  std::string_view text(identifier);
  if (!isValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

// The client is an opaque handle: onClient() casts the framework's pointer to NowPlayingClient and
// this casts it back, so the framework receives the same address it gave. The const_cast is needed
// because the C type is not const.
OrvaleMRNowPlayingClientRef clientRef(const NowPlayingClient& client) {
  return reinterpret_cast<OrvaleMRNowPlayingClientRef>(const_cast<NowPlayingClient*>(&client));
}

// dlsym() yields an untyped address, so the compiler cannot check it: Function must match the
// symbol's real signature.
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
  // Ownership is taken before anything else, so each way out frees the request. The framework must
  // therefore invoke the callback at most once per context; a second call would use freed memory.
  const std::unique_ptr<InfoRequest> request(static_cast<InfoRequest*>(context));
  if (!request) return;
  try {
    // The storage still holds the dictionary passed in with the query. It is refilled in place and
    // then handed to the handler, which can pass it to the next query.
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

void submit(const OrvaleMRDispatchQueue* handle, OrvaleMRWorkFunction work,
            void* context) noexcept {
  if (handle == nullptr || work == nullptr) return;
  try {
    // The impl pointer is the MainQueue stored by the FrameworkBinding constructor, and the cast
    // relies on that. Only the raw context is captured, so if the work never runs, nothing here
    // frees it.
    static_cast<MainQueue*>(handle->impl)->async([work, context] { work(context); });
  } catch (...) {
    // out of memory: the work is lost, and with it the query it answers
  }
}

void post(const OrvaleMRNotificationCenter* center, const char* name) noexcept {
  if (center == nullptr || name == nullptr) return;
  static_cast<NotificationCenter*>(center->impl)->post(name);
}

}  // namespace

void copyInfo(const OrvaleMRInfo* info, InfoDictionary& into) {
  // Buffers of old data values are moved out before clear() would destroy them. Two old data
  // values can serve the first two new ones; a third allocates afresh, and leftovers are freed on
  // return.
  std::vector<std::string> spare;
  for (auto& [key, value] : into) {
    if (auto* data = std::get_if<DataValue>(&value)) spare.push_back(std::move(data->bytes));
  }
  into.clear();
  // The clear comes first, so a null info yields an empty dictionary and not the previous track's
  // values.
  if (info == nullptr || info->entries == nullptr) return;
  for (std::size_t i = 0; i < info->count; ++i) {
    const OrvaleMRInfoEntry& entry = info->entries[i];
    if (entry.key == nullptr) continue;
    // If a key occurs twice, the later entry wins.
    into.insert_or_assign(std::string(entry.key), copyValue(entry.value, spare));
  }
}

// The C structs point at each other and at the arguments, without owning them. The queue and
// center must outlive this object, and the object must stay at its address while the framework may
// use &queue_.
FrameworkBinding::FrameworkBinding(MainQueue& queue, NotificationCenter& center) noexcept {
  center_.post = &post;
  center_.impl = &center;
  queue_.submit = &submit;
  queue_.impl = &queue;
  queue_.defaultCenter = &center_;
}

// Each case empties its slot first, so a missing symbol leaves an empty function that callers can
// test for, even when the table was bound before. The wrappers for notifications and queries
// capture a pointer to queue_, so this binding must outlive their use.
void FrameworkBinding::bind(MediaRemoteEntry entry, void* address, MediaRemoteTable& mr) {
  const OrvaleMRDispatchQueue* queue = &queue_;
  switch (entry) {
    case MediaRemoteEntry::registerForNowPlayingNotifications:
      mr.registerForNowPlayingNotifications = nullptr;
      if (address == nullptr) return;
      mr.registerForNowPlayingNotifications =
          [function = as<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(address),
           queue] { function(queue); };
      return;
    case MediaRemoteEntry::getNowPlayingInfo:
      mr.getNowPlayingInfo = nullptr;
      if (address == nullptr) return;
      mr.getNowPlayingInfo = [function = as<MRMediaRemoteGetNowPlayingInfoFunction>(address),
                              queue](InfoDictionary storage, InfoHandler handler) {
        // The request is fully built before release() gives it up, so a failed allocation leaks
        // nothing. From the call on, onInfo() is its owner.
        auto request = std::make_unique<InfoRequest>(
            InfoRequest{std::move(storage), std::move(handler)});
        function(queue, &onInfo, request.release());
      };
      return;
    case MediaRemoteEntry::getNowPlayingApplicationIsPlaying:
      mr.getNowPlayingApplicationIsPlaying = nullptr;
      if (address == nullptr) return;
      mr.getNowPlayingApplicationIsPlaying =
          [function = as<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>(address),
           queue](PlayingHandler handler) {
            auto owned = std::make_unique<PlayingHandler>(std::move(handler));
            function(queue, &onIsPlaying, owned.release());
          };
      return;
    case MediaRemoteEntry::getNowPlayingClient:
      mr.getNowPlayingClient = nullptr;
      if (address == nullptr) return;
      mr.getNowPlayingClient = [function = as<MRMediaRemoteGetNowPlayingClientFunction>(address),
                                queue](ClientHandler handler) {
        auto owned = std::make_unique<ClientHandler>(std::move(handler));
        function(queue, &onClient, owned.release());
      };
      return;
    case MediaRemoteEntry::clientGetBundleIdentifier:
      mr.clientGetBundleIdentifier = nullptr;
      if (address == nullptr) return;
      // The returned text belongs to the framework, so it is copied before the wrapper returns.
      mr.clientGetBundleIdentifier =
          [function = as<MRNowPlayingClientGetBundleIdentifierFunction>(address)](
              const NowPlayingClient& client) { return copyIdentifier(function(clientRef(client))); };
      return;
    case MediaRemoteEntry::clientGetParentAppBundleIdentifier:
      mr.clientGetParentAppBundleIdentifier = nullptr;
      if (address == nullptr) return;
      mr.clientGetParentAppBundleIdentifier =
          [function = as<MRNowPlayingClientGetParentAppBundleIdentifierFunction>(address)](
              const NowPlayingClient& client) { return copyIdentifier(function(clientRef(client))); };
      return;
    case MediaRemoteEntry::sendCommand:
      mr.sendCommand = nullptr;
      if (address == nullptr) return;
      // The result is discarded, so the caller cannot learn whether the command was accepted.
      mr.sendCommand = [function = as<MRMediaRemoteSendCommandFunction>(address)](
                           std::int32_t command) { (void)function(command, nullptr); };
      return;
    case MediaRemoteEntry::setElapsedTime:
      mr.setElapsedTime = nullptr;
      if (address == nullptr) return;
      mr.setElapsedTime = [function = as<MRMediaRemoteSetElapsedTimeFunction>(address)](
                              double seconds) { function(seconds); };
      return;
  }
}

bool DlFrameworkLoader::open(const char* path) {
  // Ties the literal mode in the next call to the platform's RTLD_LAZY; where the values differ,
  // the build stops.
  static_assert(RTLD_LAZY == 1, "mode 1 is lazy binding with no other flag");
  handle_ = ::dlopen(path, 1);
  if (handle_ != nullptr) return true;
  (void)std::fprintf(stderr, "OrvaleMediaRemoteHelper: cannot load the MediaRemote framework at %s\n",
                     path);
  return false;
}

void DlFrameworkLoader::lookUp(MediaRemoteEntry entry, MediaRemoteTable& mr) {
  // The enum value indexes kMediaRemoteSymbols, so the two must keep the same order. Call this
  // only after open() has returned true: in glibc a null handle means the default search scope,
  // not an error. A symbol that is not found arrives in bind() as null.
  binding_.bind(entry, ::dlsym(handle_, kMediaRemoteSymbols[static_cast<int>(entry)]), mr);
}

}  // namespace orvale::mediaremote
