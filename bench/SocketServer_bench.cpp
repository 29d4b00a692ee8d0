// The bridge socket server under many helpers: accepting and serving 1,000 concurrent
// connections, and the memory an idle connection costs.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/BridgeSocketServer.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using ID = BridgeSocketServer::ConnectionID;

constexpr int connections = 1000;
constexpr std::string_view request = "{\"t\":\"ping\"}";

// Both ends of every connection live in this process: allow twice as many descriptors plus room.
void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = 2 * connections + 256;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Resident memory of this process in bytes (VmRSS), 0 when unknown.
long residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

// A started server in a fresh folder under /tmp that echoes every line back to its sender.
class EchoServer {
 public:
  EchoServer() {
    char pattern[] = "/tmp/bb-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    server_ = std::make_unique<BridgeSocketServer>((dir_ / "bridge.sock").string());
    server_->onOpen = [this](ID) { opened.fetch_add(1, std::memory_order_relaxed); };
    server_->onLine = [this](ID id, Bytes line) { server_->send(line, id); };
    server_->onClose = [this](ID) { closed.fetch_add(1, std::memory_order_relaxed); };
    if (!server_->start()) throw std::runtime_error("the server could not start");
  }
  ~EchoServer() {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path() const { return server_->path(); }

  // Waits (politely) until `counter` reaches `value`.
  static void waitFor(const std::atomic<long>& counter, long value) {
    while (counter.load(std::memory_order_relaxed) < value) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::atomic<long> opened{0};
  std::atomic<long> closed{0};

 private:
  fs::path dir_;
  std::unique_ptr<BridgeSocketServer> server_;
};

std::vector<int> connectAll(const std::string& path, benchmark::State& state) {
  std::vector<int> fds;
  fds.reserve(connections);
  for (int i = 0; i < connections; ++i) {
    const auto fd = UnixSocket::connect(path);
    if (!fd) {
      state.SkipWithError("connect failed");
      break;
    }
    fds.push_back(*fd);
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

// Resident memory added by 1,000 open, idle connections, per connection. Both ends are in this
// process; the helpers' side holds only descriptors, and kernel socket buffers are not counted in
// the resident size. Registered first: memory that earlier connections of this process left in the
// allocator would otherwise be reused and hide the cost.
void BM_IdleConnectionMemory(benchmark::State& state) {
  raiseDescriptorLimit();
  EchoServer echo;
  double perConnection = 0;
  for (auto _ : state) {
    const long before = residentBytes();
    std::vector<int> fds = connectAll(echo.path(), state);
    EchoServer::waitFor(echo.opened, echo.closed.load() + connections);
    const long after = residentBytes();
    perConnection = static_cast<double>(after - before) / connections;
    state.PauseTiming();
    const long opened = echo.opened.load();
    closeAll(fds);
    EchoServer::waitFor(echo.closed, opened);
    state.ResumeTiming();
  }
  state.counters["rss_bytes_per_connection"] = perConnection;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 helpers connect, each sends one line and reads the server's echo of it.
void BM_AcceptAndServe1000Connections(benchmark::State& state) {
  raiseDescriptorLimit();
  EchoServer echo;
  const Bytes framed = Bytes(request) + "\n";
  for (auto _ : state) {
    std::vector<int> fds = connectAll(echo.path(), state);
    for (const int fd : fds) UnixSocket::writeAll(fd, framed);
    for (const int fd : fds) {
      std::size_t got = 0;
      while (got < framed.size()) {
        const auto chunk = UnixSocket::readChunk(fd, framed.size() - got);
        if (!chunk) {
          state.SkipWithError("echo missing");
          break;
        }
        got += chunk->size();
      }
    }
    state.PauseTiming();
    const long opened = echo.opened.load();
    closeAll(fds);
    EchoServer::waitFor(echo.closed, opened);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * connections);
  state.counters["connections/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * connections), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcceptAndServe1000Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace browser_bridge
