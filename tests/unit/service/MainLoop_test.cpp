// The loops the library brings (Asio's, and GLib's and Qt's where built), each held to what the
// service asks of a MainLoop, on a real loop of its kind.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "support/AliveCount.hpp"

#ifdef BB_HAS_GLIB_LOOP
#include "browser_bridge/glib/GLibLoop.hpp"
#endif
#ifdef BB_HAS_QT_LOOP
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include "browser_bridge/qt/QtLoop.hpp"
#endif

namespace {

using namespace browser_bridge;
using namespace std::chrono_literals;

using browser_bridge::testing::Held;

// Each driver owns a loop of its kind and turns it, on the test's thread, until a condition
// holds (or ten seconds pass); drop() destroys the loop with whatever it has not run.
struct AsioDriver {
  static constexpr const char* name = "Asio";
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::shared_ptr<MainLoop> loop = std::make_shared<AsioMainLoop>(io->get_executor());

  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io->restart();
      io->run_one_for(10ms);
    }
  }
  void drop() {
    loop.reset();
    io.reset();  // destroys the handlers it holds
  }
};

#ifdef BB_HAS_GLIB_LOOP
struct GLibDriver {
  static constexpr const char* name = "GLib";
  GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    g_main_context_push_thread_default(made);
    return made;
  }();
  std::shared_ptr<MainLoop> loop = std::make_shared<GLibMainLoop>();  // the thread-default one

  ~GLibDriver() { drop(); }
  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
    }
  }
  void drop() {
    loop.reset();
    if (context) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(std::exchange(context, nullptr));
    }
  }
};
#endif

#ifdef BB_HAS_QT_LOOP
struct QtDriver {
  static constexpr const char* name = "Qt";
  static QCoreApplication& application() {
    static int argc = 1;
    static char program[] = "MainLoop_test";
    static char* argv[] = {program, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
  }
  std::unique_ptr<QObject> context = [] {
    application();
    return std::make_unique<QObject>();
  }();
  std::shared_ptr<MainLoop> loop = std::make_shared<QtMainLoop>(context.get());

  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (!done()) std::this_thread::sleep_for(1ms);
    }
  }
  void drop() {
    loop.reset();
    context.reset();  // its queued calls go with it
  }
};
#endif

template <typename Driver>
class MainLoopTest : public ::testing::Test {
 protected:
  Driver driver;
  MainLoop& loop() { return *driver.loop; }
};

struct DriverNames {
  template <typename Driver>
  static std::string GetName(int) {
    return Driver::name;
  }
};

using Drivers = ::testing::Types<AsioDriver
#ifdef BB_HAS_GLIB_LOOP
                                 ,
                                 GLibDriver
#endif
#ifdef BB_HAS_QT_LOOP
                                 ,
                                 QtDriver
#endif
                                 >;
TYPED_TEST_SUITE(MainLoopTest, Drivers, DriverNames);

