// Clang thread-safety annotations (checked with -Wthread-safety in the clang
// builds; empty elsewhere) and a mutex that carries them, since the standard
// library's mutex is not annotated. One copy for both deliverables.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVALE_TSA(x) __attribute__((x))
#else
#define ORVALE_TSA(x)
#endif

#define ORVALE_CAPABILITY(x) ORVALE_TSA(capability(x))
#define ORVALE_SCOPED_CAPABILITY ORVALE_TSA(scoped_lockable)
#define ORVALE_GUARDED_BY(x) ORVALE_TSA(guarded_by(x))
#define ORVALE_ACQUIRE(...) ORVALE_TSA(acquire_capability(__VA_ARGS__))
#define ORVALE_RELEASE(...) ORVALE_TSA(release_capability(__VA_ARGS__))
#define ORVALE_EXCLUDES(...) ORVALE_TSA(locks_excluded(__VA_ARGS__))

namespace orvale {

class ORVALE_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ORVALE_ACQUIRE() { mutex_.lock(); }
  void unlock() ORVALE_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class ORVALE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ORVALE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ORVALE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace orvale
