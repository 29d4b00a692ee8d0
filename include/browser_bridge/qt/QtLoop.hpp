#pragma once

// The bridge service on a Qt 6 event loop. Header-only; the CMake target BrowserBridge::QtLoop
// (pkg-config browser-bridge-qt) brings Qt Core.

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"

namespace browser_bridge {

// The loop of a QObject's thread, the QCoreApplication's by default: every task is a queued call
// on that object, in the order posted, never inside post(). Delays run on a timerfd of
// CLOCK_BOOTTIME, watched by a QSocketNotifier: Qt's timers stop counting while the machine
// sleeps.
//
// Threads: the loop's thread is the one `context` lives in when the loop is made.
//
// Lifetime: tasks the loop never runs (it quit and is not run again) are destroyed, unrun, with
// the context object or, for the application, when it goes.
class QtMainLoop final : public MainLoop {
 public:
  explicit QtMainLoop(QObject* context = QCoreApplication::instance())
      : context_(context), thread_(context->thread()) {}

  void post(Task task) override {
    // Qt copies the functor it queues: the task, which may be move-only, goes by pointer.
    QMetaObject::invokeMethod(
        context_, [task = std::make_shared<Task>(std::move(task))] { (*task)(); },
        Qt::QueuedConnection);
  }

  std::unique_ptr<Timer> after(Seconds delay, Task task) override {
    return std::make_unique<NotifierTimer>(*this, delay, std::move(task));
  }

  bool isLoopThread() const noexcept override { return QThread::currentThread() == thread_; }

 private:
  // The timerfd and its notifier, made and destroyed on the loop's thread. When the timer fires,
  // the notifier only posts the task: the task may destroy this timer, and a notifier must not
  // be destroyed inside its own signal.
  class NotifierTimer final : public Timer {
   public:
    NotifierTimer(QtMainLoop& loop, Seconds delay, Task task)
        : task_(std::make_shared<Task>(std::move(task))) {
      fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
      if (fd_ < 0) {
        // No descriptor left: the task still runs, on a timer of Qt's own clock.
        QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(delay), loop.context_,
                           [weak = std::weak_ptr<Task>(task_)] { runIfAlive(weak); });
        return;
      }
      itimerspec setting{};
      const auto nanoseconds = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
      setting.it_value = timespec{static_cast<time_t>(nanoseconds / 1'000'000'000),
                                  static_cast<long>(nanoseconds % 1'000'000'000)};
      ::timerfd_settime(fd_, 0, &setting, nullptr);
      notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, loop.context_,
                       [this, context = loop.context_, weak = std::weak_ptr<Task>(task_)] {
                         notifier_->setEnabled(false);
                         QMetaObject::invokeMethod(
                             context, [weak] { runIfAlive(weak); }, Qt::QueuedConnection);
                       });
    }
    ~NotifierTimer() override {
      notifier_.reset();
      if (fd_ >= 0) ::close(fd_);
    }

   private:
    static void runIfAlive(const std::weak_ptr<Task>& weak) {
      if (auto task = weak.lock(); task && *task) {
        Task run = std::move(*task);
        run();
      }
    }

    std::shared_ptr<Task> task_;  // destroyed with the timer: a posted run then finds nothing
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
  };

  QPointer<QObject> context_;
  QThread* const thread_;
};

}  // namespace browser_bridge
