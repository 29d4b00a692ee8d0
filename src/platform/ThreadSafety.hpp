#pragma once

// What guards what, said so that clang checks it (-Wthread-safety): a field names the mutex that
// guards it, a function the mutexes it needs held or must not hold. Other compilers read nothing
// here. The standard mutex carries no such marks in libstdc++, so the library's own code locks a
// Mutex through a MutexLock.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BB_THREAD_ANNOTATION(x)
#endif

#define BB_CAPABILITY(name) BB_THREAD_ANNOTATION(capability(name))
#define BB_SCOPED_CAPABILITY BB_THREAD_ANNOTATION(scoped_lockable)
#define BB_GUARDED_BY(mutex) BB_THREAD_ANNOTATION(guarded_by(mutex))
#define BB_PT_GUARDED_BY(mutex) BB_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define BB_REQUIRES(...) BB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BB_EXCLUDES(...) BB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BB_ACQUIRE(...) BB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BB_RELEASE(...) BB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BB_ACQUIRED_AFTER(...) BB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define BB_ACQUIRED_BEFORE(...) BB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

namespace browser_bridge::platform {

// A standard mutex that the analysis knows.
class BB_CAPABILITY("mutex") Mutex {
 public:
  void lock() BB_ACQUIRE() { mutex_.lock(); }
  void unlock() BB_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope; a condition variable may let go of it and take it again while it
// waits (std::condition_variable_any takes a MutexLock).
class BB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) BB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() BB_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() BB_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() BB_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace browser_bridge::platform
