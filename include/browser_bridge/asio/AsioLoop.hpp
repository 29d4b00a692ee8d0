#pragma once

// The bridge service on an Asio executor (an io_context's): the loop as a MainLoop, create() on
// an executor, and Asio's completion tokens for verdict() and translatePage(). Header-only; the
// CMake target BrowserBridge::Asio (pkg-config browser-bridge-asio) brings Asio's settings.

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "browser_bridge/AsioPrelude.hpp"  // before any Asio header

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"

namespace browser_bridge {

// The loop behind an Asio executor. Its thread is the one running the io_context, or, outside
// run(), the thread that made this loop: a host makes the service and starts it before it runs
// the io_context on the same thread. Timers run on BootClock.
class AsioMainLoop final : public MainLoop {
 public:
  explicit AsioMainLoop(asio::any_io_executor executor)
      : executor_(std::move(executor)), thread_(std::this_thread::get_id()) {}

  const asio::any_io_executor& executor() const { return executor_; }

  void post(Task task) override { asio::post(executor_, std::move(task)); }

  std::unique_ptr<Timer> after(Seconds delay, Task task) override {
    auto timer = std::make_unique<WaitableTimer>(executor_);
    const auto duration = std::chrono::duration_cast<BootClock::duration>(delay);
    timer->timer.expires_after(
        duration > BootClock::duration::zero() ? duration : BootClock::duration::zero());
    // Destroying the timer cancels the wait: the handler then runs with an error, unrun task.
    timer->timer.async_wait([task = std::move(task)](const asio::error_code& error) mutable {
      if (!error) task();
    });
    return timer;
  }

  bool isLoopThread() const noexcept override {
    if (const auto* io = executor_.target<asio::io_context::executor_type>()) {
      if (io->running_in_this_thread()) return true;
    }
    return std::this_thread::get_id() == thread_;
  }

 private:
  struct WaitableTimer final : Timer {
    explicit WaitableTimer(const asio::any_io_executor& executor) : timer(executor) {}
    asio::basic_waitable_timer<BootClock> timer;
  };

  const asio::any_io_executor executor_;
  const std::thread::id thread_;
};

template <typename Executor>
  requires(!std::convertible_to<Executor, std::shared_ptr<MainLoop>>)
std::shared_ptr<BrowserBridgeService> BrowserBridgeService::create(Executor executor,
                                                                   std::string socketPath,
                                                                   std::string appVersion) {
  return create(std::shared_ptr<MainLoop>(
                    std::make_shared<AsioMainLoop>(asio::any_io_executor(std::move(executor)))),
                std::move(socketPath), std::move(appVersion));
}

namespace detail {

// Installed in the handler's cancellation slot, called on the thread that emits the signal: it
// only hands the cancellation over (see Cancellation), holding the service weakly.
class AsioSlotHandler {
 public:
  explicit AsioSlotHandler(Cancellation cancellation) : cancellation_(std::move(cancellation)) {}

  void operator()(asio::cancellation_type_t type) const {
    constexpr auto honoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                              asio::cancellation_type::total;
    if ((type & honoured) == asio::cancellation_type::none) return;
    cancellation_.cancel();
  }

 private:
  Cancellation cancellation_;
};

// Asio's completion tokens: the handler runs on its associated executor, by default the
// io_context's when the loop is an AsioMainLoop; on another loop, a handler without an executor
// of its own runs on the loop's thread.
template <typename Token, typename T>
  requires(!PlainCallback<Token, T>)
struct AsyncStart<Token, void(T)> {
  template <typename Start>
  static auto start(BrowserBridgeService& service, Token&& token, Start start) {
    return asio::async_initiate<Token, void(T)>(
        [loop = service.loop()](auto handler, Start start) mutable {
          Cancellation cancellation;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<AsioSlotHandler>(cancellation);
          start(completion(std::move(handler), loop), std::move(cancellation));
        },
        token, std::move(start));
  }

 private:
  template <typename Handler>
  static MoveOnlyFunction<void(T)> completion(Handler handler,
                                              const std::shared_ptr<MainLoop>& loop) {
    const auto* asioLoop = dynamic_cast<const AsioMainLoop*>(loop.get());
    const asio::any_io_executor fallback =
        asioLoop ? asioLoop->executor() : asio::any_io_executor();
    using Associated = asio::associated_executor_t<Handler, asio::any_io_executor>;
    if constexpr (std::is_same_v<Associated, asio::any_io_executor>) {
      auto executor = asio::get_associated_executor(handler, fallback);
      if (!executor) {
        return [handler = std::move(handler), loop](T value) mutable {
          loop->post(
              [handler = std::move(handler), value]() mutable { run(std::move(handler), value); });
        };
      }
      return postedTo(std::move(handler), std::move(executor));
    } else {
      auto executor = asio::get_associated_executor(handler, fallback);
      return postedTo(std::move(handler), std::move(executor));
    }
  }

  template <typename Handler, typename Executor>
  static MoveOnlyFunction<void(T)> postedTo(Handler handler, Executor executor) {
    auto work = asio::make_work_guard(std::move(executor));
    return [handler = std::move(handler), work = std::move(work)](T value) mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), value]() mutable {
        run(std::move(handler), value);
      });
      work.reset();
    };
  }

  template <typename Handler>
  static void run(Handler handler, T value) {
    // The slot handler ends with the operation. Cleared here, on the handler's executor, where
    // the signal is emitted, so that clearing never races with an emission.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(value);
  }
};

}  // namespace detail

}  // namespace browser_bridge
