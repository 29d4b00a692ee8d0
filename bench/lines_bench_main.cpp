// What the service spends on a tap line and on a greeting, counted in instructions: the whole
// service in this process on the Asio loop, with its real socket server, and one peer thread.
//
//   lines_bench taps N     one helper greets, then sends N tap reports and shuts its end
//   lines_bench greets N   N helpers one after another: connect, greet, read the app's line, close
//
// bench/instructions.sh runs it under callgrind for N and 2N and prints the difference over N,
// so that start-up and shut-down cancel out (figures in bench/README.md). Alone it prints the
// wall time, for a quick look.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "wire/UnixSocket.hpp"

namespace bb = browser_bridge;

namespace {

constexpr std::string_view greeting =
    "{\"t\":\"hello\",\"v\":1,\"browser\":\"com.google.Chrome\",\"ext\":\"1.0\",\"key\":\"Alt\"}\n";

void sendTaps(const std::string& path, long count) {
  const int fd = bb::UnixSocket::connect(path).value_or(-1);
  if (fd < 0) std::exit(1);
  bb::UnixSocket::writeAll(fd, greeting);
  // Stamped now, as an extension stamps them, so that they stay within the arbiter's retention.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string line = "{\"t\":\"tap\",\"at\":" + std::to_string(now) + ",\"r\":\"none\"}\n";
  std::string all;
  all.reserve(line.size() * static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) all += line;
  bb::UnixSocket::writeAll(fd, all);
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void greetMany(const std::string& path, long count) {
  for (long i = 0; i < count; ++i) {
    const int fd = bb::UnixSocket::connect(path).value_or(-1);
    if (fd < 0) std::exit(1);
    bb::UnixSocket::writeAll(fd, greeting);
    char buffer[256];
    if (::read(fd, buffer, sizeof buffer) <= 0) std::exit(1);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lines_bench taps|greets N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const long count = std::atol(argv[2]);
  if ((mode != "taps" && mode != "greets") || count <= 0) return 2;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("bb-lines-bench-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  asio::io_context io;
  auto service = bb::BrowserBridgeService::create(io.get_executor(), path, "1.0");
  service->start();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> finished{false};
  std::thread peer([&] {
    if (mode == "taps") {
      sendTaps(path, count);
    } else {
      greetMany(path, count);
    }
    finished = true;
  });
  // Until the peer has finished and the service has handled every close.
  asio::steady_timer timer(io);
  std::function<void()> check = [&] {
    if (finished && service->connections().empty()) return io.stop();
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([&](const asio::error_code&) { check(); });
  };
  check();
  io.run();
  peer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  service->stop();
  std::printf("%s %ld: %.3f s\n", mode.c_str(), count, seconds);
  return 0;
}
