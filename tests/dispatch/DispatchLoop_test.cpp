// The Dispatch loops, held to what the service asks of a loop, on real queues: the main queue,
// drained by Dispatch after the main thread called dispatch_main(), and a serial queue of the
// test's. The tests run on a thread of their own, reaching the queue with dispatch_sync; the C
// interface's loop functions (browser_bridge_dispatch.h) run a real service on both queues.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/browser_bridge.h"
#include "browser_bridge/dispatch/DispatchLoop.hpp"
#include "browser_bridge/dispatch/browser_bridge_dispatch.h"
#include "support/AliveCount.hpp"

namespace {

using namespace browser_bridge;
using namespace std::chrono_literals;

using browser_bridge::testing::Held;

// Runs `body` on `queue` and waits for it.
void onQueue(dispatch_queue_t queue, const std::function<void()>& body) {
  dispatch_sync_f(queue, const_cast<std::function<void()>*>(&body),
                  [](void* context) { (*static_cast<std::function<void()>*>(context))(); });
}

// Waits until `done`, read on the queue, holds (or ten seconds pass).
void runUntil(dispatch_queue_t queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool met = false;
  while (std::chrono::steady_clock::now() < deadline) {
    onQueue(queue, [&] { met = done(); });
    if (met) return;
    std::this_thread::sleep_for(1ms);
  }
}

struct MainQueue {
  static constexpr const char* name = "MainQueue";
  dispatch_queue_t queue = dispatch_get_main_queue();
};

struct SerialQueue {
  static constexpr const char* name = "SerialQueue";
  dispatch_queue_t queue = dispatch_queue_create("bridge.test", DISPATCH_QUEUE_SERIAL);
  ~SerialQueue() { dispatch_release(queue); }
};

template <typename Queue>
class DispatchLoopTest : public ::testing::Test {
 protected:
  Queue kind;
  dispatch_queue_t queue() const { return kind.queue; }
  std::shared_ptr<MainLoop> loop = std::make_shared<DispatchMainLoop>(kind.queue);
  void onLoop(const std::function<void()>& body) { onQueue(queue(), body); }
  void runUntil(const std::function<bool()>& done) { ::runUntil(queue(), done); }
};

struct QueueNames {
  template <typename Queue>
  static std::string GetName(int) {
    return Queue::name;
  }
};

using Queues = ::testing::Types<MainQueue, SerialQueue>;
TYPED_TEST_SUITE(DispatchLoopTest, Queues, QueueNames);

TYPED_TEST(DispatchLoopTest, PostedTasksRunLaterInOrderOnTheLoopsThreadFromAnyThread) {
  std::vector<int> order;
  bool offThread = false;
  auto note = [&](int n) {
    return [&, n] {
      if (!this->loop->isLoopThread()) offThread = true;
      order.push_back(n);
      // Posted from inside a task, it still waits for the tasks posted before it.
      if (n == 1) this->loop->post([&] { order.push_back(4); });
    };
  };
  this->onLoop([&] {
    this->loop->post(note(1));
    this->loop->post(note(2));
    EXPECT_TRUE(order.empty()) << "never inside post()";
  });
  this->loop->post(note(3));
  this->runUntil([&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(offThread);
}

TYPED_TEST(DispatchLoopTest, TellsItsQueueFromOtherThreadsAndQueues) {
  bool onIt = false;
  this->onLoop([&] { onIt = this->loop->isLoopThread(); });
  EXPECT_TRUE(onIt);
  EXPECT_FALSE(this->loop->isLoopThread()) << "the tests' own thread";
  // Another loop on another queue is not this one, even run from this loop's queue.
  SerialQueue other;
  DispatchMainLoop otherLoop(other.queue);
  bool otherOnIt = true;
  this->onLoop([&] { otherOnIt = otherLoop.isLoopThread(); });
  EXPECT_FALSE(otherOnIt);
}

TYPED_TEST(DispatchLoopTest, DelayedTasksRunOnceTheirDelayHasPassedOnTheBootClock) {
  for (const Seconds delay : {Seconds(0), Seconds(-1), Seconds(0.05)}) {
    const auto start = BootClock::now();
    std::optional<BootClock::time_point> ranAt;
    bool onLoop = false;
    std::unique_ptr<MainLoop::Timer> timer;
    this->onLoop([&] {
      timer = this->loop->after(delay, [&] {
        ranAt = BootClock::now();
        onLoop = this->loop->isLoopThread();
      });
      EXPECT_FALSE(ranAt) << "never inside after()";
    });
    this->runUntil([&] { return ranAt.has_value(); });
    ASSERT_TRUE(ranAt) << delay.count();
    EXPECT_TRUE(onLoop);
    EXPECT_GE(*ranAt - start,
              std::chrono::duration_cast<BootClock::duration>(std::max(delay, Seconds(0))));
    this->onLoop([&] { timer.reset(); });
  }
}

TYPED_TEST(DispatchLoopTest, ADestroyedTimerNeverRunsAndItsTaskGoes) {
  bool ran = false;
  bool later = false;
  std::unique_ptr<MainLoop::Timer> probe;
  this->onLoop([&] {
    auto timer = this->loop->after(Seconds(0.02), [&ran, held = Held()] { ran = true; });
    EXPECT_EQ(Held::alive, 1);
    timer.reset();
    probe = this->loop->after(Seconds(0.1), [&later] { later = true; });
  });
  this->runUntil([&] { return later; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(Held::alive, 0) << "gone by the time the queue has run on";
  this->onLoop([&] { probe.reset(); });
}

TYPED_TEST(DispatchLoopTest, ATaskMayDestroyItsOwnTimer) {
  std::unique_ptr<MainLoop::Timer> timer;
  bool ran = false;
  this->onLoop([&] {
    timer = this->loop->after(Seconds(0), [&, held = Held()] {
      ran = true;
      timer.reset();
    });
  });
  this->runUntil([&] { return ran; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(timer);
  this->runUntil([&] { return Held::alive == 0; });
  EXPECT_EQ(Held::alive, 0);
}

// The C interface's service on the queue through bb_dispatch_loop: it listens, and a verdict
// that would wait completes on the queue when cancelled from another thread, with "nothing
// known"; freed on the queue, its loop is released.
TYPED_TEST(DispatchLoopTest, TheCInterfacesServiceRunsOnTheQueue) {
  std::string folder = (std::filesystem::temp_directory_path() / "bb-dispatch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string socket = folder + "/bridge.sock";
  bb_loop_functions functions{};
  ASSERT_TRUE(bb_dispatch_loop(this->queue(), &functions));
  static std::atomic<int> released{0};
  released = 0;
  functions.release = [](void* context) {
    ++released;
    bb_dispatch_release_(context);
  };
  bb_service* service = nullptr;
  bb_cancellation* cancellation = nullptr;
  ASSERT_EQ(bb_cancellation_create(&cancellation, nullptr), BB_OK);
  struct Result {
    std::atomic<int> completions{0};
    bb_verdict verdict = BB_VERDICT_MINE;
    bool onLoop = false;
    bb_loop_functions functions;
  } result;
  result.functions = functions;
  bool listening = false;
  this->onLoop([&] {
    ASSERT_EQ(bb_service_create(&functions, socket.c_str(), "1", &service, nullptr), BB_OK);
    ASSERT_EQ(bb_service_start(service, nullptr), BB_OK);
    listening = bb_service_is_listening(service);
  });
  EXPECT_TRUE(listening);
  EXPECT_EQ(bb_service_start(service, nullptr), BB_ERROR_WRONG_THREAD) << "off the queue";
  ASSERT_EQ(bb_service_verdict(
                service, secondsSinceEpoch(currentInstant()), "com.google.Chrome",
                [](void* context, bb_verdict verdict) {
                  auto* result = static_cast<Result*>(context);
                  result->verdict = verdict;
                  result->onLoop = result->functions.is_loop_thread(result->functions.context);
                  ++result->completions;
                },
                &result, cancellation, nullptr),
            BB_OK);
  bb_cancellation_cancel(cancellation);
  this->runUntil([&] { return result.completions > 0; });
  EXPECT_EQ(result.completions, 1);
  EXPECT_EQ(result.verdict, BB_VERDICT_TIMEOUT);
  EXPECT_TRUE(result.onLoop);
  this->onLoop([&] { bb_service_free(service); });
  bb_cancellation_free(cancellation);
  this->runUntil([&] { return released == 1; });
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::filesystem::remove_all(folder);
}

}  // namespace

// The main thread hands the main queue to Dispatch; the tests run on a thread of their own.
int main(int argc, char** argv) {
  using browser_bridge::runDispatchMain;
  ::testing::InitGoogleTest(&argc, argv);
  std::thread([] { std::exit(RUN_ALL_TESTS()); }).detach();
  runDispatchMain();
}
