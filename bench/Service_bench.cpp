// The bridge service end to end on this machine: helper stand-ins on plain sockets write lines,
// the socket server reads and splits them on its thread, and the service handles them on the
// main loop, which runs on the benchmark's thread.
//
// Throughput: 100 connections each send a batch of tap reports followed by one greeting; a batch
// is done when every connection's greeting has been handled (lines of one connection are handled
// in order, so all its taps were handled before). Latency: one connection sends a greeting at a
// moderate rate; each sample runs from just before the write to the moment the registry observer
// runs on the main thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge/Log.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "wire/UnixSocket.hpp"

using namespace browser_bridge;
using Clock = std::chrono::steady_clock;

namespace {

// A private folder for the socket, removed at the end.
struct SocketFolder {
  SocketFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bb-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~SocketFolder() { std::filesystem::remove_all(path); }
  std::string socket() const { return (std::filesystem::path(path) / "s.sock").string(); }
  std::string path;
};

// A started service with `count` connected peers whose app messages were read.
struct Setup {
  explicit Setup(int count)
      : service(BrowserBridgeService::create(io.get_executor(), folder.socket(), "1")) {
    setLogSink([](const LogRecord&) {});
    service->start();
    for (int i = 0; i < count; ++i) {
      peers.push_back(UnixSocket::connect(folder.socket()).value_or(-1));
    }
    while (service->connections().size() < static_cast<std::size_t>(count)) io.run_one();
    for (int fd : peers) (void)UnixSocket::readChunk(fd, 4096);  // the app message
  }
  ~Setup() {
    for (int fd : peers) ::close(fd);
    work.reset();
    service->stop();
    io.restart();
    io.poll();
    setLogSink({});
  }

  SocketFolder folder;
  asio::io_context io;
  // Keeps run_one() waiting for the next event instead of returning when the loop is idle.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<BrowserBridgeService> service;
  std::vector<int> peers;
};

std::string tapLine() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return R"({"at":)" + std::to_string(ms) + R"(,"r":"mine","t":"tap"})" + "\n";
}

void BM_TapReportsFrom100Connections(benchmark::State& state) {
  constexpr int connections = 100;
  const int tapsPerConnection = static_cast<int>(state.range(0));
  Setup setup(connections);
  int greetings = 0;
  auto subscription = setup.service->observeConnections([&] { ++greetings; });

  // Each connection's batch, written in chunks of about 16 KiB.
  std::string taps;
  for (int i = 0; i < tapsPerConnection; ++i) taps += tapLine();
  const std::string batch = taps + R"({"t":"hello","browser":"com.google.Chrome"})" + "\n";

  std::int64_t lines = 0;
  for (auto _ : state) {
    greetings = 0;
    // Two writer threads, 50 connections each, interleaving their chunks.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        constexpr std::size_t chunk = 16384;
        for (std::size_t offset = 0; offset < batch.size(); offset += chunk) {
          for (int i = w; i < connections; i += 2) {
            (void)UnixSocket::writeAll(setup.peers[i],
                                       std::string_view(batch).substr(offset, chunk));
          }
        }
      });
    }
    while (greetings < connections) setup.io.run_one();
    for (auto& writer : writers) writer.join();
    lines += static_cast<std::int64_t>(connections) * (tapsPerConnection + 1);
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_TapReportsFrom100Connections)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LineLatency(benchmark::State& state) {
  const auto interval = std::chrono::microseconds(state.range(0));
  constexpr int samples = 2000;
  Setup setup(1);
  std::atomic<Clock::rep> sentAt{0};
  std::vector<double> latencies;  // main thread only
  latencies.reserve(samples);
  std::atomic<int> handled{0};
  auto subscription = setup.service->observeConnections([&] {
    latencies.push_back(std::chrono::duration<double, std::micro>(
                            Clock::now() - Clock::time_point(Clock::duration(sentAt.load())))
                            .count());
    ++handled;
  });
  const std::string line = R"({"t":"hello","browser":"com.google.Chrome"})"
                           "\n";

  for (auto _ : state) {
    latencies.clear();
    handled = 0;
    std::thread writer([&] {
      for (int i = 0; i < samples; ++i) {
        // One line in flight at a time: wait for the previous one to be handled.
        while (handled.load() < i) std::this_thread::yield();
        std::this_thread::sleep_for(interval);
        sentAt.store(Clock::now().time_since_epoch().count());
        (void)UnixSocket::writeAll(setup.peers[0], line);
      }
    });
    while (handled.load() < samples) setup.io.run_one();
    writer.join();
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_us"] = latencies.back();
}
BENCHMARK(BM_LineLatency)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
