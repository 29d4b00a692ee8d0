// Faults and floods with real parts: the bridge service (in this process, or velto-host as a
// child) and real VeltoBridge helper processes, with this test playing each helper's browser.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "support/MainLoop.hpp"
#include "support/Process.hpp"
#include "support/Sanitized.hpp"
#include "support/TempDir.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::ProcessOptions;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::kSanitized;

const std::string kHelper = BB_BINARY_DIR "/bin/VeltoBridge";
const std::string kHost = BB_BINARY_DIR "/bin/velto-host";
constexpr const char* kOrigin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";
const BridgeMessage kRunning(AppStatus{true, "1.2.3"});
const BridgeMessage kNotRunning(AppStatus{false, std::nullopt});

// One helper process, started as a browser starts it, and the frames it writes for the browser.
class Helper {
 public:
  Helper(const std::string& socketPath, const std::string& browser)
      : process_(ProcessOptions{kHelper,
                                {kOrigin},
                                {{"VELTO_BRIDGE_SOCKET", socketPath},
                                 {"VELTO_BRIDGE_BROWSER", browser},
                                 {"VELTO_BRIDGE_RETRY_SECONDS", "0.05"}},
                                true}) {}

  bool send(std::string_view payload) { return process_.writeStdin(ChromeFraming::frame(payload)); }

  // The next whole frame, if one is there within `timeout`.
  std::optional<BridgeMessage> frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (buffer_.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
        const std::size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t{b[3]} << 24);
        if (buffer_.size() >= 4 + length) {
          auto message = BridgeMessage::decode(buffer_.substr(4, length));
          buffer_.erase(0, 4 + length);
          if (message) return message;
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (auto part =
              process_.readSome(65536, std::clamp<std::chrono::milliseconds>(left, 0ms, 1ms))) {
        buffer_ += *part;
      } else if (left <= 0ms) {
        return std::nullopt;
      }
    }
  }

  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::string buffer_;
};

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The service in this process, with real helpers.
class ChaosTest : public ::testing::Test {
 protected:
  ChaosTest()
      : socketPath_((dir_ / "bridge.sock").string()),
        service_(BrowserBridgeService::create(io_.get_executor(), socketPath_, "1.2.3")) {
    setLogSink([](const LogRecord&) {});
  }

  ~ChaosTest() override {
    for (auto& helper : helpers_) helper->process().closeStdin();
    service_->stop();
    io_.restart();
    io_.run_for(50ms);
    setLogSink({});
  }

  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds timeout = 20s) {
    return testing::runLoopUntil(io_, done, timeout);
  }

  // The next frame of `helper`, running the main loop meanwhile.
  std::optional<BridgeMessage> nextFrame(Helper& helper, std::chrono::milliseconds timeout = 20s) {
    std::optional<BridgeMessage> message;
    runUntil([&] { return (message = helper.frame(1ms)).has_value(); }, timeout);
    return message;
  }

  std::size_t greetedCount() const {
    std::size_t count = 0;
    for (const auto& [id, connection] : service_->connections()) count += connection.greeted;
    return count;
  }

  // `count` helpers of Chrome, each greeted.
  void startGreetedHelpers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      helpers_.push_back(std::make_unique<Helper>(socketPath_, "com.google.Chrome"));
      ASSERT_EQ(nextFrame(*helpers_.back()), kRunning);
      ASSERT_TRUE(helpers_.back()->send(R"({"t":"hello","v":1,"ext":"1"})"));
    }
    ASSERT_TRUE(runUntil([&] { return greetedCount() == count; }));
  }

  // A translation answered by the first greeted connection of Chrome, through its helper, within
  // `within` (the request's own timeout too).
  void expectTranslationRoundTrip(Helper& helper, std::chrono::seconds within = 20s) {
    // On the heap: a failed assertion leaves this function while the request may still be
    // pending, and its completion must not write into a frame that is gone.
    const auto ok = std::make_shared<std::optional<bool>>();
    service_->translatePage(Point{1, 2}, "com.google.Chrome", Seconds(within),
                            [ok](bool value) { *ok = value; });
    // This request, not one of an earlier call that failed: ids only grow.
    std::optional<BridgeMessage> request;
    const auto isThisRequest = [&] {
      const auto* asked = request->as<TranslatePage>();
      return asked && asked->id > lastRequest_;
    };
    while ((request = nextFrame(helper, within)) && !isThisRequest()) {
    }
    ASSERT_TRUE(request);
    lastRequest_ = request->as<TranslatePage>()->id;
    ASSERT_TRUE(helper.send(BridgeMessage(Translated{lastRequest_, true, "full"}).encoded()));
    ASSERT_TRUE(runUntil([&] { return ok->has_value(); }, within));
    EXPECT_EQ(*ok, true);
  }

  TempDir dir_;
  asio::io_context io_;
  std::string socketPath_;
  std::shared_ptr<BrowserBridgeService> service_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::int64_t lastRequest_ = 0;
};

