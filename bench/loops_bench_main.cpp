// The bridge service on each loop the build made (Asio, GLib, Qt), from the host's side:
//   - a host call to its completion on the loop: a verdict whose report is already there, from
//     the call until its callback runs on the loop (median and 99th percentile over many calls);
//   - the loop-thread check that every call makes: a call that does nothing else
//     (isListening()), and the loop's own isLoopThread();
//   - an idle, listening service: the loop's wake-ups and the process's CPU time over a few
//     seconds (the service asks for no timer while idle, so any wake-up is one it did not ask
//     for).
//
//   loops_bench [IDLE_SECONDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"

#ifdef BB_HAS_GLIB_LOOP
#include "browser_bridge/glib/GLibLoop.hpp"
#endif
#ifdef BB_HAS_QT_LOOP
#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include "browser_bridge/qt/QtLoop.hpp"
#endif

using namespace browser_bridge;
using Clock = std::chrono::steady_clock;

namespace {

// One loop: the MainLoop, a way to turn it once (blocking until something happens), a way to
// run it for a while, counting its wake-ups.
struct Loop {
  std::string name;
  std::shared_ptr<MainLoop> loop;
  std::function<void()> turn;
  std::function<long(std::chrono::milliseconds)> idle;
};

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void measure(const Loop& loop, const std::filesystem::path& folder, double idleSeconds) {
  auto service =
      BrowserBridgeService::create(loop.loop, (folder / (loop.name + ".sock")).string(), "1.0");
  // A greeted connection whose reports count: lines as the server would deliver them.
  service->received(R"({"t":"hello","v":1,"ext":"3.1","key":"Alt"})", 1);

  constexpr int calls = 5000;
  std::vector<double> latencies;
  latencies.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const Instant tapAt = currentInstant();
    const long long milliseconds = std::llround(secondsSinceEpoch(tapAt) * 1000);
    service->received(R"({"t":"tap","at":)" + std::to_string(milliseconds) + R"(,"r":"mine"})", 1);
    bool done = false;
    Clock::time_point end;
    const auto start = Clock::now();
    service->verdict(tapAt, [&](TapVerdict) {
      end = Clock::now();
      done = true;
    });
    while (!done) loop.turn();
    latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(latencies.begin(), latencies.end());

  constexpr int checks = 2'000'000;
  auto start = Clock::now();
  bool listening = false;
  for (int i = 0; i < checks; ++i) listening ^= service->isListening();
  const double perCall =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / checks;
  start = Clock::now();
  bool mine = false;
  for (int i = 0; i < checks; ++i) mine ^= loop.loop->isLoopThread();
  const double perCheck =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / checks;

  service->start();
  const double cpuBefore = cpuSeconds();
  const long wakeUps = loop.idle(std::chrono::milliseconds(static_cast<long>(idleSeconds * 1000)));
  const double cpu = cpuSeconds() - cpuBefore;
  service->stop();

  if (listening && mine) std::printf(" ");  // keeps the loops above from being optimised away
  std::printf("| %s | %.1f µs | %.1f µs | %.1f ns | %.1f ns | %ld | %.3f s |\n", loop.name.c_str(),
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], perCall,
              perCheck, wakeUps, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  setLogSink([](const LogRecord&) {});
  std::string folderTemplate =
      (std::filesystem::temp_directory_path() / "loops-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(folderTemplate.data());

  std::printf(
      "| loop | call to completion, median | p99 | a call's check | isLoopThread | "
      "wake-ups idle %.0f s | CPU idle |\n|---|---|---|---|---|---|---|\n",
      idleSeconds);
  {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    measure(Loop{"Asio", std::make_shared<AsioMainLoop>(io.get_executor()), [&io] { io.run_one(); },
                 [&io](std::chrono::milliseconds span) {
                   long handlers = 0;
                   const auto until = Clock::now() + span;
                   while (Clock::now() < until) {
                     handlers += static_cast<long>(io.run_one_until(until));
                   }
                   return handlers;
                 }},
            folder, idleSeconds);
  }
#ifdef BB_HAS_GLIB_LOOP
  {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    measure(Loop{"GLib", std::make_shared<GLibMainLoop>(),
                 [context] { g_main_context_iteration(context, TRUE); },
                 [context](std::chrono::milliseconds span) {
                   // One wake-up: an iteration that dispatched something, or a return from
                   // poll; the end of the span is the only source of our own.
                   long wakeUps = 0;
                   bool over = false;
                   GSource* end = g_timeout_source_new(static_cast<guint>(span.count()));
                   g_source_set_callback(
                       end,
                       [](gpointer data) {
                         *static_cast<bool*>(data) = true;
                         return G_SOURCE_REMOVE;
                       },
                       &over, nullptr);
                   g_source_attach(end, context);
                   g_source_unref(end);
                   while (!over) {
                     g_main_context_iteration(context, TRUE);
                     ++wakeUps;
                   }
                   return wakeUps - 1;  // the span's own end
                 }},
            folder, idleSeconds);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
#endif
#ifdef BB_HAS_QT_LOOP
  {
    int qtArgc = 1;
    char program[] = "loops_bench";
    char* qtArgv[] = {program, nullptr};
    QCoreApplication application(qtArgc, qtArgv);
    measure(Loop{"Qt", std::make_shared<QtMainLoop>(),
                 [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); },
                 [](std::chrono::milliseconds span) {
                   long wakeUps = 0;
                   auto* dispatcher = QAbstractEventDispatcher::instance();
                   auto connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                                                      [&wakeUps] { ++wakeUps; });
                   QEventLoop loop;
                   QTimer::singleShot(span, &loop, &QEventLoop::quit);
                   loop.exec();
                   QObject::disconnect(connection);
                   return std::max(0L, wakeUps - 1);  // the span's own end
                 }},
            folder, idleSeconds);
  }
#endif
  std::filesystem::remove_all(folder);
}
