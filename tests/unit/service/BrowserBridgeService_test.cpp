#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/Layout.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/TempDir.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view chromeExtension = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

// A helper stand-in on a plain socket: writes lines, reads the service's lines.
class Peer {
 public:
  explicit Peer(const std::string& path) : fd_(UnixSocket::connect(path).value_or(-1)) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool write(std::string_view line) { return UnixSocket::writeAll(fd_, std::string(line) + "\n"); }
  // The next line without its line feed; nothing at end of stream or after `timeout`.
  // The default is a backstop for a loaded machine: a line that comes arrives long before it.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Rounded up, so that a short timeout still waits; once it is spent, one more poll takes
      // what has already arrived.
      const auto left = std::max(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
          0ms);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (left == 0ms) return std::nullopt;
        continue;
      }
      auto chunk = UnixSocket::readChunk(fd_, 4096);
      if (!chunk) return std::nullopt;
      buffer_ += *chunk;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string hello(std::optional<std::string> browser, std::optional<std::string> origin = {},
                  std::optional<std::string> key = {}, std::optional<std::string> ext = {}) {
  nlohmann::json object = {{"t", "hello"}, {"v", 1}};
  if (browser) object["browser"] = *browser;
  if (origin) object["origin"] = *origin;
  if (key) object["key"] = *key;
  if (ext) object["ext"] = *ext;
  return object.dump();
}

std::string tap(Instant at, std::string_view result) {
  return nlohmann::json{
      {"t", "tap"}, {"at", std::llround(secondsSinceEpoch(at) * 1000)}, {"r", result}}
      .dump();
}

std::string translated(std::int64_t id, bool ok, std::optional<std::string> mode = {}) {
  nlohmann::json object = {{"t", "translated"}, {"id", id}, {"ok", ok}};
  if (mode) object["mode"] = *mode;
  return object.dump();
}

std::vector<std::int64_t> ids(const std::vector<Connection>& connections) {
  std::vector<std::int64_t> out;
  for (const auto& connection : connections) out.push_back(connection.id);
  return out;
}

const BrowserKind& catalogEntry(std::string_view name) {
  for (const auto& kind : BrowserCatalog::all()) {
    if (kind.name == name) return kind;
  }
  throw std::logic_error("no such browser");
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : socketPath_((dir_ / "bridge.sock").string()),
        service_(BrowserBridgeService::create(io_.get_executor(), socketPath_, "1.2.3")) {}

  ~ServiceTest() override {
    service_->stop();
    io_.run_for(50ms);
  }

  // Runs the main loop until `done` holds or a generous deadline passes.
  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds timeout = 5s) {
    return testing::runLoopUntil(io_, done, timeout);
  }

  // Starts the service and connects `count` peers, waiting until each is registered and has
  // read its app message.
  std::vector<std::unique_ptr<Peer>> connectPeers(int count) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<Peer>(socketPath_));
      EXPECT_TRUE(peers.back()->connected());
      const auto expected = static_cast<std::size_t>(i + 1);
      EXPECT_TRUE(runUntil([&] { return service_->connections().size() >= expected; }));
      EXPECT_TRUE(peers.back()->readLine());
    }
    return peers;
  }

  void greet(std::int64_t id, const std::string& line) { service_->received(line, id); }

  // How many times the service has logged `line` so far: the handled events a test waits for.
  std::ptrdiff_t loggedCount(const std::string& line) const {
    const auto lines = log_.lines();
    return std::count(lines.begin(), lines.end(), line);
  }

  LogCapture log_;
  TempDir dir_;
  asio::io_context io_;
  std::string socketPath_;
  std::shared_ptr<BrowserBridgeService> service_;
};

// Registry ----------------------------------------------------------------------------------