TEST_F(ChaosTest, ManyRestartsLeaveEveryHelperGreetedAndNoDescriptorBehind) {
  service_->start();
  startGreetedHelpers(8);
  const auto descriptors = openDescriptors();

  for (int cycle = 0; cycle < 150; ++cycle) {
    service_->stop();
    service_->start();
    ASSERT_TRUE(service_->isListening());
    // Restart at varying moments of the helpers' reconnecting.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(cycle % 7));
  }
  // The last stop() posted its closes before it returned: once a work item posted after it has
  // run, the registry holds connections of the last server only, and a count means what it says.
  bool drained = false;
  asio::post(io_, [&drained] { drained = true; });
  ASSERT_TRUE(runUntil([&] { return drained; }));
  ASSERT_TRUE(runUntil([&] { return greetedCount() == 8 && service_->connections().size() == 8; }));
  EXPECT_LE(openDescriptors(), descriptors);
  for (auto& helper : helpers_) EXPECT_EQ(helper->process().wait(0ms), std::nullopt);
  expectTranslationRoundTrip(*helpers_.front());
}

TEST_F(ChaosTest, AFloodWithoutLineFeedDropsOnlyThatPeer) {
  service_->start();
  startGreetedHelpers(1);
  const int flood = UnixSocket::connect(socketPath_).value_or(-1);
  ASSERT_GE(flood, 0);
  ASSERT_TRUE(runUntil([&] { return service_->connections().size() == 2; }));
  const auto floodID = service_->connections().rbegin()->first;

  std::thread writer([flood] {
    (void)UnixSocket::writeAll(flood, std::string(4 << 20, 'x'));  // fails once dropped
  });
  ASSERT_TRUE(runUntil([&] { return !service_->connections().contains(floodID); }));
  ::shutdown(flood, SHUT_RDWR);
  writer.join();
  ::close(flood);

  EXPECT_EQ(greetedCount(), 1u);
  expectTranslationRoundTrip(*helpers_.front());
}

