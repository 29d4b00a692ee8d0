#pragma once

// What guards what, said so that clang checks it (-Wthread-safety): a field names the mutex that
// guards it, a function the mutexes it needs held or must not hold. Other compilers read nothing
// here. The standard mutex carries no such marks in libstdc++, so the library's own code locks a
// Mutex through a MutexLock.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define BB_ACQUIRE_SHARED(...) BB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BB_RELEASE_SHARED(...) BB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BB_RELEASE_GENERIC(...) BB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; the reason goes beside it.
#define BB_NO_THREAD_SAFETY_ANALYSIS BB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace browser_bridge::platform {

// A standard mutex that the analysis knows.
class BB_CAPABILITY("mutex") Mutex {
 public:
  void lock() BB_ACQUIRE() { mutex_.lock(); }
  void unlock() BB_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A standard shared mutex that the analysis knows: many readers, or one writer.
class BB_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() BB_ACQUIRE() { mutex_.lock(); }
  void unlock() BB_RELEASE() { mutex_.unlock(); }
  void lock_shared() BB_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() BB_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds `mutex` as one writer for its scope.
class BB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) BB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() BB_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds `mutex` as one of its readers for its scope.
class BB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) BB_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() BB_RELEASE_GENERIC() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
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