// The test's own helper stand-in: a line that has already arrived is read whatever the timeout.
TEST(PeerTest, ReadsALineThatHasArrivedEvenWithoutTimeToWait) {
  TempDir temp;
  const auto path = (temp.path() / "peer.sock").string();
  const auto listener = UnixSocket::listen(path);
  ASSERT_TRUE(listener.has_value());
  Peer peer(path);
  ASSERT_TRUE(peer.connected());
  const int server = ::accept(*listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(UnixSocket::writeAll(server, "first\nsecond\n"));
  // A Unix socket's bytes are in the peer's buffer once writeAll returns: nothing to wait for.
  for (const auto timeout : {0ms, 1ms}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_EQ(peer.readLine(timeout), timeout == 0ms ? "first" : "second");
  }
  EXPECT_EQ(peer.readLine(0ms), std::nullopt);
  ::close(server);
  ::close(*listener);
}

TEST(ConnectionTest, ExtensionIDFromOrigin) {
  struct Row {
    std::optional<std::string> origin;
    std::optional<std::string> expected;
  };
  for (const auto& row : std::vector<Row>{
           {"chrome-extension://abc/", "abc"},
           {"chrome-extension://abc", "abc"},
           {std::string(chromeExtension), "jnfkhagpcedblmoijpkgfhanclebodmh"},
           {"moz-extension://abc/", std::nullopt},
           {"Chrome-Extension://abc/", std::nullopt},
           {"abc", std::nullopt},
           {"chrome-extension:abc", std::nullopt},
           {"chrome-extension://a b/", std::nullopt},
           {"", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    Connection connection;
    connection.origin = row.origin;
    EXPECT_EQ(connection.extensionID(), row.expected) << row.origin.value_or("(none)");
  }
}

TEST_F(ServiceTest, GreetedConnectionsTable) {
  // 1: Chrome, 2: ungreeted, 3: Edge Beta, 4: greeted without browser, 5: not in catalog,
  // 6: Chrome again.
  greet(1, hello("com.google.Chrome"));
  service_->received(R"({"t":"tap","at":1,"result":"mine"})", 2);  // no entry for a tap
  greet(3, hello("com.microsoft.edgemac.Beta"));
  greet(4, hello(std::nullopt));
  greet(5, hello("com.example.Browser"));
  greet(6, hello("com.google.Chrome"));
  struct Row {
    std::optional<std::string> bundleID;
    std::vector<std::int64_t> expected;
  };
  for (const auto& row : std::vector<Row>{
           {std::nullopt, {}},
           {"com.google.Chrome", {1, 4, 6}},
           {"COM.GOOGLE.CHROME", {1, 4, 6}},
           {"com.google.Chrome.app.xyz", {1, 4, 6}},
           {"com.google.Chrome.app.", {}},
           {"com.microsoft.edgemac.beta", {3, 4}},
           {"com.microsoft.edgemac", {4}},
           {"com.example.browser", {5}},
           {"com.example.Browser.app.x", {}},
           {"org.mozilla.firefox", {}},
           {"", {}},
       }) {
    const auto query = row.bundleID ? std::optional<std::string_view>(*row.bundleID) : std::nullopt;
    EXPECT_EQ(ids(service_->greetedConnections(query)), row.expected)
        << row.bundleID.value_or("(none)");
    EXPECT_EQ(service_->isConnected(query), !row.expected.empty());
  }
}

TEST_F(ServiceTest, GreetingUpdatesEntryLogsAndCallsOnBrowserGreetedOnce) {
  std::vector<std::string> greetedBrowsers;
  service_->onBrowserGreeted = [&](const BrowserKind& kind) {
    greetedBrowsers.push_back(kind.name);
  };
  int notified = 0;
  auto subscription = service_->observeConnections([&] { ++notified; });

  greet(7, R"({"t":"hello"})");
  greet(1, hello("com.google.Chrome", std::string(chromeExtension), "Alt", "2.0"));
  greet(2, hello("com.google.Chrome"));
  greet(1, hello("com.google.Chrome", std::nullopt, std::nullopt, "2.1"));  // repeated greeting
  greet(3, hello("com.example.Browser"));

  EXPECT_EQ(notified, 5);
  EXPECT_TRUE(greetedBrowsers.empty()) << "the browserless connection 7 already belongs to Chrome";
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "bridge hello id=7 browser=unknown ext=? key=off",
                             "bridge hello id=1 browser=com.google.Chrome ext=2.0 key=Alt",
                             "bridge hello id=2 browser=com.google.Chrome ext=? key=off",
                             "bridge hello id=1 browser=com.google.Chrome ext=2.1 key=off",
                             "bridge hello id=3 browser=com.example.Browser ext=? key=off",
                         }));
  const auto& first = service_->connections().at(1);
  EXPECT_TRUE(first.greeted);
  EXPECT_EQ(first.origin, std::nullopt) << "a second greeting without origin clears it";
  EXPECT_EQ(first.extensionID(), std::nullopt);
  EXPECT_EQ(first.extensionVersion, "2.1");

  // Without the browserless connection, the first Chrome greeting calls back, once.
  auto fresh = BrowserBridgeService::create(io_.get_executor(), socketPath_, "1");
  fresh->onBrowserGreeted = [&](const BrowserKind& kind) { greetedBrowsers.push_back(kind.name); };
  fresh->received(hello("com.google.Chrome"), 1);
  fresh->received(hello("com.google.Chrome"), 2);
  fresh->received(hello("com.google.Chrome"), 1);
  fresh->received(hello("com.example.Browser"), 3);
  fresh->received(hello("com.microsoft.edgemac"), 4);
  EXPECT_EQ(greetedBrowsers, (std::vector<std::string>{"Chrome", "Edge"}));
}

TEST_F(ServiceTest, LinesThatAreNotMessagesChangeNothing) {
  greet(1, hello("com.google.Chrome"));
  const auto before = service_->connections();
  log_.take();
  int notified = 0;
  auto subscription = service_->observeConnections([&] { ++notified; });
  // Nested far deeper than any reader may recurse, well within a line's 1 MiB.
  const std::string deepHello = R"({"t":"hello","browser":"com.brave.Browser","x":)" +
                                std::string(300'000, '[') + std::string(300'000, ']') + "}";
  const std::string deepArray = std::string(300'000, '[') + std::string(300'000, ']');
  for (std::string_view line : {
           std::string_view("not json"),
           std::string_view(""),
           std::string_view("[1,2]"),
           std::string_view("\"hello\""),
           std::string_view(R"({"v":1})"),
           std::string_view(R"({"t":5})"),
           std::string_view(R"({"t":"hello"} trailing)"),
           std::string_view(R"({"t":"app","running":true})"),
           std::string_view(R"({"t":"translatePage","id":1,"x":1,"y":2})"),
           std::string_view(R"({"t":"whatever"})"),
           std::string_view(R"({"t":"tap"})"),
           std::string_view(R"({"t":"translated","id":99,"ok":true})"),
           std::string_view("{\"t\":\"hello\",\"browser\":\"\xff\"}"),
           std::string_view("{\"t\":\"hello\"}\0junk", 18),
           std::string_view(deepHello),
           std::string_view(deepArray),
       }) {
    service_->received(line, 1);
    service_->received(line, 42);
  }
  EXPECT_EQ(service_->connections(), before);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(log_.lines().empty());
}

// Lifecycle over real sockets ---------------------------------------------------------------

TEST_F(ServiceTest, StartTwiceLogsOnce) {
  int notified = 0;
  auto subscription = service_->observeIsListening([&] { ++notified; });
  service_->start();
  service_->start();
  EXPECT_TRUE(service_->isListening());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge listening at " + socketPath_});
  service_->stop();
  service_->stop();
  EXPECT_FALSE(service_->isListening());
  EXPECT_EQ(notified, 2);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceTest, StartFailureLogsAndLaterStartSucceeds) {
  // The socket's folder is a regular file, so nothing can be created below it.
  const auto blocked = dir_.writeFile("blocked", "x");
  const std::string path = (blocked / "bridge.sock").string();
  auto service = BrowserBridgeService::create(io_.get_executor(), path, "1");
  service->start();
  EXPECT_FALSE(service->isListening());
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error: bridge could not listen at " + path + ": ")) << lines[0];

  std::filesystem::remove(blocked);
  service->start();
  EXPECT_TRUE(service->isListening());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge listening at " + path});
  service->stop();

  const std::string tooLong = (dir_ / std::string(120, 'x')).string();
  auto longService = BrowserBridgeService::create(io_.get_executor(), tooLong, "1");
  longService->start();
  EXPECT_FALSE(longService->isListening());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"error: bridge could not listen at " + tooLong +
                                                  ": pathTooLong(\"" + tooLong + "\")"});

  // An empty path would make an abstract socket, which has no file mode to protect it.
  auto emptyService = BrowserBridgeService::create(io_.get_executor(), "", "1");
  emptyService->start();
  EXPECT_FALSE(emptyService->isListening());
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"error: bridge could not listen at : system(\"bind\", 22)"});
}

// Restarts ----------------------------------------------------------------------------------

