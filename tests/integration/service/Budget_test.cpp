// What one peer may hold: connections per sandbox and in all, bytes of unfinished lines, time to
// greet, descriptors for the accept loop, and its share of the log. Real sockets throughout: the
// socket server, or the whole service, in this process, and this test as the peers.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_bridge/asio/AsioLoop.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/LogField.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/TempDir.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using ID = BridgeSocketServer::ConnectionID;
using Peer = BridgeSocketServer::Peer;
using Sandbox = Peer::Sandbox;
namespace fs = std::filesystem;

// A peer on a plain socket.
class Client {
 public:
  explicit Client(const fs::path& path) : fd_(UnixSocket::connect(path.string()).value_or(-1)) {}
  // A socket made now and connected later, so that connecting needs no new descriptor.
  Client() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool connectTo(const fs::path& path) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool write(std::string_view bytes) const { return UnixSocket::writeAll(fd_, bytes); }

  // Reads until the server closes the connection: true when it did within `timeout`.
  bool seesEnd(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
      if (count > 0) received_.append(buffer, static_cast<std::size_t>(count));
    }
    return false;
  }

  // Whether the connection is still open: nothing but data is waiting on it.
  bool open() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char buffer[4096];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) received_.append(buffer, static_cast<std::size_t>(count));
    return count > 0 || (count < 0 && errno == EAGAIN);
  }

 private:
  int fd_;
  std::string received_;
};

// What the server reported, from its thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ID, Peer>> opens;
  std::map<ID, std::vector<std::size_t>> lineSizes;
  std::set<ID> closes;

  template <class Ready>
  bool waitUntil(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return ready(); });
  }

  void attach(BridgeSocketServer& server) {
    server.onOpenFrom = [this](ID id, const Peer& peer) {
      std::lock_guard lock(mutex);
      opens.emplace_back(id, peer);
      changed.notify_all();
    };
    server.onLine = [this](ID id, Bytes line) {
      std::lock_guard lock(mutex);
      lineSizes[id].push_back(line.size());
      changed.notify_all();
    };
    server.onClose = [this](ID id) {
      std::lock_guard lock(mutex);
      closes.insert(id);
      changed.notify_all();
    };
  }
  std::size_t openCount() {
    std::lock_guard lock(mutex);
    return opens.size();
  }
};

TEST(BridgeSocketServerBudget, OneSandboxAtItsCapLeavesRoomForTheMainSocketAndTheOthers) {
  testing::TempDir dir;
  Seen seen;
  BridgeSocketServer server((dir / "main.sock").string());
  seen.attach(server);
  ASSERT_TRUE(server.start().has_value());
  ASSERT_GE(server.connectionLimit(), 4 * BridgeSocketServer::maxConnectionsPerSandbox);
  const auto floodPath = dir / "flood.sock";
  const auto otherPath = dir / "other.sock";
  server.addListener(UnixSocket::listen(floodPath.string()).value(),
                     {Sandbox::flatpak, "com.example.Flood"});
  server.addListener(UnixSocket::listen(otherPath.string()).value(),
                     {Sandbox::flatpak, "com.brave.Browser"});

  // Up to the cap every connection is taken; past it each is closed at once, none waits.
  constexpr std::size_t cap = BridgeSocketServer::maxConnectionsPerSandbox;
  std::vector<std::unique_ptr<Client>> flood;
  for (std::size_t i = 0; i < cap; ++i) {
    flood.push_back(std::make_unique<Client>(floodPath));
    ASSERT_TRUE(flood.back()->connected());
  }
  ASSERT_TRUE(seen.waitUntil([&] { return seen.opens.size() == cap; }));
  for (int i = 0; i < 20; ++i) {
    Client over(floodPath);
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.seesEnd()) << "connection " << i << " past the cap";
  }

  // During the flood the main socket and another sandbox are served.
  Client native(dir / "main.sock");
  Client brave(otherPath);
  ASSERT_TRUE(native.write("{\"t\":\"hello\"}\n"));
  ASSERT_TRUE(brave.write("{\"t\":\"hello\"}\n"));
  ASSERT_TRUE(seen.waitUntil([&] { return seen.lineSizes.size() == 2; }));
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.opens.size(), cap + 2);
    EXPECT_EQ(seen.opens[cap].second.name, "");
    EXPECT_EQ(seen.opens[cap + 1].second.name, "com.brave.Browser");
  }

  // A connection that goes makes room for one more, and no more.
  flood.pop_back();
  ASSERT_TRUE(seen.waitUntil([&] { return seen.closes.size() == 1; }));
  Client again(floodPath);
  ASSERT_TRUE(seen.waitUntil([&] { return seen.opens.size() == cap + 3; }));
  Client past(floodPath);
  EXPECT_TRUE(past.seesEnd());
  EXPECT_TRUE(again.open());
  EXPECT_EQ(server.connectionCount(), cap + 2);
}

