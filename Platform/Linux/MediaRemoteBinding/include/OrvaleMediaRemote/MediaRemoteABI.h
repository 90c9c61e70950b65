/*
 * The stand-in MediaRemote ABI: the C interface between the now-playing
 * bridge (libOrvaleMediaRemoteHelper) and a MediaRemote framework that it
 * opens by path at run time.
 *
 * On macOS the bridge binds Apple's private MediaRemote framework, whose
 * functions take dispatch queues, blocks and CoreFoundation objects. Linux has
 * none of these, so a stand-in framework is a shared library that exports the
 * same eight symbol names with the C types below. Nothing here is Linux
 * specific; the header uses only C99.
 *
 * Ownership and threads, for every function:
 *  - A queue argument is the bridge's main queue. Every callback must be run
 *    exactly once, later, by handing it to that queue with `submit`; never by
 *    calling it directly. `submit` may be called from any thread.
 *  - A callback is a function pointer plus an opaque context. The framework
 *    passes the context back unchanged and never frees it.
 *  - Every pointer that the framework passes to a callback (the info, its keys
 *    and bytes, the client) needs to stay valid only while that callback runs.
 *    The bridge copies what it keeps.
 *  - Strings are UTF-8. A string value that is not valid UTF-8 is treated as a
 *    value of another kind (dropped from records); a bundle identifier that is
 *    not valid UTF-8 is treated as null.
 *
 * Details, records and examples: docs/mediaremote-bridge.md.
 */
#ifndef ORVALE_MEDIAREMOTE_MEDIAREMOTEABI_H_
#define ORVALE_MEDIAREMOTE_MEDIAREMOTEABI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Notification center ------------------------------------------------ */

/* The three change notifications the framework posts, by name, to the
 * default notification center once registration has happened. */
#define ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE \
  "kMRMediaRemoteNowPlayingInfoDidChangeNotification"
#define ORVALE_MR_NOTIFICATION_IS_PLAYING_DID_CHANGE \
  "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification"
#define ORVALE_MR_NOTIFICATION_APPLICATION_DID_CHANGE \
  "kMRMediaRemoteNowPlayingApplicationDidChangeNotification"

/* The process's default notification center (the bridge's own).
 * `post` may be called from any thread; `name` is copied before it returns.
 * Observers run later on the queue they were added with. */
typedef struct OrvaleMRNotificationCenter {
  void (*post)(const struct OrvaleMRNotificationCenter* center, const char* name);
  void* impl; /* the bridge's; the framework never touches it */
} OrvaleMRNotificationCenter;

/* ---- Queue ------------------------------------------------------------- */

typedef void (*OrvaleMRWorkFunction)(void* context);

/* A serial queue: the bridge's main queue. `submit` runs `work(context)`
 * later, on the queue's thread, in submission order; it is safe from any
 * thread and never runs the work before it returns.
 *
 * `defaultCenter` is the process's default notification center. On macOS the
 * framework reaches that center as a process global; here it comes with the
 * queue handed to MRMediaRemoteRegisterForNowPlayingNotifications, the one
 * handle the framework receives at registration. It stays valid for the life
 * of the process. */
typedef struct OrvaleMRDispatchQueue {
  void (*submit)(const struct OrvaleMRDispatchQueue* queue, OrvaleMRWorkFunction work,
                 void* context);
  void* impl; /* the bridge's; the framework never touches it */
  const OrvaleMRNotificationCenter* defaultCenter;
} OrvaleMRDispatchQueue;

/* ---- Now-playing information: a dictionary of typed entries ---------------- */

/* Kinds of value. Any other number is read as ORVALE_MR_VALUE_OTHER. */
typedef enum OrvaleMRValueKind {
  ORVALE_MR_VALUE_OTHER = 0,   /* anything else: no field is read */
  ORVALE_MR_VALUE_STRING = 1,  /* bytes/length: UTF-8 text, no terminator needed */
  ORVALE_MR_VALUE_NUMBER = 2,  /* number: any double, NaN and infinities included */
  ORVALE_MR_VALUE_DATE = 3,    /* number: seconds since 1970-01-01 00:00:00 UTC, finite */
  ORVALE_MR_VALUE_DATA = 4,    /* bytes/length: raw bytes, length may be 0 */
  ORVALE_MR_VALUE_BOOLEAN = 5  /* boolean: 0 is false, anything else true */
} OrvaleMRValueKind;

