// The bridge service with real VeltoBridge helper processes as its peers: the test plays the
// browser on each helper's standard streams and runs the service's main loop on the test thread.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "support/MainLoop.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "wire/Framing.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::TempDir;

constexpr const char* kHelper = BB_BINARY_DIR "/bin/VeltoBridge";
constexpr const char* kOrigin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

class BridgeServiceTest : public ::testing::Test {
 protected:
  // One helper process, as a browser would start it, with a reader of its frames.
  struct Helper {
    std::unique_ptr<ChildProcess> process;
    std::string buffer;
  };

  BridgeServiceTest()
      : socketPath_((dir_ / "bridge.sock").string()),
        service_(BrowserBridgeService::create(io_.get_executor(), socketPath_, "1.2.3")) {}

  ~BridgeServiceTest() override {
    for (auto& helper : helpers_) helper.process->closeStdin();
    service_->stop();
    io_.restart();
    io_.run_for(50ms);
  }

  Helper& startHelper(const std::string& browser) {
    ProcessOptions options{kHelper,
                           {kOrigin},
                           {{"VELTO_BRIDGE_SOCKET", socketPath_},
                            {"VELTO_BRIDGE_BROWSER", browser},
                            {"VELTO_BRIDGE_RETRY_SECONDS", "0.05"}},
                           true};
    helpers_.push_back(Helper{std::make_unique<ChildProcess>(options), {}});
    return helpers_.back();
  }

  // Runs the main loop until `done` holds or a generous deadline passes.
  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds timeout = 10s) {
    return testing::runLoopUntil(io_, done, timeout);
  }

  // The next frame the helper wrote for the browser, running the main loop meanwhile.
  std::optional<std::string> nextFrame(Helper& helper, std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> frame;
    runUntil(
        [&] {
          if (auto part = helper.process->readSome(65536, 1ms)) helper.buffer += *part;
          if (helper.buffer.size() < 4) return false;
          const auto* b = reinterpret_cast<const unsigned char*>(helper.buffer.data());
          const std::size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t{b[3]} << 24);
          if (helper.buffer.size() < 4 + length) return false;
          frame = helper.buffer.substr(4, length);
          helper.buffer.erase(0, 4 + length);
          return true;
        },
        timeout);
    return frame;
  }

  // The next message the helper relayed to the browser whose kind is `Kind`.
  template <typename Kind>
  std::optional<Kind> nextMessage(Helper& helper) {
    while (auto frame = nextFrame(helper)) {
      const auto message = BridgeMessage::decode(*frame);
      if (message && message->as<Kind>()) return *message->as<Kind>();
    }
    return std::nullopt;
  }

  static void send(Helper& helper, std::string_view payload) {
    ASSERT_TRUE(helper.process->writeStdin(ChromeFraming::frame(payload)));
  }

  std::size_t greetedCount() const {
    std::size_t count = 0;
    for (const auto& [id, connection] : service_->connections()) count += connection.greeted;
    return count;
  }

  TempDir dir_;
  asio::io_context io_;
  std::string socketPath_;
  std::shared_ptr<BrowserBridgeService> service_;
  std::vector<Helper> helpers_;
};

TEST_F(BridgeServiceTest, HelpersGreetAndRelayRequests) {
  service_->start();
  ASSERT_TRUE(service_->isListening());
  helpers_.reserve(2);
  auto& chrome = startHelper("com.google.Chrome");
  auto& brave = startHelper("com.brave.Browser");

  // Opening gives each helper the app message with the version, relayed to its browser.
  for (auto* helper : {&chrome, &brave}) {
    EXPECT_EQ(nextMessage<AppStatus>(*helper), (AppStatus{true, "1.2.3"}));
  }
  ASSERT_EQ(service_->connections().size(), 2u);

  // The greeting reaches the registry with the browser and origin the helper added.
  send(chrome, R"({"t":"hello","v":1,"ext":"2.0","key":"Alt"})");
  send(brave, R"({"t":"hello","v":1})");
  ASSERT_TRUE(runUntil([&] { return greetedCount() == 2; }));
  const auto chromeConnections = service_->greetedConnections("com.google.Chrome");
  ASSERT_EQ(chromeConnections.size(), 1u);
  EXPECT_EQ(chromeConnections[0].origin, kOrigin);
  EXPECT_EQ(chromeConnections[0].extensionVersion, "2.0");
  EXPECT_EQ(chromeConnections[0].extensionID(), "jnfkhagpcedblmoijpkgfhanclebodmh");
  EXPECT_TRUE(service_->awaitsTap("com.google.Chrome"));
  EXPECT_TRUE(service_->isConnected("com.brave.Browser"));

  // A tap report crosses the helper and answers a verdict.
  const Instant tapAt = currentInstant() + Seconds(1);
  std::optional<TapVerdict> verdict;
  service_->verdict(tapAt, [&](TapVerdict v) { verdict = v; });
  send(chrome, BridgeMessage(Tap{tapAt, TapResult::mine}).encoded());
  ASSERT_TRUE(runUntil([&] { return verdict.has_value(); }));
  EXPECT_EQ(verdict, TapVerdict::mine);

  // A translation request reaches the Brave extension only, and its answer comes back.
  std::optional<bool> translatedOK;
  service_->translatePage(Point{3, 4}, "com.brave.Browser", Seconds(10),
                          [&](bool ok) { translatedOK = ok; });
  const auto request = nextMessage<TranslatePage>(brave);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (TranslatePage{1, 3, 4}));
  send(brave, BridgeMessage(Translated{request->id, true, "full"}).encoded());
  ASSERT_TRUE(runUntil([&] { return translatedOK.has_value(); }));
  EXPECT_EQ(translatedOK, true);
}

TEST_F(BridgeServiceTest, StopEmptiesRegistryAndRestartReplaysGreetings) {
  service_->start();
  helpers_.reserve(2);
  auto& first = startHelper("com.google.Chrome");
  auto& second = startHelper("com.microsoft.edgemac");
  for (auto* helper : {&first, &second}) ASSERT_TRUE(nextMessage<AppStatus>(*helper));
  send(first, R"({"t":"hello","ext":"1"})");
  send(second, R"({"t":"hello","ext":"2"})");
  ASSERT_TRUE(runUntil([&] { return greetedCount() == 2; }));

  service_->stop();
  EXPECT_FALSE(service_->isListening());
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  // Each helper tells its extension that the application has gone.
  for (auto* helper : {&first, &second}) {
    EXPECT_EQ(nextMessage<AppStatus>(*helper), (AppStatus{false, std::nullopt}));
  }

  service_->start();
  ASSERT_TRUE(service_->isListening());
  for (auto* helper : {&first, &second}) {
    EXPECT_EQ(nextMessage<AppStatus>(*helper), (AppStatus{true, "1.2.3"}));
  }
  // The helpers replay the greetings without the extension saying anything again.
  ASSERT_TRUE(runUntil([&] { return greetedCount() == 2; }));
  EXPECT_EQ(service_->greetedConnections("com.google.Chrome").at(0).extensionVersion, "1");
  EXPECT_EQ(service_->greetedConnections("com.microsoft.edgemac").at(0).extensionVersion, "2");
  EXPECT_EQ(service_->greetedConnections("com.microsoft.edgemac").at(0).origin, kOrigin);
}

}  // namespace
}  // namespace browser_bridge
