// Peers that leave: a helper that writes its last lines and closes at once, in every way a real
// one can (after a greeting, in the middle of a line, with a half-close), through the main socket
// and a sandbox's. Every line it sent is handed on before its close, and its connection is let go.
// Real sockets throughout; the peers close right after their last write, as helpers do.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge/asio/AsioLoop.hpp"
#include "service/BridgeSocketServer.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using ID = BridgeSocketServer::ConnectionID;
using Sandbox = BridgeSocketServer::Peer::Sandbox;
namespace fs = std::filesystem;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Whether the other end closes `fd` within `timeout`, reading what comes before.
bool seesEnd(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
    if (count < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
  return false;
}

// Polls `done` until it holds or `timeout` has passed.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How a peer leaves, and the lines the server must hand on from it.
enum class Leaving { afterGreeting, midLine, afterALineWithoutGreeting, halfClose };
constexpr Leaving leavings[] = {Leaving::afterGreeting, Leaving::midLine,
                                Leaving::afterALineWithoutGreeting, Leaving::halfClose};

std::string greeting(int peer) {
  return "{\"t\":\"hello\",\"v\":1,\"ext\":\"" + std::to_string(peer) + "\"}";
}
std::string tap(int peer, int n) {
  return "{\"t\":\"tap\",\"peer\":" + std::to_string(peer) + ",\"n\":" + std::to_string(n) + "}";
}

struct Script {
  std::string bytes;               // written in one go
  std::vector<std::string> lines;  // what the server must hand on
};

Script scriptFor(Leaving leaving, int peer) {
  switch (leaving) {
    case Leaving::afterGreeting:
      return {greeting(peer) + "\n", {greeting(peer)}};
    case Leaving::midLine:
      return {greeting(peer) + "\n{\"t\":\"ta", {greeting(peer)}};
    case Leaving::afterALineWithoutGreeting:
      return {tap(peer, 0) + "\n", {tap(peer, 0)}};
    case Leaving::halfClose: {
      Script script{greeting(peer) + "\n", {greeting(peer)}};
      for (int n = 0; n < 100; ++n) {
        script.bytes += tap(peer, n) + "\n";
        script.lines.push_back(tap(peer, n));
      }
      return script;
    }
  }
  return {};
}

// Connects to `path`, writes the peer's script and leaves: closes at once, or shuts its writing
// side and waits for the server to close. False when the server did not close a half-closed
// peer in time.
bool runPeer(const fs::path& path, Leaving leaving, int peer) {
  const int fd = UnixSocket::connect(path.string()).value_or(-1);
  if (fd < 0) return false;
  // A refused peer finds its connection closed; what it wrote is then not expected.
  (void)UnixSocket::writeAll(fd, scriptFor(leaving, peer).bytes);
  bool ended = true;
  if (leaving == Leaving::halfClose) {
    ::shutdown(fd, SHUT_WR);
    ended = seesEnd(fd, 10s);
  }
  ::close(fd);
  return ended;
}

// The server's events for each connection, with the peer each came from (by its lines).
class Record {
 public:
  void attach(BridgeSocketServer& server) {
    server.onOpenFrom = [this, &server](ID id, const BridgeSocketServer::Peer&) {
      {
        std::lock_guard lock(mutex_);
        events_[id].push_back("open");
      }
      // As the service does: the application's status goes out at once, and the write may find
      // the peer already gone.
      server.send("{\"t\":\"app\",\"running\":true}", id);
    };
    server.onLine = [this](ID id, Bytes line) {
      std::lock_guard lock(mutex_);
      events_[id].push_back(std::move(line));
    };
    server.onClose = [this](ID id) {
      {
        std::lock_guard lock(mutex_);
        events_[id].push_back("close");
        ++closes_;
      }
      changed_.notify_all();
    };
  }

  bool waitForCloses(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return closes_ >= count; });
  }

  std::map<ID, std::vector<std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<ID, std::vector<std::string>> events_;
  std::size_t closes_ = 0;
};

