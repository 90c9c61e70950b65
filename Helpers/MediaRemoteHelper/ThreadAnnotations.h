// Clang thread-safety annotations (checked with -Wthread-safety in the clang
// builds; empty elsewhere) and a mutex that carries them, since the standard
// library's mutex is not annotated.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVALE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVALE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVALE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVALE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVALE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVALE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) ORVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) ORVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVALE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVALE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvale::mediaremote {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace orvale::mediaremote