TYPED_TEST(MainLoopTest, PostedTasksRunLaterInOrderOnTheLoopsThreadFromAnyThread) {
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool offThread = false;
  auto note = [&](int n) {
    return [&, n] {
      if (std::this_thread::get_id() != loopThread) offThread = true;
      order.push_back(n);
      // Posted from inside a task, it still waits for the tasks posted before it.
      if (n == 1) this->loop().post([&] { order.push_back(4); });
    };
  };
  this->loop().post(note(1));
  this->loop().post(note(2));
  EXPECT_TRUE(order.empty()) << "never inside post()";
  std::thread([&] { this->loop().post(note(3)); }).join();
  this->driver.runUntil([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(offThread);
}

TYPED_TEST(MainLoopTest, TellsItsThreadFromOthers) {
  EXPECT_TRUE(this->loop().isLoopThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = this->loop().isLoopThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TYPED_TEST(MainLoopTest, DelayedTasksRunOnceTheirDelayHasPassedOnTheBootClock) {
  struct Case {
    Seconds delay;
  };
  for (const Case c : {Case{Seconds(0)}, Case{Seconds(-1)}, Case{Seconds(0.05)}}) {
    const auto start = BootClock::now();
    std::optional<BootClock::time_point> ranAt;
    auto timer = this->loop().after(c.delay, [&] { ranAt = BootClock::now(); });
    EXPECT_FALSE(ranAt) << "never inside after()";
    this->driver.runUntil([&] { return ranAt.has_value(); });
    ASSERT_TRUE(ranAt) << c.delay.count();
    EXPECT_GE(*ranAt - start,
              std::chrono::duration_cast<BootClock::duration>(std::max(c.delay, Seconds(0))))
        << c.delay.count();
  }
}

TYPED_TEST(MainLoopTest, ADestroyedTimerNeverRunsAndItsTaskGoes) {
  bool ran = false;
  auto timer = this->loop().after(Seconds(0.02), [&ran, held = Held()] { ran = true; });
  EXPECT_EQ(Held::alive, 1);
  timer.reset();
  bool later = false;
  auto probe = this->loop().after(Seconds(0.1), [&later] { later = true; });
  this->driver.runUntil([&] { return later; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(Held::alive, 0) << "gone by the time the loop has turned (GLib and Qt: at once)";
}

TYPED_TEST(MainLoopTest, ATaskMayDestroyItsOwnTimer) {
  std::unique_ptr<MainLoop::Timer> timer;
  bool ran = false;
  timer = this->loop().after(Seconds(0), [&, held = Held()] {
    ran = true;
    timer.reset();
  });
  this->driver.runUntil([&] { return ran; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(timer);
}

TYPED_TEST(MainLoopTest, TasksTheLoopNeverRunsGoWithTheLoopUnrun) {
  bool ran = false;
  this->loop().post([&ran, held = Held()] { ran = true; });
  std::thread([&] { this->loop().post([&ran, held = Held()] { ran = true; }); }).join();
  EXPECT_EQ(Held::alive, 2);
  this->driver.drop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(Held::alive, 0);
}

// The service's own check of its thread, in every build: a call from another thread ends the
// process at once, whichever loop it is on.
TYPED_TEST(MainLoopTest, TheServiceCalledOffItsLoopsThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto service = BrowserBridgeService::create(this->driver.loop, "/nonexistent/bridge.sock", "1");
  EXPECT_TRUE(service->connections().empty()) << "on the loop's thread it answers";
  EXPECT_DEATH(std::thread([&] { (void)service->isListening(); }).join(),
               "BrowserBridgeService used off its loop's thread");
}

// The core form of a waiting operation: a callback, and a Cancellation that may be used from any
// thread. Cancelled, a verdict that would wait five seconds completes at once, on the loop's
// thread, with timeout; cancelling again, or after it ended, does nothing.
TYPED_TEST(MainLoopTest, ACancelledVerdictCompletesAtOnceOnTheLoopsThread) {
  const auto loopThread = std::this_thread::get_id();
  auto service = BrowserBridgeService::create(this->driver.loop, "/nonexistent/bridge.sock", "1");
  Cancellation cancellation;
  int completions = 0;
  std::optional<TapVerdict> verdict;
  bool offThread = false;
  const auto start = std::chrono::steady_clock::now();
  service->verdict(
      currentInstant() + Seconds(5), std::nullopt,
      [&](TapVerdict value) {
        offThread = std::this_thread::get_id() != loopThread;
        verdict = value;
        ++completions;
      },
      cancellation);
  EXPECT_EQ(completions, 0) << "never inside the call";
  std::thread([&] { cancellation.cancel(); }).join();
  this->driver.runUntil([&] { return completions > 0; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancellation.cancel();
  bool later = false;
  auto probe = this->loop().after(Seconds(0.05), [&later] { later = true; });
  this->driver.runUntil([&] { return later; });
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(verdict, TapVerdict::timeout);
  EXPECT_FALSE(offThread);
}

}  // namespace