// The sockets this process holds ("socket:[inode]"). The socket server runs in it, so a
// connection it accepts shows up here. Sockets only: another thread of the service may open
// other descriptors meanwhile (the sandbox watcher does), which a plain count would mistake for
// the accepted connection.
std::set<std::string> openSockets() {
  std::set<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.insert(std::move(target));
  }
  return sockets;
}

// Waits (without running the main loop) until the process holds two sockets that `before` does
// not hold: a new peer's end and the server's end of it once accepted.
void awaitAccepted(const std::set<std::string>& before) {
  const auto fresh = [&] {
    std::size_t count = 0;
    for (const auto& socket : openSockets()) count += !before.contains(socket);
    return count;
  };
  // A generous backstop by the clock, not a count of naps: a loaded machine makes naps longer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fresh() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(fresh(), 2u);
}

// A new server numbers its connections from 1 again. Within the main-thread turn that restarts
// the service, the registry still holds the old server's entries (their closes are queued), and
// a new connection may already carry an old id: nothing may be sent to it on their account.
TEST_F(ServiceTest, AfterARestartRequestsGoOnlyToConnectionsOfTheNewServer) {
  service_->start();
  auto old = connectPeers(1);
  ASSERT_TRUE(old[0]->write(hello("com.google.Chrome")));
  ASSERT_TRUE(runUntil([&] { return service_->isConnected("com.google.Chrome"); }));

  std::unique_ptr<Peer> fresh;
  std::optional<bool> result;
  asio::post(io_, [&] {
    service_->stop();
    service_->start();
    const auto before = openSockets();
    fresh = std::make_unique<Peer>(socketPath_);
    awaitAccepted(before);  // its end and the new server's: accepted as id 1
    EXPECT_TRUE(service_->isConnected("com.google.Chrome"));  // the old id 1, close still queued
    service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(120),
                            [&result](bool ok) { result = ok; });
  });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  // The request ends with the old close; the new server's open may still be queued behind it,
  // and the app message goes out only once that is handled. Wait for it (both are id 1), then
  // read.
  ASSERT_TRUE(runUntil([&] { return loggedCount("bridge connection opened id=1") == 2; }));
  // The new helper hears what every new connection hears, and nothing else.
  const auto first = fresh->readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(BridgeMessage::decode(*first), BridgeMessage(AppStatus{true, "1.2.3"})) << *first;
  ASSERT_TRUE(fresh->write(hello("com.brave.Browser")));
  ASSERT_TRUE(runUntil([&] { return service_->isConnected("com.brave.Browser"); }));
  result.reset();
  service_->translatePage(Point{1, 2}, "com.brave.Browser", Seconds(120),
                          [&result](bool ok) { result = ok; });
  io_.restart();
  io_.poll();  // called outside the loop, the request starts from a posted work item
  const auto second = fresh->readLine();
  ASSERT_TRUE(second);
  EXPECT_TRUE(BridgeMessage::decode(*second)->as<TranslatePage>()) << *second;
  service_->stop();  // ends the request (its connection closes) while `result` is in scope
  EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
}

TEST_F(ServiceTest, AnOldServersOpenHandledAfterARestartSendsNothingThroughTheNewOne) {
  service_->start();
  std::unique_ptr<Peer> old;
  std::unique_ptr<Peer> fresh;
  asio::post(io_, [&] {
    auto before = openSockets();
    old = std::make_unique<Peer>(socketPath_);
    awaitAccepted(before);  // accepted as id 1: its open event is queued behind this turn
    service_->stop();
    service_->start();
    before = openSockets();
    fresh = std::make_unique<Peer>(socketPath_);
    awaitAccepted(before);  // id 1 of the new server
  });
  // Handles the old open and close, then the new open. Both are id 1, so a count of the registry
  // would already hold after the old open: wait for the old close and the second open instead.
  ASSERT_TRUE(runUntil([&] {
    return fresh && loggedCount("bridge connection closed id=1 browser=unknown") == 1 &&
           loggedCount("bridge connection opened id=1") == 2;
  }));
  ASSERT_EQ(service_->connections().size(), 1u);
  const auto first = fresh->readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(BridgeMessage::decode(*first), BridgeMessage(AppStatus{true, "1.2.3"})) << *first;
  ASSERT_TRUE(fresh->write(hello("com.google.Chrome")));
  ASSERT_TRUE(runUntil([&] { return service_->isConnected("com.google.Chrome"); }));
  std::optional<bool> result;
  service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(120),
                          [&result](bool ok) { result = ok; });
  io_.restart();
  io_.poll();  // called outside the loop, the request starts from a posted work item
  // Its next line is the request: one app message was all it got.
  const auto second = fresh->readLine();
  ASSERT_TRUE(second);
  EXPECT_TRUE(BridgeMessage::decode(*second)->as<TranslatePage>()) << *second;
  service_->stop();  // ends the request (its connection closes) while `result` is in scope
  EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
  // The old server's open and close were logged as ever, then the new one's open.
  const auto lines = log_.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bridge connection opened id=1"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bridge connection closed id=1 browser=unknown"),
            1);
}

TEST_F(ServiceTest, OpenSendsAppMessageAndCloseLogsBrowser) {
  service_->start();
  Peer chrome(socketPath_);
  Peer silent(socketPath_);
  ASSERT_TRUE(runUntil([&] { return service_->connections().size() == 2; }));
  Connection fresh;
  fresh.id = 1;
  EXPECT_EQ(service_->connections().at(1), fresh);
  for (Peer* peer : {&chrome, &silent}) {
    const auto line = peer->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(BridgeMessage::decode(*line), BridgeMessage(AppStatus{true, "1.2.3"})) << *line;
  }
  ASSERT_TRUE(chrome.write(hello("com.google.Chrome", std::string(chromeExtension))));
  ASSERT_TRUE(runUntil([&] { return service_->connections().at(1).greeted; }));
  EXPECT_EQ(service_->connections().at(1).origin, chromeExtension);

  chrome.close();
  silent.close();
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  auto lines = log_.take();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bridge connection closed id=1 browser=com.google.Chrome",
                       "bridge connection closed id=2 browser=unknown",
                       "bridge connection opened id=1",
                       "bridge connection opened id=2",
                       "bridge hello id=1 browser=com.google.Chrome ext=? key=off",
                       "bridge listening at " + socketPath_,
                   }));
}

