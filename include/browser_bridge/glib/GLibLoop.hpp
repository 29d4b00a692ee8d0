#pragma once

// The bridge service on a GLib main context (a GTK application's main loop). Header-only; the
// CMake target BrowserBridge::GLibLoop (pkg-config browser-bridge-glib) brings GLib.

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <glib.h>

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"

namespace browser_bridge {

// The loop of a GMainContext: every task runs from a source attached to it, at
// G_PRIORITY_DEFAULT, in the order posted, never inside post() (not even on the context's own
// thread). Delays run on a timerfd of CLOCK_BOOTTIME, watched by the context: GLib's own timeouts
// stop counting while the machine sleeps.
//
// Threads: make it on the thread that runs the context; that thread is the loop's.
//
// Lifetime: it holds a reference to the context. Tasks the context never runs (its loop quit and
// is not run again) stay attached until the context goes, and are destroyed with it, unrun.
class GLibMainLoop final : public MainLoop {
 public:
  // The calling thread's thread-default context, or the global default one when it has none
  // (as g_main_context_ref_thread_default() gives it).
  GLibMainLoop() : context_(g_main_context_ref_thread_default()) {}
  // `context`; nullptr for the global default one.
  explicit GLibMainLoop(GMainContext* context)
      : context_(g_main_context_ref(context ? context : g_main_context_default())) {}
  ~GLibMainLoop() override { g_main_context_unref(context_); }
  GLibMainLoop(const GLibMainLoop&) = delete;
  GLibMainLoop& operator=(const GLibMainLoop&) = delete;

  GMainContext* context() const { return context_; }

  void post(Task task) override {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &runPosted, new Task(std::move(task)), &deletePosted);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  std::unique_ptr<Timer> after(Seconds delay, Task task) override {
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
      // No descriptor left: the task still runs, on a timeout of GLib's own clock.
      return timeout(delay, std::move(task));
    }
    itimerspec setting{};
    setting.it_value = timespecOf(delay);
    ::timerfd_settime(fd, 0, &setting, nullptr);
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, G_SOURCE_FUNC(fired), new Delayed{fd, std::move(task)},
                          &deleteDelayed);
    g_source_attach(source, context_);
    return std::make_unique<SourceTimer>(source);  // takes the reference
  }

  bool isLoopThread() const noexcept override { return std::this_thread::get_id() == thread_; }

 private:
  // Destroying it destroys the source (any thread; GLib allows it), which destroys the task.
  struct SourceTimer final : Timer {
    explicit SourceTimer(GSource* source) : source(source) {}
    ~SourceTimer() override {
      g_source_destroy(source);
      g_source_unref(source);
    }
    GSource* source;
  };

  struct Delayed {
    int fd;
    Task task;
  };

  static gboolean runPosted(gpointer data) {
    // Moved out first: the task may do anything, and its holder goes with the source.
    Task task = std::move(*static_cast<Task*>(data));
    task();
    return G_SOURCE_REMOVE;
  }
  static void deletePosted(gpointer data) { delete static_cast<Task*>(data); }

  static gboolean fired(gint, GIOCondition, gpointer data) {
    auto* delayed = static_cast<Delayed*>(data);
    // The task may destroy its own timer, and with it this source and `delayed`.
    Task task = std::move(delayed->task);
    if (task) task();
    return G_SOURCE_REMOVE;
  }
  static void deleteDelayed(gpointer data) {
    auto* delayed = static_cast<Delayed*>(data);
    ::close(delayed->fd);
    delete delayed;
  }

  std::unique_ptr<Timer> timeout(Seconds delay, Task task) {
    GSource* source = g_timeout_source_new(static_cast<guint>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Seconds(0))).count()));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &runPosted, new Task(std::move(task)), &deletePosted);
    g_source_attach(source, context_);
    return std::make_unique<SourceTimer>(source);
  }

  // At least a nanosecond: a zero it_value disarms a timerfd.
  static timespec timespecOf(Seconds delay) {
    const auto nanoseconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
    return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000),
                    static_cast<long>(nanoseconds % 1'000'000'000)};
  }

  GMainContext* const context_;
  const std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace browser_bridge
