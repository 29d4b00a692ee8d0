// Peers that write as fast as they can against a peer that asks now and then: the socket server
// reads its connections in turn and stops reading while its consumer is behind, so the flood is
// slowed and the quiet peer is still served. The properties are counted, never timed: deadlines
// are generous, and a loaded machine only makes the test slower.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "service/BridgeSocketServer.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using ID = BridgeSocketServer::ConnectionID;

constexpr auto generous = 120s;

// Peers that write the same line over and over, each from its own thread, until stopped.
class Flood {
 public:
  Flood(const std::string& path, int peers, std::string line) {
    std::string block;
    while (block.size() < 64 * 1024) block += line + "\n";
    for (int i = 0; i < peers; ++i) {
      const int fd = UnixSocket::connect(path).value_or(-1);
      EXPECT_GE(fd, 0);
      fds_.push_back(fd);
      writers_.emplace_back([this, fd, block] {
        while (!stop_.load() && UnixSocket::writeAll(fd, block)) {
        }
      });
    }
  }
  ~Flood() { stop(); }

  void stop() {
    stop_.store(true);
    // A writer blocked in write wakes up with an error.
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& writer : writers_) writer.join();
    writers_.clear();
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> writers_;
};

// The server on its own: a consumer thread that handles batches more slowly than the flooders
// write, a quiet peer that sends its next line only once the consumer has seen the last.
TEST(SocketServerFairness, AQuietPeerIsServedAndNoFlooderStarvesWhileTheBacklogStaysBounded) {
  TempDir dir;
  const std::string path = (dir.path() / "bridge.sock").string();
  BridgeSocketServer server(path);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<BridgeSocketServer::LineBatch> queue;
  std::map<ID, std::size_t> linesByConnection;
  std::vector<std::string> quietLines;
  std::size_t mostHeld = 0;
  bool done = false;
  server.onLines = [&](BridgeSocketServer::LineBatch batch) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(batch));
    changed.notify_all();
  };
  ASSERT_TRUE(server.start());

  std::thread consumer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done || !queue.empty(); });
      if (done) return;
      std::size_t held = 0;
      for (const auto& batch : queue) held += batch.size();
      mostHeld = std::max(mostHeld, held);
      BridgeSocketServer::LineBatch batch = std::move(queue.front());
      queue.pop_front();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        ++linesByConnection[batch.id(i)];
        if (batch.line(i).starts_with("quiet")) quietLines.emplace_back(batch.line(i));
      }
      changed.notify_all();
      // Slower than the flood: the server must hold back rather than pile up.
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      batch = {};
      lock.lock();
    }
  });

  const std::string floodLine = R"({"t":"tap","at":1700000000123,"r":"none"})";
  constexpr int kFlooders = 4;
  Flood flood(path, kFlooders, floodLine);
  const int quiet = UnixSocket::connect(path).value_or(-1);
  EXPECT_GE(quiet, 0);

  constexpr int kRounds = 20;
  int served = 0;
  for (int round = 0; round < kRounds && quiet >= 0; ++round) {
    const std::string line = "quiet " + std::to_string(round);
    if (!UnixSocket::writeAll(quiet, line + "\n")) break;
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, generous, [&] {
          return !quietLines.empty() && quietLines.back() == line;
        })) {
      break;
    }
    ++served;
  }
  {
    // Every flooder got lines through too, while it kept flooding.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, generous, [&] {
      std::size_t flooders = 0;
      for (const auto& [id, count] : linesByConnection) flooders += count > 0 ? 1 : 0;
      return flooders == kFlooders + 1;
    });
  }
  flood.stop();
  server.stop();
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  consumer.join();
  if (quiet >= 0) ::close(quiet);

  EXPECT_EQ(served, kRounds);
  EXPECT_EQ(linesByConnection.size(), static_cast<std::size_t>(kFlooders + 1));
  for (const auto& [id, count] : linesByConnection) EXPECT_GT(count, 0u) << "connection " << id;
  // What waits for the consumer stays within the backlog that quiet peers may still fill (twice
  // the flooders' share: a flooder that paused counts as quiet), give or take one read's lines.
  const std::size_t oneRead = 16'384 / (floodLine.size() + 1) + 1;
  EXPECT_LE(mostHeld, 2 * BridgeSocketServer::maxBacklogLines + oneRead);
}