TEST_F(ServiceTest, StopEmptiesRegistryAfterCloseEvents) {
  service_->start();
  auto peers = connectPeers(2);
  log_.take();
  service_->stop();
  EXPECT_FALSE(service_->isListening());
  EXPECT_EQ(service_->connections().size(), 2u) << "closes arrive after stop() returns";
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  auto lines = log_.take();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"bridge connection closed id=1 browser=unknown",
                                             "bridge connection closed id=2 browser=unknown"}));
  for (auto& peer : peers) EXPECT_FALSE(peer->readLine(2s)) << "the service closed the socket";
  // A restart numbers from 1 again and the new connection is registered afresh.
  service_->start();
  auto again = connectPeers(1);
  EXPECT_EQ(service_->connections().begin()->first, 1);
}

TEST_F(ServiceTest, EventsForAGoneServiceAreDropped) {
  service_->start();
  Peer peer(socketPath_);
  ASSERT_TRUE(peer.write(hello("com.google.Chrome")));
  std::this_thread::sleep_for(100ms);  // let the server queue the open and line events
  service_.reset();
  EXPECT_FALSE(peer.readLine()) << "releasing the service closes its connections";
  io_.restart();
  io_.run_for(100ms);  // the queued events find no service
  EXPECT_TRUE(log_.lines().size() == 1) << "only the listening line";
  service_ = BrowserBridgeService::create(io_.get_executor(), socketPath_, "1");
}

// Tap verdicts ------------------------------------------------------------------------------

class VerdictTest : public ServiceTest {
 protected:
  // Starts a verdict request with a callback; the result lands in `verdict`.
  void request(Instant tapAt, std::optional<TapVerdict>& verdict) {
    service_->verdict(tapAt, [&verdict](TapVerdict v) {
      EXPECT_FALSE(verdict) << "completed twice";
      verdict = v;
    });
  }
  static bool isVerdictLine(const std::string& line, std::string_view verdict) {
    return line.starts_with("bridge tap verdict=" + std::string(verdict) + " waited_ms=");
  }
  static long waitedMs(const std::string& line) {
    return std::stol(line.substr(line.find("waited_ms=") + 10));
  }
  // Milliseconds since `since`, rounded as the verdict line rounds: what a verdict started after
  // `since` and logged before now can have waited at most.
  static long msSince(Instant since) {
    return std::lround((currentInstant() - since).count() * 1000.0);
  }
};

TEST_F(VerdictTest, ReportBeforeRequestAnswersAtOnceAndOnlyOnce) {
  const Instant tapAt = currentInstant();
  service_->received(tap(tapAt, "none"), 1);
  EXPECT_TRUE(log_.lines().empty()) << "a report alone logs nothing";
  std::optional<TapVerdict> first;
  const Instant asked = currentInstant();
  request(tapAt, first);
  EXPECT_FALSE(first) << "never completed inside the call";
  ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first, TapVerdict::noText);
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isVerdictLine(lines[0], "none")) << lines[0];
  EXPECT_LE(waitedMs(lines[0]), msSince(asked));

  std::optional<TapVerdict> second;
  request(tapAt, second);
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }));
  EXPECT_EQ(second, TapVerdict::timeout) << "the first request took the report";
  lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout")) << lines[0];
}

TEST_F(VerdictTest, NoReportTimesOutAfterTheDeadline) {
  const Instant tapAt = currentInstant();
  std::optional<TapVerdict> verdict;
  request(tapAt, verdict);
  ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }, 5s));
  EXPECT_EQ(verdict, TapVerdict::timeout);
  EXPECT_GE(currentInstant(), TapArbiter::deadline(tapAt)) << "not before the deadline";
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout")) << lines[0];
}

TEST_F(VerdictTest, PassedDeadlineTimesOutAtOnce) {
  std::optional<TapVerdict> verdict;
  const Instant asked = currentInstant();
  request(asked - Seconds(1), verdict);
  ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }));
  EXPECT_EQ(verdict, TapVerdict::timeout);
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout"));
  EXPECT_LE(waitedMs(lines[0]), msSince(asked));
}

TEST_F(VerdictTest, ReportAfterRequestCompletesTheWaiter) {
  // The tap lies in the future so that its deadline leaves room for the report to arrive.
  const Instant tapAt = currentInstant() + Seconds(2);
  for (auto [result, expected, text] : {std::tuple{"mine", TapVerdict::mine, "mine"},
                                        std::tuple{"paused", TapVerdict::paused, "paused"},
                                        std::tuple{"none", TapVerdict::noText, "none"}}) {
    std::optional<TapVerdict> verdict;
    request(tapAt, verdict);
    io_.restart();
    // The wait begins when the request reaches the main thread; only from then on does the
    // line's waited_ms count.
    io_.poll();
    const Instant begun = currentInstant();
    io_.run_for(50ms);
    EXPECT_FALSE(verdict);
    const long waitedAtLeast = msSince(begun);
    service_->received(tap(tapAt + Seconds(0.1), result), 9);
    ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }, 1s));
    EXPECT_EQ(verdict, expected);
    const auto lines = log_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isVerdictLine(lines[0], text)) << lines[0];
    EXPECT_GE(waitedMs(lines[0]), waitedAtLeast);
  }
}

TEST_F(VerdictTest, TwoRequestsOneReport) {
  const Instant tapAt = currentInstant() + Seconds(0.3);
  std::optional<TapVerdict> first;
  std::optional<TapVerdict> second;
  request(tapAt, first);
  request(tapAt + Seconds(0.05), second);
  io_.restart();
  io_.run_for(20ms);
  service_->received(tap(tapAt + Seconds(0.02), "mine"), 1);
  ASSERT_TRUE(runUntil([&] { return first && second; }));
  std::vector<TapVerdict> verdicts{*first, *second};
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, (std::vector<TapVerdict>{TapVerdict::mine, TapVerdict::timeout}));
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  EXPECT_TRUE(isVerdictLine(lines[0], "mine"));
  EXPECT_TRUE(isVerdictLine(lines[1], "timeout"));
}

TEST_F(VerdictTest, FutureFromAnotherThreadAndAwaitable) {
  const Instant tapAt = currentInstant();
  service_->received(tap(tapAt, "paused"), 1);
  std::future<TapVerdict> future;
  std::thread caller([&] { future = service_->verdict(tapAt, asio::use_future); });
  caller.join();
  ASSERT_TRUE(runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(future.get(), TapVerdict::paused);

  std::optional<TapVerdict> awaited;
  service_->received(tap(tapAt + Seconds(0.01), "mine"), 1);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        awaited = co_await service_->verdict(tapAt + Seconds(0.01), asio::use_awaitable);
      },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return awaited.has_value(); }));
  EXPECT_EQ(awaited, TapVerdict::mine);
}

