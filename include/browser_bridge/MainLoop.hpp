#pragma once

#include <memory>

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MoveOnlyFunction.hpp"

namespace browser_bridge {

// The host application's main loop, as the bridge service uses it: the thread its state, timers,
// completions and observers belong to. The library brings one for Asio
// (browser_bridge/asio/AsioLoop.hpp), GLib (browser_bridge/glib/GLibLoop.hpp) and Qt
// (browser_bridge/qt/QtLoop.hpp); a host with another loop implements the three members below.
//
// Threads: post() may be called on any thread; after() and destroying its timers on the loop's
// thread only; isLoopThread() on any thread.
//
// Lifetime: the service holds its loop through std::shared_ptr until the service is gone. A task
// the loop never runs (it quit and is not run again) must be destroyed with the loop, unrun,
// wherever the loop is destroyed; the service's tasks hold it weakly, so dropping them is safe.
class MainLoop {
 public:
  using Task = MoveOnlyFunction<void()>;

  // A delayed task that has not run yet: destroying it (on the loop's thread) cancels it, and
  // the task is then never run; it is destroyed at once or on a later turn of the loop. Destroying
  // it after the task ran does nothing. The task itself may destroy it.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~MainLoop() = default;

  // Runs `task` later on the loop's thread, after every task posted before it, and never inside
  // this call (not even on the loop's own thread).
  virtual void post(Task task) = 0;

  // Runs `task` on the loop's thread once `delay` has passed on BootClock, the monotonic clock
  // that counts on while the machine sleeps (a tap deadline stays a deadline across a suspend),
  // unless the timer returned is destroyed first. Zero or negative delays run it soon, never
  // inside this call.
  virtual std::unique_ptr<Timer> after(Seconds delay, Task task) = 0;

  // Whether the calling thread is the loop's. The service asks it on each of its calls, so it
  // must be cheap.
  virtual bool isLoopThread() const noexcept = 0;
};

}  // namespace browser_bridge