// The service: peers flood tap reports that belong to no verdict, while the application asks
// for verdicts and a translation that a quiet peer answers. Each verdict's deadline is a minute
// away, so a timeout would mean the quiet peer's report was held back that long.
class ServiceFairnessTest : public ::testing::Test {
 protected:
  ServiceFairnessTest()
      : socketPath_((dir_ / "bridge.sock").string()),
        service_(BrowserBridgeService::create(io_.get_executor(), socketPath_, "1.2.3")) {}

  ~ServiceFairnessTest() override {
    if (flood_) flood_->stop();
    if (quiet_ >= 0) ::close(quiet_);
    service_->stop();
    io_.restart();
    io_.run_for(50ms);
  }

  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds timeout = generous) {
    return testing::runLoopUntil(io_, done, timeout);
  }

  // The quiet peer's next line, running the main loop meanwhile.
  std::optional<std::string> quietLine() {
    std::optional<std::string> line;
    runUntil([&] {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t count = ::recv(quiet_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (count > 0) buffer_.append(chunk, static_cast<std::size_t>(count));
      return false;
    });
    return line;
  }

  testing::LogCapture log_;
  TempDir dir_;
  asio::io_context io_;
  std::string socketPath_;
  std::shared_ptr<BrowserBridgeService> service_;
  std::unique_ptr<Flood> flood_;
  int quiet_ = -1;
  std::string buffer_;
};

TEST_F(ServiceFairnessTest, EveryVerdictAndTranslationIsServedWhilePeersFlood) {
  service_->start();
  quiet_ = UnixSocket::connect(socketPath_).value_or(-1);
  ASSERT_GE(quiet_, 0);
  ASSERT_TRUE(quietLine());  // the app message
  ASSERT_TRUE(UnixSocket::writeAll(
      quiet_, R"({"t":"hello","browser":"com.google.Chrome","key":"Alt"})"
              "\n"));
  ASSERT_TRUE(runUntil([&] { return service_->awaitsTap("com.google.Chrome"); }));

  // Reports of a tap long ago, which no verdict below can take.
  flood_ = std::make_unique<Flood>(socketPath_, 8, R"({"t":"tap","at":1000,"r":"none"})");
  ASSERT_TRUE(runUntil([&] { return service_->connections().size() == 9; }));

  constexpr int kVerdicts = 10;
  for (int i = 0; i < kVerdicts; ++i) {
    const Instant tapAt = currentInstant() + Seconds(60);
    // Shared with the completion, which may outlive this scope when an assertion leaves it.
    auto verdict = std::make_shared<std::optional<TapVerdict>>();
    service_->verdict(tapAt, [verdict](TapVerdict value) { *verdict = value; });
    const auto ms = std::llround(secondsSinceEpoch(tapAt) * 1000);
    ASSERT_TRUE(UnixSocket::writeAll(
        quiet_, R"({"t":"tap","at":)" + std::to_string(ms) + R"(,"r":"mine"})" + "\n"));
    ASSERT_TRUE(runUntil([&] { return verdict->has_value(); })) << "verdict " << i;
    EXPECT_EQ(*verdict, TapVerdict::mine) << "verdict " << i;
  }

  auto translated = std::make_shared<std::optional<bool>>();
  service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(600),
                          [translated](bool ok) { *translated = ok; });
  const auto request = quietLine();
  ASSERT_TRUE(request);
  const auto message = BridgeMessage::decode(*request);
  ASSERT_TRUE(message && message->as<TranslatePage>()) << *request;
  const auto id = message->as<TranslatePage>()->id;
  ASSERT_TRUE(UnixSocket::writeAll(
      quiet_, R"({"t":"translated","id":)" + std::to_string(id) + R"(,"ok":true})" + "\n"));
  ASSERT_TRUE(runUntil([&] { return translated->has_value(); }));
  EXPECT_EQ(*translated, true);
  // The flooders are still connected: slowed, not dropped.
  EXPECT_EQ(service_->connections().size(), 9u);
}

}  // namespace
}  // namespace browser_bridge