// Asked with the frontmost application, a verdict weighs only the reports of that application's
// connections, matched as awaitsTap matches; the form without it weighs every report as before.
TEST_F(VerdictTest, TheFrontmostFormCountsOnlyThatBrowsersReports) {
  greet(1, hello("com.google.Chrome", std::nullopt, "Alt"));
  greet(2, hello("com.brave.Browser", std::nullopt, "Alt"));
  greet(3, hello(std::nullopt));  // a helper that could not tell its browser: any catalog one
  log_.take();
  const auto ask = [&](Instant tapAt, std::optional<std::string> frontmost) {
    std::optional<TapVerdict> verdict;
    service_->verdict(tapAt, std::move(frontmost), [&verdict](TapVerdict v) {
      EXPECT_FALSE(verdict) << "completed twice";
      verdict = v;
    });
    EXPECT_TRUE(runUntil([&] { return verdict.has_value(); }));
    return verdict;
  };
  const auto askOld = [&](Instant tapAt) {
    std::optional<TapVerdict> verdict;
    request(tapAt, verdict);
    EXPECT_TRUE(runUntil([&] { return verdict.has_value(); }));
    return verdict;
  };

  // Reports that are there already (the taps' deadlines have passed).
  const Instant past = currentInstant() - Seconds(1);
  service_->received(tap(past + Seconds(0.002), "mine"), 2);  // Brave, closer
  service_->received(tap(past + Seconds(0.01), "none"), 1);   // Chrome
  EXPECT_EQ(ask(past, "COM.GOOGLE.CHROME"), TapVerdict::noText);
  EXPECT_EQ(ask(past, "com.google.Chrome"), TapVerdict::timeout);
  EXPECT_EQ(askOld(past), TapVerdict::mine) << "Brave's report stayed for the old form";

  // A report of a connection that has not greeted counts for no application.
  const Instant ungreeted = past - Seconds(1);
  service_->received(tap(ungreeted, "paused"), 7);
  EXPECT_EQ(ask(ungreeted, "com.google.Chrome"), TapVerdict::timeout);
  EXPECT_EQ(ask(ungreeted, std::nullopt), TapVerdict::timeout);
  EXPECT_EQ(askOld(ungreeted), TapVerdict::paused);

  // A waiting request is answered by its own browser's report, not by another's, and a helper
  // that named no browser speaks for any catalog browser, web apps included.
  for (const auto& [from, expected] : {std::pair{std::int64_t{1}, TapVerdict::noText},
                                       std::pair{std::int64_t{3}, TapVerdict::noText}}) {
    SCOPED_TRACE(from);
    const Instant tapAt = currentInstant() + Seconds(2);
    std::optional<TapVerdict> verdict;
    service_->verdict(tapAt, "com.google.Chrome.app.xyz",
                      [&verdict](TapVerdict v) { verdict = v; });
    io_.restart();
    io_.run_for(20ms);
    service_->received(tap(tapAt, "mine"), 2);
    io_.restart();
    io_.run_for(20ms);
    EXPECT_FALSE(verdict) << "Brave's report does not answer for Chrome";
    service_->received(tap(tapAt + Seconds(0.05), "none"), from);
    ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }, 1s));
    EXPECT_EQ(verdict, expected);
    EXPECT_EQ(ask(tapAt, "com.brave.Browser"), TapVerdict::mine) << "and stays for Brave";
  }
  // One verdict line per request, as in the form without an application.
  const auto lines = log_.take();
  EXPECT_EQ(lines.size(), 10u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("bridge tap verdict=")) << line;
}

TEST_F(VerdictTest, AwaitsTapNeedsTheAltKey) {
  greet(1, hello("com.google.Chrome", std::nullopt, "off"));
  greet(2, hello("com.google.Chrome", std::nullopt, "alt"));
  greet(3, hello("com.google.Chrome"));
  greet(4, hello("com.brave.Browser", std::nullopt, "Alt"));
  EXPECT_FALSE(service_->awaitsTap(std::nullopt));
  EXPECT_FALSE(service_->awaitsTap("com.google.Chrome"));
  EXPECT_FALSE(service_->awaitsTap("com.vivaldi.Vivaldi"));
  EXPECT_TRUE(service_->awaitsTap("com.brave.Browser"));
  greet(5, hello("com.google.Chrome", std::nullopt, "Alt"));
  EXPECT_TRUE(service_->awaitsTap("com.google.Chrome.app.xyz"));
}

// Page translation --------------------------------------------------------------------------

class TranslateTest : public ServiceTest {
 protected:
  // Five peers; 3 and 5 greet as Chrome, 4 as Brave.
  void SetUp() override {
    service_->start();
    peers_ = connectPeers(5);
    ASSERT_TRUE(peers_[2]->write(hello("com.google.Chrome")));
    ASSERT_TRUE(peers_[3]->write(hello("com.brave.Browser")));
    ASSERT_TRUE(peers_[4]->write(hello("com.google.Chrome")));
    ASSERT_TRUE(
        runUntil([&] { return service_->greetedConnections("com.google.Chrome").size() == 2; }));
    ASSERT_TRUE(runUntil([&] { return service_->isConnected("com.brave.Browser"); }));
    log_.take();
  }

  // The default timeout is far beyond any wait of a test that expects an answer, however loaded
  // the machine: such a test fails on what it checks, not on the clock.
  void request(std::optional<bool>& result, Seconds timeout = Seconds(120),
               std::optional<std::string> bundleID = "com.google.Chrome") {
    service_->translatePage(Point{12.5, -3}, std::move(bundleID), timeout, [&result](bool ok) {
      EXPECT_FALSE(result) << "completed twice";
      result = ok;
    });
    // Called outside the loop, the operation starts from a posted work item: run it.
    io_.restart();
    io_.poll();
  }