// Tap reports from one peer, as fast as it can write them: the other connection is served while
// the flood goes on (the flood runs until then, however long the machine takes), and the service
// keeps a bounded amount of memory for at least 200,000 reports.
TEST_F(ChaosTest, ATapFloodLeavesMemoryBoundedAndOthersServed) {
  service_->start();
  startGreetedHelpers(1);
  const int flood = UnixSocket::connect(socketPath_).value_or(-1);
  ASSERT_GE(flood, 0);
  ASSERT_TRUE(runUntil([&] { return service_->connections().size() == 2; }));
  const auto floodID = service_->connections().rbegin()->first;

  // Peak resident size from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKiB("VmRSS");
  constexpr long kReports = 200'000;
  std::atomic<bool> served = false;
  std::atomic<long> sent = 0;
  std::atomic<bool> writing = true;
  std::thread writer([flood, &served, &sent, &writing] {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string batch;
    long i = 0;
    for (; !served || i < kReports; ++i) {
      batch += R"({"t":"tap","at":)" + std::to_string(now + i % 5000) +
               R"(,"r":"none"})"
               "\n";
      if (batch.size() > 60'000) {
        if (!UnixSocket::writeAll(flood, batch)) break;
        batch.clear();
        sent = i + 1;
      }
    }
    if (!batch.empty() && UnixSocket::writeAll(flood, batch)) sent = i;
    writing = false;
    ::shutdown(flood, SHUT_WR);
  });
  // However the test leaves: the flood ends (a write blocked on a service that no longer reads
  // fails once the socket is shut), the writer is joined and the socket closed.
  const struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } endFlood{[&] {
    served = true;
    ::shutdown(flood, SHUT_RDWR);
    writer.join();
    ::close(flood);
  }};

  // The flood is under way, then the other helper is served while it goes on. How long that takes
  // depends on the machine; that it happens does not.
  ASSERT_TRUE(runUntil([&] { return sent >= 10'000; }, 120s));
  expectTranslationRoundTrip(*helpers_.front(), 120s);
  EXPECT_TRUE(writing) << "the flood ended before the other helper was served";
  EXPECT_TRUE(service_->connections().contains(floodID)) << "the flooding peer was dropped";
  served = true;
  ASSERT_TRUE(runUntil([&] { return !service_->connections().contains(floodID); }, 300s));
  const long peak = statusKiB("VmHWM");
  const long growth = peak - before;
  std::printf("tap flood: %ld reports, resident %ld KiB before, peak %ld KiB, growth %ld KiB\n",
              sent.load(), before, peak, growth);
  // 200,000 reports are about 9 MB on the wire; the service holds at most 1,024 of them and a
  // line or a read's worth of bytes per connection. What grows is the queue of lines waiting
  // for the main thread, which this loop drains as they come.
  // Sanitizers keep freed memory in quarantine, so the bound holds for plain builds only.
  if (!kSanitized) {
    EXPECT_LT(growth, 12 * 1024) << "KiB";
  }
  expectTranslationRoundTrip(*helpers_.front());
}

// The browser may close the helper's standard input anywhere in a frame: the helper exits 0
// and writes nothing more for the browser.
TEST_F(ChaosTest, StandardInputClosedAtAnyPointOfAFrame) {
  service_->start();
  const std::string frame = ChromeFraming::frame(R"({"t":"tap","at":1,"r":"none"})");
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    Helper helper(socketPath_, "com.google.Chrome");
    ASSERT_EQ(nextFrame(helper), kRunning);
    ASSERT_TRUE(helper.process().writeStdin(frame.substr(0, cut)));
    helper.process().closeStdin();
    std::optional<ExitStatus> status;
    ASSERT_TRUE(runUntil([&] { return (status = helper.process().wait(1ms)).has_value(); }));
    EXPECT_EQ(status, ExitStatus::exitedWith(0));
    EXPECT_EQ(helper.process().readStdoutToEnd(1s), "");
    EXPECT_EQ(helper.process().stderrText(), "");
  }
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
}

// The application killed outright while helpers are attached, its socket file left behind, and a
// new one started on the same path: every helper comes back and replays its greeting, and each
// extension hears of the outage exactly once.
TEST(ChaosHost, KilledApplicationAndANewOneOnTheSamePath) {
  TempDir dir;
  const std::string socketPath = (dir / "bridge.sock").string();
  const auto startHost = [&] {
    auto host = std::make_unique<ChildProcess>(ProcessOptions{
        kHost, {"serve", "--json", "--socket", socketPath, "--app-version", "1.2.3"}, {}, true});
    // Listening before the helpers come, so that their first word is the app message.
    while (const auto line = host->readLine(20s)) {
      if (line->find("bridge listening at") != std::string::npos) break;
    }
    return host;
  };
  // Reads the host's log until `count` distinct helpers have greeted it.
  const auto awaitGreetings = [](ChildProcess& host, std::size_t count) {
    std::set<std::string> ids;
    while (ids.size() < count) {
      const auto line = host.readLine(20s);
      if (!line) return false;
      const auto value = json::parse(*line);
      if (!value || !value->contains("log")) continue;
      const std::string message = (*value)["log"].value("message", "");
      if (message.starts_with("bridge hello id="))
        ids.insert(message.substr(0, message.find(' ', 16)));
    }
    return true;
  };

  constexpr std::size_t kHelpers = 4;
  auto host = startHost();
  std::vector<std::unique_ptr<Helper>> helpers;
  for (std::size_t i = 0; i < kHelpers; ++i) {
    helpers.push_back(std::make_unique<Helper>(socketPath, "com.google.Chrome"));
    ASSERT_EQ(helpers.back()->frame(20s), kRunning);
    ASSERT_TRUE(helpers.back()->send(R"({"t":"hello","v":1,"ext":"1"})"));
  }
  ASSERT_TRUE(awaitGreetings(*host, kHelpers));

  host->kill(SIGKILL);
  ASSERT_EQ(host->wait(20s), (ExitStatus{false, -1, SIGKILL}));
  ASSERT_TRUE(fs::exists(socketPath)) << "the killed application leaves its socket file";
  for (auto& helper : helpers) ASSERT_EQ(helper->frame(20s), kNotRunning);
  // Let the helpers fail a few attempts against the stale file.
  std::this_thread::sleep_for(300ms);

  host = startHost();
  ASSERT_TRUE(awaitGreetings(*host, kHelpers));
  for (auto& helper : helpers) {
    // Up to the new application's app message, no second notice.
    std::optional<BridgeMessage> message;
    while ((message = helper->frame(20s)) && *message != kRunning) {
      EXPECT_NE(*message, kNotRunning);
    }
    EXPECT_EQ(message, kRunning);
    EXPECT_EQ(helper->process().wait(0ms), std::nullopt);
    helper->process().closeStdin();
    EXPECT_EQ(helper->process().wait(10s), ExitStatus::exitedWith(0));
  }
  host->closeStdin();
  EXPECT_EQ(host->wait(20s), ExitStatus::exitedWith(0));
}

}  // namespace
}  // namespace browser_bridge
