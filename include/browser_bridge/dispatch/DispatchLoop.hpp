#pragma once

// The bridge service on a Dispatch queue: the main queue (a Cocoa application's main thread, or a
// program that calls dispatch_main()) or a serial queue of the host's. Header-only; the CMake
// target BrowserBridge::DispatchLoop (pkg-config browser-bridge-dispatch) brings libdispatch.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/dispatch/DispatchPrelude.h"

namespace browser_bridge {

// The loop of a serial Dispatch queue: every task runs as a function submitted to it
// (dispatch_async_f), in the order posted, never inside post(). Delays run on the boot clock,
// which counts on while the machine sleeps: on Linux a timerfd of CLOCK_BOOTTIME watched by a
// read source on the queue, on the Mac a timer source on DISPATCH_MONOTONICTIME_NOW
// (mach_continuous_time). Dispatch's default clock stops counting during sleep on both.
//
// Threads: the loop's "thread" is whichever thread runs the queue's functions at the time, told by
// a queue-specific key; for the main queue, the main thread too, also outside the queue's
// functions (a host's main() before it calls dispatch_main(), which ends the main thread and
// leaves the main queue to Dispatch's own threads).
//
// Lifetime: it retains the queue. A queue never quits: tasks posted before the loop went still
// run, and the service's hold it weakly; its timers are cancelled with their Timer objects.
class DispatchMainLoop final : public MainLoop {
 public:
  // The main queue.
  DispatchMainLoop() : DispatchMainLoop(dispatch_get_main_queue()) {}
  // `queue`, which must be serial; nullptr for the main queue.
  explicit DispatchMainLoop(dispatch_queue_t queue)
      : queue_(queue != nullptr ? queue : dispatch_get_main_queue()),
        main_(queue_ == dispatch_get_main_queue()) {
    dispatch_retain(queue_);
    dispatch_queue_set_specific(queue_, &key_, this, nullptr);
  }
  ~DispatchMainLoop() override {
    dispatch_queue_set_specific(queue_, &key_, nullptr, nullptr);
    dispatch_release(queue_);
  }
  DispatchMainLoop(const DispatchMainLoop&) = delete;
  DispatchMainLoop& operator=(const DispatchMainLoop&) = delete;

  dispatch_queue_t queue() const { return queue_; }

  void post(Task task) override { dispatch_async_f(queue_, new Task(std::move(task)), &runPosted); }

  std::unique_ptr<Timer> after(Seconds delay, Task task) override {
    auto* delayed = new Delayed{std::move(task), nullptr, -1};
#if defined(__linux__)
    delayed->fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (delayed->fd >= 0) {
      itimerspec setting{};
      setting.it_value = timespecOf(delay);
      ::timerfd_settime(delayed->fd, 0, &setting, nullptr);
      delayed->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ,
                                               static_cast<uintptr_t>(delayed->fd), 0, queue_);
    } else {
      // No descriptor left: the task still runs, on Dispatch's own clock.
      delayed->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
      dispatch_source_set_timer(delayed->source,
                                dispatch_time(DISPATCH_TIME_NOW, nanoseconds(delay)),
                                DISPATCH_TIME_FOREVER, 0);
    }
#else
    delayed->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
    dispatch_source_set_timer(delayed->source,
                              dispatch_time(DISPATCH_MONOTONICTIME_NOW, nanoseconds(delay)),
                              DISPATCH_TIME_FOREVER, 0);
#endif
    dispatch_set_context(delayed->source, delayed);
    dispatch_source_set_event_handler_f(delayed->source, &fired);
    dispatch_source_set_cancel_handler_f(delayed->source, &cancelled);
    dispatch_retain(delayed->source);
    dispatch_resume(delayed->source);
    return std::make_unique<SourceTimer>(delayed->source);  // takes the second reference
  }

  bool isLoopThread() const noexcept override {
    return dispatch_get_specific(&key_) == this || (main_ && isMainThread());
  }

 private:
  struct Delayed {
    Task task;
    dispatch_source_t source;
    int fd;
  };

  // Destroying it cancels the source (its task is then destroyed by the cancel handler, on the
  // queue); after the task ran, cancelling again does nothing.
  struct SourceTimer final : Timer {
    explicit SourceTimer(dispatch_source_t source) : source(source) {}
    ~SourceTimer() override {
      dispatch_source_cancel(source);
      dispatch_release(source);
    }
    dispatch_source_t source;
  };

  static void runPosted(void* context) {
    std::unique_ptr<Task> task(static_cast<Task*>(context));
    (*task)();
  }

  // On the queue. Runs the task once: the source is cancelled first, so that a level-triggered
  // read source does not fire again, and the task may destroy its own timer.
  static void fired(void* context) {
    auto* delayed = static_cast<Delayed*>(context);
    if (dispatch_source_testcancel(delayed->source) != 0) return;
    dispatch_source_cancel(delayed->source);
    Task task = std::move(delayed->task);
    if (task) task();
  }

  // On the queue, once the source is cancelled and no handler of it runs any more.
  static void cancelled(void* context) {
    auto* delayed = static_cast<Delayed*>(context);
    if (delayed->fd >= 0) ::close(delayed->fd);
    dispatch_release(delayed->source);
    delete delayed;
  }

  static bool isMainThread() noexcept {
#if defined(__linux__)
    return ::syscall(SYS_gettid) == ::getpid();
#else
    return pthread_main_np() != 0;
#endif
  }

  static std::int64_t nanoseconds(Seconds delay) {
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
  }

  // At least a nanosecond: a zero it_value disarms a timerfd.
  static timespec timespecOf(Seconds delay) {
    const auto total = std::max<std::int64_t>(1, nanoseconds(delay));
    return timespec{static_cast<time_t>(total / 1'000'000'000),
                    static_cast<long>(total % 1'000'000'000)};
  }

  dispatch_queue_t const queue_;
  const bool main_;
  // Its address is this loop's queue-specific key, whose value on the queue is the loop: it tells
  // the queue's functions from other code (and from another loop's queue).
  const char key_ = 0;
};

// dispatch_main() for a C++ program's main(). It ends the main thread with pthread_exit(), whose
// unwinding must pass through the caller's frame; called directly, the call is declared nothrow
// (DISPATCH_NOTHROW), so the C++ compiler gives it no unwinding entry and the process ends in
// std::terminate. Called through a pointer that carries no such promise, the unwinding passes.
[[noreturn]] inline void runDispatchMain() {
  void (*volatile run)() = &dispatch_main;
  run();
  std::abort();  // dispatch_main() never returns
}

}  // namespace browser_bridge