TEST(BridgeSocketServerBudget, TheConnectionOverItsShareOfUnfinishedLinesIsTheOneDropped) {
  testing::TempDir dir;
  const auto path = dir / "main.sock";
  Seen seen;
  BridgeSocketServer server(path.string());
  seen.attach(server);
  ASSERT_TRUE(server.start().has_value());

  // Modest peers hold part of a line each; hogs then hold nearly all that one connection may,
  // together more than all connections may.
  constexpr std::size_t modestBytes = 300 << 10;
  constexpr std::size_t hogBytes = 1'000 << 10;
  constexpr std::size_t modestCount = 12;
  constexpr std::size_t hogCount =
      (BridgeSocketServer::maxBufferedBytes - modestCount * modestBytes) / hogBytes + 3;
  std::vector<std::unique_ptr<Client>> modest;
  for (std::size_t i = 0; i < modestCount; ++i) {
    modest.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(modest.back()->write(std::string(modestBytes, 'm')));
  }
  std::vector<std::unique_ptr<Client>> hogs;
  for (std::size_t i = 0; i < hogCount; ++i) {
    hogs.push_back(std::make_unique<Client>(path));
    hogs.back()->write(std::string(hogBytes, 'h'));  // fails once the server has dropped it
  }
  ASSERT_TRUE(seen.waitUntil([&] { return seen.opens.size() == modestCount + hogCount; }));
  EXPECT_LE(server.bufferedBytes(), BridgeSocketServer::maxBufferedBytes);

  // Only hogs went; every modest peer finishes its line, whole.
  for (auto& peer : modest) ASSERT_TRUE(peer->write("end\n"));
  ASSERT_TRUE(seen.waitUntil([&] { return seen.lineSizes.size() == modestCount; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_GE(seen.closes.size(), 3u);
  for (const ID id : seen.closes) EXPECT_GT(id, static_cast<ID>(modestCount)) << "dropped " << id;
  for (ID id = 1; id <= static_cast<ID>(modestCount); ++id) {
    EXPECT_EQ(seen.lineSizes[id], std::vector<std::size_t>{modestBytes + 3}) << id;
  }
}

// A sandbox is one peer however many connections it opens: when the buffers in all are full it
// loses connections before a peer that holds less, such as native Chrome with one large message.
TEST(BridgeSocketServerBudget, ASandboxHoldingAllItMayCannotCrowdOutALargeMessage) {
  testing::TempDir dir;
  const auto path = dir / "main.sock";
  const auto sandboxPath = dir / "sandbox.sock";
  Seen seen;
  BridgeSocketServer server(path.string());
  seen.attach(server);
  ASSERT_TRUE(server.start().has_value());
  server.addListener(UnixSocket::listen(sandboxPath.string()).value(),
                     {Sandbox::flatpak, "com.example.Hoarder"});

  constexpr std::size_t cap = BridgeSocketServer::maxConnectionsPerSandbox;
  constexpr std::size_t share = BridgeSocketServer::maxBufferedBytes / cap;
  std::vector<std::unique_ptr<Client>> hoard;
  for (std::size_t i = 0; i < cap; ++i) {
    hoard.push_back(std::make_unique<Client>(sandboxPath));
    ASSERT_TRUE(hoard.back()->write(std::string(share, 'h')));
  }
  ASSERT_TRUE(seen.waitUntil([&] { return seen.opens.size() == cap; }));
  for (int i = 0; i < 500 && server.bufferedBytes() < cap * share; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.bufferedBytes(), BridgeSocketServer::maxBufferedBytes);

  std::vector<std::unique_ptr<Client>> chrome;  // open to the end: a close there is no drop
  for (const std::size_t size : {300'000u, 600'000u, 1'000'000u}) {
    SCOPED_TRACE(size);
    chrome.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(chrome.back()->write(std::string(size, 'c') + "\n"));
    const ID id = [&] {
      std::lock_guard lock(seen.mutex);
      return seen.opens.empty() ? 0 : seen.opens.back().first;
    }();
    ASSERT_TRUE(seen.waitUntil([&] {
      return seen.opens.back().second.sandbox == Sandbox::none && seen.lineSizes.count(id) != 0;
    }));
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.lineSizes[id], std::vector<std::size_t>{size});
    EXPECT_FALSE(seen.closes.contains(id));
  }
  // The sandbox paid for the room, a connection at a time, and kept the rest.
  std::lock_guard lock(seen.mutex);
  EXPECT_GE(seen.closes.size(), 1u);
  for (const ID id : seen.closes) EXPECT_LE(id, static_cast<ID>(cap)) << "dropped " << id;
  EXPECT_LE(server.bufferedBytes(), BridgeSocketServer::maxBufferedBytes);
}

TEST(BridgeSocketServerBudget, OutOfDescriptorsPendingPeersAreRefusedAndTheLoopGoesOn) {
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  // clang's sanitizer runtime needs a spare descriptor (a pipe) to check memory before its
  // dynamic-type checks, and reports false errors when none is left.
  GTEST_SKIP() << "needs a process whose sanitizer runtime can do without descriptors";
#endif
#endif
  testing::TempDir dir;
  const auto path = dir / "main.sock";
  Seen seen;
  BridgeSocketServer server(path.string());
  seen.attach(server);
  ASSERT_TRUE(server.start().has_value());
  Client waiting;  // its descriptor taken before the limit is lowered
  ASSERT_TRUE(waiting.connected());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: with the limit there, the server's
  // accept finds none but its reserve.
  const int lowestFree = ::dup(2);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool connected = waiting.connectTo(path);
  // The shortage lasts: the pending peer hears at once that it is not taken.
  const bool refused = connected && waiting.seesEnd();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(refused);
  EXPECT_EQ(seen.openCount(), 0u);

  // Descriptors back: the loop accepts again.
  Client later(path);
  ASSERT_TRUE(later.connected());
  EXPECT_TRUE(seen.waitUntil([&] { return seen.opens.size() == 1; }));
}

// `text` as a JSON string, its bytes as they are but for what JSON must escape.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The whole service, in this process, with its log.
class ServiceBudgetTest : public ::testing::Test {
 protected:
  ServiceBudgetTest()
      : path_(dir_ / "bridge.sock"),
        service_(BrowserBridgeService::create(io_.get_executor(), path_.string(), "1.2.3")) {}
  ~ServiceBudgetTest() override {
    service_->stop();
    io_.run_for(50ms);
  }

  template <class Predicate>
  bool runUntil(Predicate done) {
    return testing::runLoopUntil(io_, done, 30s);
  }
  bool logged(const std::string& line) {
    return runUntil([&] {
      const auto lines = log_.lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path path_;
  asio::io_context io_;
  testing::LogCapture log_;
  std::shared_ptr<BrowserBridgeService> service_;
};

TEST_F(ServiceBudgetTest, AGreetingThatNeverComesIsClosedAfterTheDeadline) {
  service_->setGreetingDeadline(Seconds(0.2));
  service_->start();
  ASSERT_TRUE(service_->isListening());
  Client greets(path_);
  ASSERT_TRUE(greets.write("{\"t\":\"hello\",\"v\":1}\n"));
  ASSERT_TRUE(logged("bridge hello id=1 browser=unknown ext=? key=off"));
  Client silent(path_);
  ASSERT_TRUE(logged("bridge connection not greeted id=2"));
  ASSERT_TRUE(logged("bridge connection closed id=2 browser=unknown"));
  EXPECT_TRUE(silent.seesEnd());
  // The greeted one, whose deadline came first, stays.
  EXPECT_TRUE(greets.open());
  EXPECT_EQ(service_->connections().size(), 1u);
  EXPECT_TRUE(linesStartingWith("bridge connection not greeted id=1").empty());
}

// The names of a log line's fields, read as a reader of the log would: after the message, each
// field is a space, a name, "=" and a value that is either bare (up to the next space, or the
// next "…", which a value never holds raw) or between double quotes (up to the next quote that no
// backslash escapes), either one perhaps followed by a cut marker "…(+N bytes)" that is not the
// value's. Nothing when the line does not read as fields at all.
std::optional<std::vector<std::string>> fieldNames(std::string_view line,
                                                   std::string_view message) {
  if (!line.starts_with(message)) return std::nullopt;
  std::string_view rest = line.substr(message.size());
  std::vector<std::string> names;
  while (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos || equals == 0 ||
        rest.substr(0, equals).find_first_of(" \"") != std::string_view::npos) {
      return std::nullopt;
    }
    names.emplace_back(rest.substr(0, equals));
    rest.remove_prefix(equals + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      rest.remove_prefix(std::min({rest.find(' '), rest.find("\xE2\x80\xA6"), rest.size()}));
    }
    // A cut marker: "…(+N bytes)", with its one space.
    if (rest.starts_with("\xE2\x80\xA6(+")) {
      const auto close = rest.find(" bytes)");
      if (close == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(close + std::string_view(" bytes)").size());
    }
  }
  return names;
}

TEST_F(ServiceBudgetTest, WhatAPeerSaysIsEscapedAndCutInTheLog) {
  service_->start();
  struct Case {
    std::string ext;
    std::string key;
    std::string logged;  // after "bridge hello id=<n> browser=unknown "
  };
  const std::string huge(512 << 10, 'x');
  const std::string cut = "\xE2\x80\xA6(+" + std::to_string(huge.size() - maxLogFieldBytes) +
                          " bytes)";
  const std::vector<Case> cases = {
      {"1.0", "Alt", "ext=1.0 key=Alt"},  // ordinary text is untouched
      {"1.0\nbridge hello id=901 browser=com.google.Chrome", "off",
       "ext=\"1.0\\nbridge hello id=901 browser=com.google.Chrome\" key=off"},
      // A second field within one: the value is quoted.
      {"1.0 browser=com.google.Chrome key=Alt", "Alt",
       "ext=\"1.0 browser=com.google.Chrome key=Alt\" key=Alt"},
      {"1.0\" browser=\"com.google.Chrome", "a=b",
       "ext=\"1.0\\\" browser=\\\"com.google.Chrome\" key=\"a=b\""},
      {"\x1b[31mred\x1b[0m", "a\\b\r\t\x7f",
       "ext=\"\\x1B[31mred\\x1B[0m\" key=\"a\\\\b\\r\\t\\x7F\""},
      // (Bytes that are not UTF-8 never get this far: the JSON is refused.)
      {"caf\xc3\xa9",
       "\xe2\x80\xae"
       "evil\xc2\x9b",
       "ext=caf\xc3\xa9 key=\"\\u{202E}evil\\u{009B}\""},
      // Marks that turn the direction, and characters that are not seen (Unicode category Cf).
      {"1.0\xe2\x80\x8f", "Alt\xd8\x9c", "ext=\"1.0\\u{200F}\" key=\"Alt\\u{061C}\""},
      {"1.\xe2\x80\x8b"
       "0",
       "\xef\xbb\xbf"
       "Alt",
       "ext=\"1.\\u{200B}0\" key=\"\\u{FEFF}Alt\""},
      {"1.0\xe2\x81\xa0", "A\xe2\x80\x8e"
                          "lt",
       "ext=\"1.0\\u{2060}\" key=\"A\\u{200E}lt\""},
      // A cut marker written by the peer is not one.
      {"1.0\xE2\x80\xA6(+77 bytes)", "Alt", "ext=\"1.0\\u{2026}(+77 bytes)\" key=Alt"},
      {huge, "k", "ext=" + std::string(maxLogFieldBytes, 'x') + cut + " key=k"},
      {"a " + huge.substr(2), "k",
       "ext=\"a " + std::string(maxLogFieldBytes - 2, 'x') + "\"" + cut + " key=k"},
  };
  std::vector<std::unique_ptr<Client>> peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    peers.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(peers.back()->write("{\"t\":\"hello\",\"v\":1,\"ext\":" + jsonText(cases[i].ext) +
                                    ",\"key\":" + jsonText(cases[i].key) + "}\n"));
    const std::string id = std::to_string(i + 1);
    ASSERT_TRUE(
        runUntil([&] { return !linesStartingWith("bridge hello id=" + id + " ").empty(); }));
    const auto lines = linesStartingWith("bridge hello id=" + id + " ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "bridge hello id=" + id + " browser=unknown " + cases[i].logged);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    // Read back, the line has the fields the service wrote and no other.
    EXPECT_EQ(fieldNames(lines[0], "bridge hello"),
              (std::vector<std::string>{"id", "browser", "ext", "key"}))
        << lines[0];
  }
}

TEST_F(ServiceBudgetTest, LinesOverAConnectionsBudgetAreDroppedWithOneSummary) {
  service_->start();
  auto peer = std::make_unique<Client>(path_);
  constexpr int greetings = 100;
  for (int i = 0; i < greetings; ++i) {
    ASSERT_TRUE(peer->write("{\"t\":\"hello\",\"v\":1,\"ext\":\"" + std::to_string(i) + "\"}\n"));
  }
  ASSERT_TRUE(runUntil([&] {
    const auto& connections = service_->connections();
    const auto found = connections.find(1);
    return found != connections.end() && found->second.extensionVersion == "99";
  }));
  // A quiet neighbour keeps its own budget.
  Client neighbour(path_);
  ASSERT_TRUE(neighbour.write("{\"t\":\"hello\",\"v\":1}\n"));
  ASSERT_TRUE(logged("bridge hello id=2 browser=unknown ext=? key=off"));
  // The close is told, after one line for what was held back.
  peer.reset();
  ASSERT_TRUE(logged("bridge connection closed id=1 browser=unknown"));
  const auto lines = log_.lines();
  std::size_t told = 0;
  std::size_t dropped = 0;
  for (const auto& line : lines) {
    if (line.starts_with("bridge hello id=1 ")) ++told;
    if (line.starts_with("bridge log lines dropped id=1 count=")) {
      dropped += std::stoul(line.substr(line.rfind('=') + 1));
    }
  }
  EXPECT_EQ(told + dropped, static_cast<std::size_t>(greetings));
  // One interval normally holds all: a loaded machine may need a second.
  EXPECT_LE(told, 2u * BrowserBridgeService::logLinesPerConnection);
  EXPECT_GE(dropped,
            static_cast<std::size_t>(greetings - 2 * BrowserBridgeService::logLinesPerConnection));
  const auto summary = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.starts_with("bridge log lines dropped id=1 ");
  });
  ASSERT_NE(summary, lines.rend());
  EXPECT_EQ(*std::prev(summary), "bridge connection closed id=1 browser=unknown")
      << "the last summary comes right before the close";
}

}  // namespace
}  // namespace browser_bridge