typedef struct OrvaleMRValue {
  int32_t kind; /* an OrvaleMRValueKind */
  const void* bytes;
  size_t length;
  double number;
  unsigned char boolean;
} OrvaleMRValue;

/* One entry; `key` is a NUL-terminated UTF-8 string. An entry with a null key
 * is skipped. When a key appears twice, the later entry wins. */
typedef struct OrvaleMRInfoEntry {
  const char* key;
  OrvaleMRValue value;
} OrvaleMRInfoEntry;

typedef struct OrvaleMRInfo {
  const OrvaleMRInfoEntry* entries;
  size_t count;
} OrvaleMRInfo;

/* Keys the bridge reads. */
#define ORVALE_MR_INFO_TITLE "kMRMediaRemoteNowPlayingInfoTitle"
#define ORVALE_MR_INFO_ARTIST "kMRMediaRemoteNowPlayingInfoArtist"
#define ORVALE_MR_INFO_ALBUM "kMRMediaRemoteNowPlayingInfoAlbum"
#define ORVALE_MR_INFO_DURATION "kMRMediaRemoteNowPlayingInfoDuration"
#define ORVALE_MR_INFO_ELAPSED_TIME "kMRMediaRemoteNowPlayingInfoElapsedTime"
#define ORVALE_MR_INFO_PLAYBACK_RATE "kMRMediaRemoteNowPlayingInfoPlaybackRate"
#define ORVALE_MR_INFO_TIMESTAMP "kMRMediaRemoteNowPlayingInfoTimestamp"
#define ORVALE_MR_INFO_ARTWORK_DATA "kMRMediaRemoteNowPlayingInfoArtworkData"
/* Optional, a number beside the artwork: the identity of its bytes. A
 * framework that gives one gives the same value, an integer from 1 to 2^53,
 * only for the same bytes, for as long as it stays loaded; the bridge then
 * keeps the bytes it holds under that identity without comparing them. */
#define ORVALE_MR_INFO_ARTWORK_IDENTITY "OrvaleMRNowPlayingInfoArtworkIdentity"

/* ---- The now-playing client ---------------------------------------------- */

/* Opaque; the bridge passes it only to the two bundle-identifier functions,
 * and only while the client callback runs. */
typedef struct OrvaleMRNowPlayingClient* OrvaleMRNowPlayingClientRef;

/* ---- Callbacks ----------------------------------------------------------- */

/* `info` may be null: no now-playing information. */
typedef void (*OrvaleMRInfoCallback)(void* context, const OrvaleMRInfo* info);
/* `playing` is nonzero when the now-playing application is playing. */
typedef void (*OrvaleMRIsPlayingCallback)(void* context, unsigned char playing);
/* `client` may be null. */
typedef void (*OrvaleMRClientCallback)(void* context, OrvaleMRNowPlayingClientRef client);

/* ---- The eight functions, as function-pointer types and prototypes ------ */

/* Called once with the main queue; from then on the framework posts the three
 * notifications above to queue->defaultCenter whenever the information, the
 * playing state or the now-playing application changes. */
typedef void (*MRMediaRemoteRegisterForNowPlayingNotificationsFunction)(
    const OrvaleMRDispatchQueue* queue);
typedef void (*MRMediaRemoteGetNowPlayingInfoFunction)(const OrvaleMRDispatchQueue* queue,
                                                       OrvaleMRInfoCallback callback,
                                                       void* context);
typedef void (*MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction)(
    const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback, void* context);
typedef void (*MRMediaRemoteGetNowPlayingClientFunction)(const OrvaleMRDispatchQueue* queue,
                                                         OrvaleMRClientCallback callback,
                                                         void* context);
