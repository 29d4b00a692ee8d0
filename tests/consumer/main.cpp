// A small host application of the installed library: starts the bridge service on a socket in a
// temporary folder, asks for the verdict on a tap five seconds ahead (which would wait more than
// five seconds) and cancels it at once through asio::bind_cancellation_slot, then does the same
// with a coroutine and the awaitable || operator against a short timer. Each verdict must be
// timeout, come at once, and leave the main loop with nothing to do. Exit status 0 when all holds.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <browser_bridge/Log.hpp>
#include <browser_bridge/asio/AsioLoop.hpp>

namespace bb = browser_bridge;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int failures = 0;

void check(bool holds, const std::string& what) {
  std::printf("%s %s\n", holds ? "ok  " : "FAIL", what.c_str());
  if (!holds) ++failures;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char folderTemplate[] = "/tmp/bridge-consumer-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;

  std::mutex mutex;
  std::vector<std::string> lines;
  bb::setLogSink([&](const bb::LogRecord& record) {
    std::lock_guard lock(mutex);
    lines.push_back(record.message);
  });

  {
    asio::io_context mainLoop;
    auto bridge = bb::BrowserBridgeService::create(mainLoop.get_executor(),
                                                   (folder / "bridge.sock").string(), "1.0.0");
    bridge->start();
    check(bridge->isListening(), "the service listens at " + bridge->socketPath());

    // A callback bound to a cancellation slot, cancelled right away.
    const bb::Instant tapAt = bb::currentInstant() + bb::Seconds(5);
    asio::cancellation_signal signal;
    std::optional<bb::TapVerdict> verdict;
    int completions = 0;
    auto start = Clock::now();
    bridge->verdict(tapAt, asio::bind_cancellation_slot(signal.slot(), [&](bb::TapVerdict v) {
                      ++completions;
                      verdict = v;
                    }));
    signal.emit(asio::cancellation_type::terminal);
    mainLoop.run();  // returns once nothing is left to do: no timer stays behind
    check(completions == 1 && verdict == bb::TapVerdict::timeout,
          "the cancelled verdict completed once with timeout");
    check(secondsSince(start) < 1.0,
          "it came at once (" + std::to_string(secondsSince(start)) + " s)");

    // A coroutine: the verdict against a 50 ms timer; the timer wins and the verdict is cancelled.
    using namespace asio::experimental::awaitable_operators;
    std::optional<std::variant<bb::TapVerdict, std::monostate>> raced;
    start = Clock::now();
    asio::co_spawn(
        mainLoop,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
          raced = co_await (bridge->verdict(tapAt, asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    mainLoop.restart();
    mainLoop.run();
    check(raced && raced->index() == 1, "the timer won the race against the verdict");
    check(secondsSince(start) < 1.0,
          "the race ended at once (" + std::to_string(secondsSince(start)) + " s)");

    bridge->stop();
  }
  bb::setLogSink({});

  int timeoutLines = 0;
  for (const auto& line : lines) {
    if (line.starts_with("bridge tap verdict=timeout waited_ms=")) ++timeoutLines;
  }
  check(timeoutLines == 2, "two \"bridge tap verdict=timeout\" log lines");

  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::printf("%s\n", failures == 0 ? "consumer: all checks hold" : "consumer: FAILED");
  return failures == 0 ? 0 : 1;
}