  // The translatePage request that peer `index` (0-based) received.
  std::optional<TranslatePage> requestAt(int index) {
    const auto line = peers_[index]->readLine();
    if (!line) return std::nullopt;
    const auto message = BridgeMessage::decode(*line);
    if (!message || !message->as<TranslatePage>()) return std::nullopt;
    return *message->as<TranslatePage>();
  }

  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(TranslateTest, RequestsGoToEveryGreetedConnectionWithFreshIds) {
  std::optional<bool> result;
  request(result);
  EXPECT_EQ(requestAt(2), (TranslatePage{1, 12.5, -3}));
  EXPECT_EQ(requestAt(4), (TranslatePage{2, 12.5, -3}));
  // One refusal keeps it waiting; success from the other wins with its mode as the reason.
  service_->received(translated(1, false), 3);
  io_.restart();
  io_.run_for(20ms);
  EXPECT_FALSE(result);
  service_->received(translated(2, true, "full"), 5);
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result, true);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge translatePage ok=true result=full"});

  // The next call continues the ids.
  std::optional<bool> next;
  request(next);
  EXPECT_EQ(requestAt(2), (TranslatePage{3, 12.5, -3}));
  EXPECT_EQ(requestAt(4), (TranslatePage{4, 12.5, -3}));
  service_->received(translated(4, true), 5);
  service_->received(translated(3, true, "late"), 3);  // ignored
  ASSERT_TRUE(runUntil([&] { return next.has_value(); }));
  EXPECT_EQ(next, true);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge translatePage ok=true result=ok"});
}

TEST_F(TranslateTest, AnAnswerCountsOnlyFromTheConnectionItsRequestWentTo) {
  std::optional<bool> result;
  request(result);
  EXPECT_EQ(requestAt(2), (TranslatePage{1, 12.5, -3}));
  EXPECT_EQ(requestAt(4), (TranslatePage{2, 12.5, -3}));
  // Request 1 went to connection 3 only: Brave (4), an ungreeted peer (1) and the other Chrome
  // connection (5) cannot answer it, for success or for failure.
  ASSERT_TRUE(peers_[3]->write(translated(1, true, "forged")));
  ASSERT_TRUE(peers_[0]->write(translated(1, true, "forged")));
  ASSERT_TRUE(peers_[4]->write(translated(1, false)));
  service_->received(translated(2, true, "forged"), 3);
  io_.restart();
  io_.run_for(100ms);
  EXPECT_FALSE(result);
  EXPECT_TRUE(log_.take().empty());
  // The right connections still complete it: 5 refuses its own request, 3 succeeds.
  ASSERT_TRUE(peers_[4]->write(translated(2, false)));
  ASSERT_TRUE(peers_[2]->write(translated(1, true, "right")));
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result, true);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge translatePage ok=true result=right"});
}

TEST_F(TranslateTest, AllRefuse) {
  std::optional<bool> result;
  request(result);
  service_->received(translated(1, false), 3);
  service_->received(translated(1, false), 3);  // a repeated answer is stale
  EXPECT_TRUE(log_.lines().empty());
  service_->received(translated(2, false, "x"), 5);
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result, false);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge translatePage ok=false result=refused"});
}

TEST_F(TranslateTest, TimeoutThenLateAnswerIgnored) {
  std::optional<bool> result;
  request(result, Seconds(0.1));
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result, false);
  service_->received(translated(1, true), 3);
  service_->received(translated(2, false), 5);
  io_.restart();
  io_.run_for(20ms);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge translatePage ok=false result=timeout"});
}

TEST_F(TranslateTest, ClosingTargets) {
  std::optional<bool> result;
  request(result);
  peers_[2]->close();  // connection 3
  ASSERT_TRUE(runUntil([&] { return !service_->connections().contains(3); }));
  io_.restart();
  io_.run_for(20ms);
  EXPECT_FALSE(result) << "still waiting for connection 5";
  peers_[3]->close();  // Brave: not a target
  ASSERT_TRUE(runUntil([&] { return !service_->connections().contains(4); }));
  EXPECT_FALSE(result);
  peers_[4]->close();
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result, false);
  const auto lines = log_.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bridge translatePage ok=false result=closed"),
            1)
      << ::testing::PrintToString(lines);
}

TEST_F(TranslateTest, NobodyToAsk) {
  for (std::optional<std::string> bundleID :
       {std::optional<std::string>(), std::optional<std::string>("com.vivaldi.Vivaldi")}) {
    std::optional<bool> result;
    request(result, Seconds(5), bundleID);
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, false);
  }
  service_->stop();
  std::optional<bool> stopped;
  request(stopped);
  ASSERT_TRUE(runUntil([&] { return stopped.has_value(); }));
  EXPECT_EQ(stopped, false);
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  const auto lines = log_.lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("bridge translatePage");
  }));
  // No id was used: after a restart the first request still gets id 1.
  service_->start();
  peers_ = connectPeers(1);
  ASSERT_TRUE(peers_[0]->write(hello("com.google.Chrome")));
  ASSERT_TRUE(runUntil([&] { return service_->isConnected("com.google.Chrome"); }));
  std::optional<bool> result;
  request(result);
  EXPECT_EQ(requestAt(0), (TranslatePage{1, 12.5, -3}));
  ASSERT_TRUE(peers_[0]->write(translated(1, true)));
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
}

// Per-operation cancellation -----------------------------------------------------------------

// The operations below would wait five seconds or more when nothing ended them. "At once" is
// anything well short of that, whatever the machine's load: it tells an ending by cancellation from
// one by the operation's own timer.
constexpr auto kAtOnce = 4s;

// After a waiting operation has ended, the main loop has nothing left to do: its timer was
// cancelled with it, not left to run out.
void expectRunsOutOfWorkAtOnce(asio::io_context& io) {
  io.restart();
  const auto start = std::chrono::steady_clock::now();
  io.run();  // returns as soon as no work is left
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce) << "a timer was left behind";
}

struct CancelCase {
  std::string name;
  asio::cancellation_type_t type;
  bool fromAnotherThread = false;  // the operation is started on a thread of its own
};

void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

const auto cancelCases = ::testing::Values(
    CancelCase{"Terminal", asio::cancellation_type::terminal},
    CancelCase{"Partial", asio::cancellation_type::partial},
    CancelCase{"Total", asio::cancellation_type::total},
    CancelCase{"All", asio::cancellation_type::all},
    CancelCase{"TerminalStartedOnAnotherThread", asio::cancellation_type::terminal, true});