/* Both return a NUL-terminated UTF-8 string owned by the client, or null. */
typedef const char* (*MRNowPlayingClientGetBundleIdentifierFunction)(
    OrvaleMRNowPlayingClientRef client);
typedef const char* (*MRNowPlayingClientGetParentAppBundleIdentifierFunction)(
    OrvaleMRNowPlayingClientRef client);
/* `command`: 0 play, 1 pause, 2 toggle, 4 next track, 5 previous track (the
 * bridge never sends others). `options` is always null. The result (nonzero
 * when accepted) is ignored. */
typedef unsigned char (*MRMediaRemoteSendCommandFunction)(int32_t command, const void* options);
/* The new playback position in seconds, passed on unclamped. */
typedef void (*MRMediaRemoteSetElapsedTimeFunction)(double seconds);

/* ---- Optional: the framework served on the main queue's thread ---------- */

/* A framework may export one more function, OrvaleMRMediaRemoteAttachToQueue,
 * to do its I/O on the main queue's thread instead of a thread of its own. A
 * bridge that finds it calls it once, on the main queue's thread, before any
 * of the eight functions; a bridge that does not find it, and a framework
 * that does not export it or declines, work as without it. */

/* The bridge's watch of one descriptor and one deadline for the framework.
 * `arm` asks for `fired(context)` to run once, later, on the main queue's
 * thread: when `fd` is ready for one of `events` (poll(2) bits, POLLIN and
 * POLLOUT; -1 watches no descriptor) or when CLOCK_MONOTONIC reaches
 * `deadlineUs` (microseconds; UINT64_MAX: none), whichever comes first. Each
 * call replaces the one before; a null `fired` disarms. Readiness is reported
 * as an edge: the framework reads the descriptor until it would block before
 * it arms again. It disarms before it closes a descriptor it watches.
 * Called on the main queue's thread only. */
typedef struct OrvaleMRDescriptorWatch {
  void (*arm)(const struct OrvaleMRDescriptorWatch* watch, int fd, short events,
              uint64_t deadlineUs, OrvaleMRWorkFunction fired, void* context);
  void* impl; /* the bridge's; the framework never touches it */
} OrvaleMRDescriptorWatch;

#define ORVALE_MR_ATTACH_TO_QUEUE "OrvaleMRMediaRemoteAttachToQueue"

/* Nonzero: from now on the framework runs on `queue`'s thread through
 * `watch` and starts no thread for its I/O; the bridge calls every function
 * of the framework on that thread. Zero: it declined (it has started
 * already); nothing changed. Both handles live as long as the process. */
typedef unsigned char (*OrvaleMRMediaRemoteAttachToQueueFunction)(
    const OrvaleMRDispatchQueue* queue, const OrvaleMRDescriptorWatch* watch);

/* Prototypes for framework implementers. The bridge never links against
 * them: it looks the names up with dlsym. */
void MRMediaRemoteRegisterForNowPlayingNotifications(const OrvaleMRDispatchQueue* queue);
void MRMediaRemoteGetNowPlayingInfo(const OrvaleMRDispatchQueue* queue,
                                    OrvaleMRInfoCallback callback, void* context);
void MRMediaRemoteGetNowPlayingApplicationIsPlaying(const OrvaleMRDispatchQueue* queue,
                                                    OrvaleMRIsPlayingCallback callback,
                                                    void* context);
void MRMediaRemoteGetNowPlayingClient(const OrvaleMRDispatchQueue* queue,
                                      OrvaleMRClientCallback callback, void* context);
const char* MRNowPlayingClientGetBundleIdentifier(OrvaleMRNowPlayingClientRef client);
const char* MRNowPlayingClientGetParentAppBundleIdentifier(OrvaleMRNowPlayingClientRef client);
unsigned char MRMediaRemoteSendCommand(int32_t command, const void* options);
void MRMediaRemoteSetElapsedTime(double seconds);
unsigned char OrvaleMRMediaRemoteAttachToQueue(const OrvaleMRDispatchQueue* queue,
                                               const OrvaleMRDescriptorWatch* watch);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVALE_MEDIAREMOTE_MEDIAREMOTEABI_H_ */
