// What telling who connected costs: the look-up of the main socket's peer (platform::peerSandbox)
// alone, and one whole connection (connect, one line and its echo, close) on the main socket,
// where every peer is looked up, beside one on a sandbox's socket, where the listener names the
// peer. The two connection cases differ only in the look-up.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/System.hpp"
#include "service/BridgeSocketServer.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using ID = BridgeSocketServer::ConnectionID;

// A connected pair in this process: the look-up finds this process, unsandboxed.
void BM_PeerSandbox(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    const auto found = platform::peerSandbox(pair[0]);
    if (found.kind != SandboxKind::none) state.SkipWithError("this process is not seen as none");
    benchmark::DoNotOptimize(found);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}
BENCHMARK(BM_PeerSandbox)->Unit(benchmark::kMicrosecond);

// A started server in a fresh folder under /tmp that echoes every line back, with a second
// listener that stands for a Flatpak's socket.
class EchoServer {
 public:
  EchoServer() {
    char pattern[] = "/tmp/bb-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    server_ = std::make_unique<BridgeSocketServer>((dir_ / "bridge.sock").string());
    server_->onLine = [this](ID id, Bytes line) { server_->send(line, id); };
    if (!server_->start()) throw std::runtime_error("the server could not start");
    const auto sandboxSocket = UnixSocket::listen((dir_ / "sandbox.sock").string());
    if (!sandboxSocket) throw std::runtime_error("the sandbox's socket could not listen");
    ::fcntl(*sandboxSocket, F_SETFL, ::fcntl(*sandboxSocket, F_GETFL) | O_NONBLOCK);
    server_->addListener(*sandboxSocket, {SandboxKind::flatpak, "org.chromium.Chromium"});
  }
  ~EchoServer() {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string mainPath() const { return (dir_ / "bridge.sock").string(); }
  std::string sandboxPath() const { return (dir_ / "sandbox.sock").string(); }

 private:
  fs::path dir_;
  std::unique_ptr<BridgeSocketServer> server_;
};

// CPU time of the whole process (the server's thread and the connecting one), in microseconds.
double processCpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Each connection connects, sends one line, reads its echo and closes; besides wall time, the
// process's CPU time per connection, which the machine's load does not inflate.
void connectionAt(benchmark::State& state, const std::string& path) {
  const Bytes framed = "{\"t\":\"ping\"}\n";
  const double cpuBefore = processCpuMicroseconds();
  for (auto _ : state) {
    const auto fd = UnixSocket::connect(path);
    if (!fd) {
      state.SkipWithError("connect failed");
      break;
    }
    UnixSocket::writeAll(*fd, framed);
    std::size_t got = 0;
    while (got < framed.size()) {
      const auto chunk = UnixSocket::readChunk(*fd, framed.size() - got);
      if (!chunk || chunk->empty()) break;
      got += chunk->size();
    }
    ::close(*fd);
    if (got < framed.size()) {
      state.SkipWithError("echo missing");
      break;
    }
  }
  state.counters["process_cpu_us"] =
      (processCpuMicroseconds() - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_ConnectionMainSocket(benchmark::State& state) {
  EchoServer echo;
  connectionAt(state, echo.mainPath());
}
BENCHMARK(BM_ConnectionMainSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConnectionSandboxSocket(benchmark::State& state) {
  EchoServer echo;
  connectionAt(state, echo.sandboxPath());
}
BENCHMARK(BM_ConnectionSandboxSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace browser_bridge