class VerdictCancelTest : public VerdictTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(VerdictCancelTest, BoundSlotCompletesAtOnceWithTimeout) {
  const auto& c = GetParam();
  const Instant tapAt = currentInstant() + Seconds(5);  // would wait more than five seconds
  asio::cancellation_signal signal;
  std::optional<TapVerdict> verdict;
  int completions = 0;
  const auto begin = [&] {
    service_->verdict(tapAt, asio::bind_cancellation_slot(signal.slot(), [&](TapVerdict v) {
                        ++completions;
                        verdict = v;
                      }));
  };
  if (c.fromAnotherThread) {
    std::thread(begin).join();
  } else {
    begin();
  }
  io_.restart();
  io_.poll();  // the request reaches the main thread and waits
  ASSERT_TRUE(signal.slot().has_handler());
  signal.emit(asio::cancellation_type::none);  // not a request to cancel
  io_.restart();
  io_.run_for(20ms);
  EXPECT_FALSE(verdict);

  const auto cancelledAt = std::chrono::steady_clock::now();
  signal.emit(c.type);
  ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }, kAtOnce));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kAtOnce);
  EXPECT_EQ(verdict, TapVerdict::timeout);
  EXPECT_FALSE(signal.slot().has_handler()) << "the slot handler ends with the operation";
  signal.emit(c.type);  // too late: nothing happens
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout")) << lines[0];
  EXPECT_LT(waitedMs(lines[0]), std::chrono::milliseconds(kAtOnce).count());

  // The verdict did not take the report away: a later request still gets it.
  service_->received(tap(tapAt, "mine"), 1);
  std::optional<TapVerdict> later;
  request(tapAt, later);
  ASSERT_TRUE(runUntil([&] { return later.has_value(); }));
  EXPECT_EQ(later, TapVerdict::mine);
}

INSTANTIATE_TEST_SUITE_P(Types, VerdictCancelTest, cancelCases,
                         [](const auto& info) { return info.param.name; });

TEST_F(VerdictTest, BoundSlotIsClearedWhenTheVerdictEndsByItself) {
  const Instant tapAt = currentInstant() + Seconds(5);
  asio::cancellation_signal signal;
  int completions = 0;
  std::optional<TapVerdict> verdict;
  service_->verdict(tapAt, asio::bind_cancellation_slot(signal.slot(), [&](TapVerdict v) {
                      ++completions;
                      verdict = v;
                    }));
  io_.restart();
  io_.poll();
  EXPECT_TRUE(signal.slot().has_handler());
  service_->received(tap(tapAt, "paused"), 1);
  ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }));
  EXPECT_EQ(verdict, TapVerdict::paused);
  EXPECT_FALSE(signal.slot().has_handler());
  signal.emit(asio::cancellation_type::terminal);
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isVerdictLine(lines[0], "paused")) << lines[0];
}

TEST_F(VerdictTest, OrOperatorAgainstAShortTimer) {
  using namespace asio::experimental::awaitable_operators;
  const Instant tapAt = currentInstant() + Seconds(5);
  std::optional<std::variant<TapVerdict, std::monostate>> result;
  int completions = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        result = co_await (service_->verdict(tapAt, asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
      },
      [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        ++completions;
      });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return completions > 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index(), 1u) << "the timer wins";
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout")) << lines[0];
  EXPECT_LT(waitedMs(lines[0]), std::chrono::milliseconds(kAtOnce).count());
}

TEST_F(VerdictTest, CancelledCoSpawn) {
  const Instant tapAt = currentInstant() + Seconds(5);
  asio::cancellation_signal signal;
  std::optional<TapVerdict> awaited;
  int completions = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        awaited = co_await service_->verdict(tapAt, asio::use_awaitable);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        ++completions;
      }));
  io_.restart();
  io_.poll();  // the coroutine runs up to its co_await
  EXPECT_FALSE(awaited);
  const auto cancelledAt = std::chrono::steady_clock::now();
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return completions > 0; }, kAtOnce));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kAtOnce);
  EXPECT_EQ(awaited, TapVerdict::timeout);
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(isVerdictLine(lines[0], "timeout")) << lines[0];
}

class TranslateCancelTest : public TranslateTest,
                            public ::testing::WithParamInterface<CancelCase> {};

TEST_P(TranslateCancelTest, BoundSlotCompletesAtOnceWithFalse) {
  const auto& c = GetParam();
  asio::cancellation_signal signal;
  std::optional<bool> result;
  int completions = 0;
  const auto begin = [&] {
    service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(120),
                            asio::bind_cancellation_slot(signal.slot(), [&](bool ok) {
                              ++completions;
                              result = ok;
                            }));
  };
  if (c.fromAnotherThread) {
    std::thread(begin).join();
  } else {
    begin();
  }
  io_.restart();
  io_.poll();
  EXPECT_EQ(requestAt(2), (TranslatePage{1, 1, 2}));
  EXPECT_EQ(requestAt(4), (TranslatePage{2, 1, 2}));
  EXPECT_FALSE(result);

  const auto cancelledAt = std::chrono::steady_clock::now();
  signal.emit(c.type);
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }, kAtOnce));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kAtOnce);
  EXPECT_EQ(result, false);
  EXPECT_FALSE(signal.slot().has_handler());
  signal.emit(c.type);
  service_->received(translated(1, true), 3);  // a late answer is ignored
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"bridge translatePage ok=false result=cancelled"});
}

INSTANTIATE_TEST_SUITE_P(Types, TranslateCancelTest, cancelCases,
                         [](const auto& info) { return info.param.name; });

TEST_F(TranslateTest, OrOperatorAgainstAShortTimer) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::variant<bool, std::monostate>> result;
  int completions = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        result = co_await (service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(120),
                                                   asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
      },
      [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        ++completions;
      });
  ASSERT_TRUE(runUntil([&] { return completions > 0; }, 2s));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index(), 1u) << "the timer wins";
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"bridge translatePage ok=false result=cancelled"});
}

TEST_F(TranslateTest, CancelledCoSpawn) {
  asio::cancellation_signal signal;
  std::optional<bool> awaited;
  int completions = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        awaited = co_await service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(120),
                                                   asio::use_awaitable);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        ++completions;
      }));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(awaited);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return completions > 0; }, kAtOnce));
  EXPECT_EQ(awaited, false);
  expectRunsOutOfWorkAtOnce(io_);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"bridge translatePage ok=false result=cancelled"});
}

// Statuses, manifests, presence -------------------------------------------------------------

class StatusTest : public ServiceTest {
 protected:
  testing::ScopedLayout layout_{PlatformLayout::macos};

