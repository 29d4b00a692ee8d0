// The server's listeners for sandboxes: a connection takes its identity from the listener it
// reached, one loop accepts on all of them, and a listener goes without taking its connections.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/BridgeSocketServer.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using ID = BridgeSocketServer::ConnectionID;
using Peer = BridgeSocketServer::Peer;
using Sandbox = Peer::Sandbox;

// What the server reported, from its thread, and a way to wait for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ID, Peer>> opens;
  std::vector<std::pair<ID, Bytes>> lines;

  template <class Ready>
  bool waitUntil(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return ready(); });
  }
};

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path)
      : fd_(UnixSocket::connect(path.string()).value_or(-1)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool write(std::string_view bytes) const { return UnixSocket::writeAll(fd_, bytes); }

 private:
  int fd_;
};

TEST(BridgeSocketListeners, AConnectionIsWhoItsListenerSays) {
  testing::TempDir dir;
  const auto mainPath = dir / "main.sock";
  const auto sandboxPath = dir / "sandbox.sock";
  const auto secondPath = dir / "second.sock";
  auto seen = std::make_shared<Seen>();
  BridgeSocketServer server(mainPath.string());
  server.onOpenFrom = [seen](ID id, const Peer& peer) {
    {
      std::lock_guard lock(seen->mutex);
      seen->opens.emplace_back(id, peer);
    }
    seen->changed.notify_all();
  };
  server.onLine = [seen](ID id, Bytes line) {
    {
      std::lock_guard lock(seen->mutex);
      seen->lines.emplace_back(id, std::move(line));
    }
    seen->changed.notify_all();
  };

  // Not listening: the listener is closed.
  const auto early = UnixSocket::listen(secondPath.string());
  ASSERT_TRUE(early.has_value());
  server.addListener(*early, {Sandbox::snap, "chromium"});
  EXPECT_EQ(server.connectionCount(), 0u);  // waits for the server's thread
  EXPECT_FALSE(Connection(secondPath).connected());

  ASSERT_TRUE(server.start().has_value());
  const auto sandboxSocket = UnixSocket::listen(sandboxPath.string());
  ASSERT_TRUE(sandboxSocket.has_value());
  const Peer chromium{Sandbox::flatpak, "org.chromium.Chromium"};
  const auto listener = server.addListener(*sandboxSocket, chromium);

  Connection fromSandbox(sandboxPath);
  ASSERT_TRUE(fromSandbox.connected());
  ASSERT_TRUE(seen->waitUntil([&] { return seen->opens.size() == 1; }));
  Connection fromUser(mainPath);
  ASSERT_TRUE(fromUser.connected());
  ASSERT_TRUE(seen->waitUntil([&] { return seen->opens.size() == 2; }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->opens[0], (std::pair<ID, Peer>{1, chromium}));
    // This test runs outside any sandbox, and its process is looked at.
    EXPECT_EQ(seen->opens[1], (std::pair<ID, Peer>{2, Peer{Sandbox::none, {}}}));
  }

  // The listener goes; its connection stays.
  server.removeListener(listener);
  EXPECT_EQ(server.connectionCount(), 2u);  // waits for the server's thread
  EXPECT_FALSE(Connection(sandboxPath).connected());
  ASSERT_TRUE(fromSandbox.write("still here\n"));
  EXPECT_TRUE(seen->waitUntil([&] { return !seen->lines.empty(); }));
  EXPECT_EQ(server.connectionCount(), 2u);
  // No id but those addListener gave ends a listener: the main one stays.
  for (BridgeSocketServer::ListenerID id = -1; id < listener + 10; ++id) server.removeListener(id);
  Connection again(mainPath);
  EXPECT_TRUE(again.connected());
  EXPECT_TRUE(seen->waitUntil([&] { return seen->opens.size() == 3; }));

  // stop() ends every listener.
  const auto second = UnixSocket::listen((dir / "third.sock").string());
  ASSERT_TRUE(second.has_value());
  server.addListener(*second, {Sandbox::snap, "chromium"});
  server.stop();
  EXPECT_FALSE(Connection(dir / "third.sock").connected());
  EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
}  // namespace browser_bridge