TEST(PeersThatLeave, EveryLineComesBeforeItsCloseAndEveryConnectionIsLetGo) {
  testing::TempDir dir;
  const fs::path mainPath = dir / "main.sock";
  const fs::path sandboxPath = dir / "sandbox.sock";
  Record record;
  BridgeSocketServer server(mainPath.string());
  record.attach(server);
  ASSERT_TRUE(server.start().has_value());
  server.addListener(UnixSocket::listen(sandboxPath.string()).value(),
                     {Sandbox::flatpak, "org.chromium.Chromium"});
  // The listener is added on the server's thread; one connection shows that it is there.
  ASSERT_TRUE(runPeer(sandboxPath, Leaving::afterGreeting, -1));
  ASSERT_TRUE(record.waitForCloses(1));
  const std::size_t descriptorsBefore = openDescriptors();

  // Each thread runs its peers one after another, as helpers started by a browser come and go;
  // the threads together keep the server busy. Half of the peers use the sandbox's socket, more
  // of them over the time than its cap of connections.
  constexpr int threads = 8;
  constexpr int peersPerThread = 80;
  std::atomic<int> notClosed = 0;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < peersPerThread; ++i) {
        const int peer = t * peersPerThread + i;
        const fs::path& path = peer % 2 == 0 ? mainPath : sandboxPath;
        if (!runPeer(path, leavings[(peer / 2) % 4], peer)) ++notClosed;
      }
    });
  }
  for (auto& thread : running) thread.join();
  constexpr int peers = threads * peersPerThread;
  EXPECT_EQ(notClosed.load(), 0) << "half-closed peers the server kept open";
  EXPECT_TRUE(record.waitForCloses(peers + 1));

  // Each connection: its open, then exactly the lines its peer sent, in order, then its close.
  const auto events = record.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(peers + 1));
  int lost = 0;
  int wrong = 0;
  for (const auto& [id, seen] : events) {
    if (id == 1) continue;
    ASSERT_GE(seen.size(), 2u) << "connection " << id;
    EXPECT_EQ(seen.front(), "open") << "connection " << id;
    if (seen.back() != "close") {
      ++wrong;
      continue;
    }
    if (seen.size() == 2) {
      ++lost;
      continue;
    }
    // The peer's number is in its first line.
    const std::string& first = seen[1];
    const auto named = first.find("\"ext\":\"") != std::string::npos ? first.find("\"ext\":\"") + 7
                                                                     : first.find("\"peer\":") + 7;
    const int peer = std::stoi(first.substr(named));
    std::vector<std::string> expected{"open"};
    for (const auto& line : scriptFor(leavings[(peer / 2) % 4], peer).lines) {
      expected.push_back(line);
    }
    expected.push_back("close");
    if (seen != expected) ++wrong;
    EXPECT_EQ(seen, expected) << "connection " << id << ", peer " << peer;
  }
  EXPECT_EQ(lost, 0) << "connections whose lines were lost before their close";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);

  // The sandbox's next helper is served.
  const int next = UnixSocket::connect(sandboxPath.string()).value_or(-1);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(UnixSocket::writeAll(next, "{\"t\":\"hello\",\"ext\":\"next\"}\n"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = record.events();
        return now.size() == static_cast<std::size_t>(peers + 2) &&
               now.rbegin()->second.size() == 2 &&
               now.rbegin()->second[1] == "{\"t\":\"hello\",\"ext\":\"next\"}";
      },
      10s));
  EXPECT_EQ(server.connectionCount(), 1u);
  ::close(next);
}

// The whole service: a crowd of helpers that each greet and close at once. Every greeting is
// handled (logged) before its close, and the registry ends empty.
TEST(PeersThatLeave, TheServiceHandlesEveryGreetingOfHelpersThatCloseAtOnce) {
  testing::TempDir dir;
  const fs::path path = dir / "bridge.sock";
  asio::io_context io;
  testing::LogCapture log;
  auto service = BrowserBridgeService::create(io.get_executor(), path.string(), "1.2.3");
  service->start();
  ASSERT_TRUE(service->isListening());

  constexpr int peers = 400;
  std::thread crowd([&] {
    for (int peer = 0; peer < peers; ++peer) runPeer(path, Leaving::afterGreeting, peer);
  });
  const auto closedCount = [&] {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.starts_with("bridge connection closed ");
    return count;
  };
  const bool allClosed = testing::runLoopUntil(
      io, [&] { return closedCount() == static_cast<std::size_t>(peers); }, 30s);
  crowd.join();
  EXPECT_TRUE(allClosed) << closedCount() << " of " << peers << " closes";

  std::map<std::string, int> helloAt;  // id → index of its greeting's line
  std::map<std::string, int> closedAt;
  const auto lines = log.lines();
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    const auto idOf = [&](std::size_t from) {
      const auto start = line.find("id=", from) + 3;
      return line.substr(start, line.find(' ', start) - start);
    };
    if (line.starts_with("bridge hello ")) helloAt[idOf(0)] = i;
    if (line.starts_with("bridge connection closed ")) closedAt[idOf(0)] = i;
  }
  int lost = 0;
  for (const auto& [id, at] : closedAt) {
    const auto hello = helloAt.find(id);
    if (hello == helloAt.end() || hello->second > at) ++lost;
  }
  EXPECT_EQ(lost, 0) << "greetings lost, or told after their close";
  EXPECT_EQ(helloAt.size(), static_cast<std::size_t>(peers));
  EXPECT_TRUE(service->connections().empty());
  service->stop();
  io.run_for(50ms);
}

}  // namespace
}  // namespace browser_bridge
