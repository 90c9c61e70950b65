// The Linux binding of a MediaRemote framework: a stand-in framework that
// exports the eight symbols with the C ABI of MediaRemoteABI.h, opened with
// dlopen. FrameworkBinding turns each symbol into its entry of the core's
// table `mr` (trampolines for the queue handle, the notification center and
// the callbacks, and the copy of the info); DlFrameworkLoader is the core's
// MediaRemoteLoader over dlopen and dlsym. A framework that exports the
// optional attach is attached to the main queue through a descriptor watch
// on the bridge's loop, when the loader is given one.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "EventLoop/AsioDescriptorWatch.h"
#include "MediaRemoteHelper/MediaRemote.h"
#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "MediaRemoteHelper/Ports.h"

namespace orvale::mediaremote {

// Copies the framework's info into `into`, replacing what it held and reusing
// its memory: entries under the same keys are copied over in place (text
// into the same string), the same bytes under the same key are kept as they
// are, signature included, and other bytes reuse the memory of data held.
// Null gives the empty dictionary;
// entries with a null key are skipped; a later entry replaces an earlier one
// with the same key; a string that is not valid UTF-8, a date that is not
// finite and an unknown kind are copied as OtherValue.
void copyInfo(const OrvaleMRInfo* info, InfoDictionary& into);

// How long an attached framework waits for its next round when the loop
// cannot watch its descriptor.
inline constexpr std::chrono::milliseconds kWatchRetry{100};

// The most work of the framework run in one turn of the main queue.
inline constexpr int kWorkPerTurn = 16;

class FrameworkBinding {
 public:
  // `queue` and `center` must outlive the binding, which lives as long as
  // the framework may call it (the life of the process).
  // `watch`, when given, is offered to a framework that can be attached.
  FrameworkBinding(MainQueue& queue, NotificationPoster& center,
                   AsioDescriptorWatch* watch = nullptr) noexcept;
  FrameworkBinding(const FrameworkBinding&) = delete;
  FrameworkBinding& operator=(const FrameworkBinding&) = delete;

  // Stores in `mr` the entry for the framework function at `address`, or
  // clears it when `address` is null. `address` must have the entry's type in
  // MediaRemoteABI.h.
  void bind(MediaRemoteEntry entry, void* address, MediaRemoteTable& mr);

  // The queue handle every call is given, its defaultCenter included.
  const OrvaleMRDispatchQueue* queueHandle() const noexcept { return &queue_; }

  // Attaches the framework whose attach function is at `address` (null:
  // none) to the queue, when the binding has a watch; true when it accepted.
  // REQUIRES: the main queue's thread, before any other framework call.
  bool attach(void* address) noexcept;

  // The attached framework's arm: the watch's, or, when the loop cannot
  // watch, `fired` queued kWatchRetry later.
  void armWatch(int fd, short events, std::uint64_t deadlineUs, OrvaleMRWorkFunction fired,
                void* context) noexcept;

  // The queue handle's submit: `work(context)` runs later on the main queue,
  // after the work submitted before it. Work submitted while the main queue
  // runs earlier work of the framework runs in the same turn of the main
  // queue, up to kWorkPerTurn: a query chain (info, playing state, client)
  // is one turn, not three. A task that throws is dropped. When nothing can
  // be queued (out of memory), the work is lost. Safe from any thread.
  void submit(OrvaleMRWorkFunction work, void* context) noexcept ORVALE_EXCLUDES(mutex_);

 private:
  struct Submitted {
    OrvaleMRWorkFunction work;
    void* context;
  };
  void queueDrain() noexcept ORVALE_EXCLUDES(mutex_);
  void drain() noexcept ORVALE_EXCLUDES(mutex_);

  MainQueue& mainQueue_;
  AsioDescriptorWatch* watch_;
  Mutex mutex_;
  // Submitted work from `next_` on; its memory is kept.
  std::vector<Submitted> submitted_ ORVALE_GUARDED_BY(mutex_);
  std::size_t next_ ORVALE_GUARDED_BY(mutex_) = 0;
  bool drainQueued_ ORVALE_GUARDED_BY(mutex_) = false;  // a turn that runs them is queued
  OrvaleMRDispatchQueue queue_{};
  OrvaleMRNotificationCenter center_{};
  OrvaleMRDescriptorWatch watchHandle_{};
};

class DlFrameworkLoader final : public MediaRemoteLoader {
 public:
  DlFrameworkLoader(MainQueue& queue, NotificationPoster& center,
                    AsioDescriptorWatch* watch = nullptr) noexcept
      : binding_(queue, center, watch) {}

  // dlopen in mode 1 (lazy binding, no other flag); the handle is never
  // closed. When it fails, says on standard error which path it tried.
  // When it opens, attaches the framework if it can be (see attach above).
  bool open(const char* path) override;
  void lookUp(MediaRemoteEntry entry, MediaRemoteTable& mr) override;

 private:
  FrameworkBinding binding_;
  void* handle_ = nullptr;
};

}  // namespace orvale::mediaremote
