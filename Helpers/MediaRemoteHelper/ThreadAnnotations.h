// Clang thread-safety annotations for the bridge (checked with
// -Wthread-safety in the clang builds; empty elsewhere) and a mutex that
// carries them, since the standard library's mutex is not annotated.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVALE_MR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVALE_MR_THREAD_ANNOTATION(x)
#endif

#define ORVALE_MR_CAPABILITY(x) ORVALE_MR_THREAD_ANNOTATION(capability(x))
#define ORVALE_MR_SCOPED_CAPABILITY ORVALE_MR_THREAD_ANNOTATION(scoped_lockable)
#define ORVALE_MR_GUARDED_BY(x) ORVALE_MR_THREAD_ANNOTATION(guarded_by(x))
#define ORVALE_MR_ACQUIRE(...) ORVALE_MR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVALE_MR_RELEASE(...) ORVALE_MR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVALE_MR_EXCLUDES(...) ORVALE_MR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace orvale::mediaremote {

class ORVALE_MR_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ORVALE_MR_ACQUIRE() { mutex_.lock(); }
  void unlock() ORVALE_MR_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class ORVALE_MR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ORVALE_MR_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ORVALE_MR_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace orvale::mediaremote
