#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "platform/ThreadSafety.hpp"
#include "service/ServerVocabulary.hpp"

namespace browser_bridge {

// The share of the server's backlog that the batches alive hold. Counted up on the loop thread as
// lines are read, down wherever a batch is destroyed. When the loop finds it full it stalls, and
// the release that brings it below half wakes the loop again.
class server::LineBatch::Backlog {
 public:
  bool full() const {
    return lines_.load() >= Limits::maxBacklogLines || bytes_.load() >= Limits::maxBacklogBytes;
  }

  // Past twice the backlog not even a quiet peer is read.
  bool overfull() const {
    return lines_.load() >= 2 * Limits::maxBacklogLines ||
           bytes_.load() >= 2 * Limits::maxBacklogBytes;
  }

  void add(std::size_t lines, std::size_t bytes) {
    lines_ += lines;
    bytes_ += bytes;
  }

  // Any thread.
  void remove(std::size_t lines, std::size_t bytes) {
    lines_ -= lines;
    bytes_ -= bytes;
    if (!stalled_.load() || lines_.load() >= Limits::maxBacklogLines / 2 ||
        bytes_.load() >= Limits::maxBacklogBytes / 2) {
      return;
    }
    if (!stalled_.exchange(false)) return;
    platform::MutexLock lock(mutex_);
    if (wake_) wake_();
  }

  // On the loop thread: whether the loop must wait for a wake-up before it reads again. The flag
  // is raised before the last look, so a release that empties the backlog meanwhile either is
  // seen here or sees the flag and wakes the loop.
  bool stallIfFull() {
    if (!full()) return false;
    stalled_.store(true);
    if (full()) return true;
    stalled_.exchange(false);
    return false;
  }

  bool stalled() const { return stalled_.load(); }

  void setWake(std::function<void()> wake) BB_EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<std::size_t> lines_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> stalled_{false};
  platform::Mutex mutex_;
  std::function<void()> wake_ BB_GUARDED_BY(mutex_);  // cleared when the server goes
};

}  // namespace browser_bridge