  // Installs the extension `extensionID` into `profile` of the browser folder `folder`.
  void install(std::string_view folder, std::string_view profile, std::string_view extensionID) {
    dir_.makeDirectories(std::filesystem::path("support") / folder / profile / "Extensions" /
                         extensionID);
  }
  std::filesystem::path support() const { return dir_ / "support"; }
};

struct StatusCase {
  std::string name;
  std::vector<std::string> greetings;  // lines, one per connection id 1, 2, ...
  std::vector<std::tuple<std::string, std::string, std::string>> installed;  // folder, profile, id
  BrowserBridgeService::Sightings sightings;
  std::vector<BrowserStatus> expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::string_view cws = "jnfkhagpcedblmoijpkgfhanclebodmh";
constexpr std::string_view edge = "bmgchdpkelfajoinhcpbmkdgelaifojn";
constexpr std::string_view third = "pcjeidnbkalhmgofcejpbndikhlgamfo";

BrowserStatus row(std::string_view name, bool connected, bool installed, std::string_view id) {
  return BrowserStatus{catalogEntry(name), connected, installed, std::string(id)};
}

class StatusTableTest : public StatusTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTableTest, Rows) {
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.greetings.size(); ++i)
    greet(static_cast<int64_t>(i + 1), c.greetings[i]);
  for (const auto& [folder, profile, id] : c.installed) install(folder, profile, id);
  std::filesystem::create_directories(support());
  service_->refreshPresence(support());
  service_->setSightings(c.sightings);
  EXPECT_EQ(service_->statuses(), c.expected);
  for (const auto& status : service_->statuses()) {
    EXPECT_EQ(service_->connectExtensionID(status.browser), status.extensionID);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTableTest,
    ::testing::Values(
        StatusCase{"NothingKnown", {}, {}, {}, {}},
        StatusCase{
            "ConnectedChromeWithExtensionOrigin",
            {hello("com.google.Chrome", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/")},
            {},
            {},
            {row("Chrome", true, false, "abcdefghijklmnopabcdefghijklmnop")}},
        StatusCase{"ConnectedChromeWithOtherOrigin",
                   {hello("com.google.Chrome", "https://example.com/")},
                   {},
                   {},
                   {row("Chrome", true, false, cws)}},
        StatusCase{"UngreetedAndUnknownBrowsersGiveNoRow",
                   {hello("com.example.Browser"), R"({"t":"tap","at":1,"result":"mine"})"},
                   {},
                   {},
                   {}},
        StatusCase{"SightedEdgeWithoutIdentifier",
                   {},
                   {},
                   {{"Microsoft Edge", std::nullopt}},
                   {row("Edge", false, true, edge)}},
        StatusCase{"SightedEdgeWithIdentifier",
                   {},
                   {},
                   {{"Microsoft Edge", std::string(third)}},
                   {row("Edge", false, true, third)}},
        StatusCase{"PresenceWinsOverSightingAndOrigin",
                   {hello("com.brave.Browser", "chrome-extension://" + std::string(third) + "/")},
                   {{"BraveSoftware/Brave-Browser", "Default", std::string(third)},
                    {"BraveSoftware/Brave-Browser", "Profile 2", std::string(cws)}},
                   {{"BraveSoftware/Brave-Browser", std::string(edge)}},
                   {row("Brave", true, true, cws)}},
        StatusCase{"CatalogOrder",
                   {hello("com.google.Chrome")},
                   {{"BraveSoftware/Brave-Browser", "Default", std::string(cws)},
                    {"Microsoft Edge", "Default", std::string(edge)}},
                   {{"Vivaldi", std::nullopt}},
                   {row("Chrome", true, false, cws), row("Edge", false, true, edge),
                    row("Brave", false, true, cws), row("Vivaldi", false, true, cws)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StatusTest, ConnectExtensionIDForUnlistedBrowsers) {
  greet(1, hello("com.google.Chrome.app.shim", "chrome-extension://origin/"));
  greet(2, hello("com.google.Chrome", "chrome-extension://origin2/"));
  // A web-app shim's connection counts for Chrome too; the first found with an origin wins.
  EXPECT_EQ(service_->connectExtensionID(catalogEntry("Chrome")), "origin");
  EXPECT_EQ(service_->connectExtensionID(catalogEntry("Edge Dev")), edge);
  EXPECT_EQ(service_->connectExtensionID(catalogEntry("Arc")), cws);
  EXPECT_EQ(service_->connectExtensionID(BrowserKind{"Nightly", {"x"}, "Microsoft Edge Nightly"}),
            edge);
}

TEST_F(StatusTest, ObserversHearOnlyOfChanges) {
  int presence = 0, sightings = 0, statuses = 0;
  auto a = service_->observePresence([&] { ++presence; });
  auto b = service_->observeSightings([&] { ++sightings; });
  auto c = service_->observeStatuses([&] { ++statuses; });
  install("Google/Chrome", "Default", cws);
  service_->refreshPresence(support());
  service_->refreshPresence(support());
  EXPECT_EQ(presence, 1);
  service_->setSightings({{"Vivaldi", std::nullopt}});
  service_->setSightings({{"Vivaldi", std::nullopt}});
  EXPECT_EQ(sightings, 1);
  greet(1, hello("com.google.Chrome"));
  EXPECT_EQ(statuses, 3);
  c.cancel();
  service_->setSightings({});
  EXPECT_EQ(sightings, 2);
  EXPECT_EQ(statuses, 3);
}

TEST_F(StatusTest, InstallHostManifestsLogsWrittenAndFailedRows) {
  dir_.makeDirectories("support/Google/Chrome");
  dir_.makeDirectories("support/Microsoft Edge");
  dir_.writeFile("support/Microsoft Edge/NativeMessagingHosts", "in the way");
  const std::filesystem::path helper = "/Applications/Velto.app/Contents/Helpers/VeltoBridge";
  auto rows = service_->installHostManifests(helper, support());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, NativeHostManifest::Outcome::written());
  ASSERT_EQ(rows[1].outcome.kind, NativeHostManifest::Outcome::Kind::failed);
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "bridge manifest written for Chrome",
                             "error: bridge manifest failed for Edge: " + rows[1].outcome.message,
                         }));
  rows = service_->installHostManifests(helper, support());
  EXPECT_EQ(rows[0].outcome, NativeHostManifest::Outcome::unchanged());
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "error: bridge manifest failed for Edge: " + rows[1].outcome.message,
                         }));
}

}  // namespace
}  // namespace browser_bridge
