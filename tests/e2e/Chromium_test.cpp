// The whole bridge with a real headless Chromium: the demo extension opens the native port, the
// browser starts the real VeltoBridge helper, and the service runs on this test's thread.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "HeadlessChromium.hpp"
#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "support/Layout.hpp"
#include "support/MainLoop.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using velto_host::DemoExtension::id;
using velto_host::DemoExtension::origin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* browserID = "org.chromium.Chromium";
const fs::path helperPath = fs::path(BB_BINARY_DIR) / "bin" / "VeltoBridge";
const fs::path extensionPath = fs::path(BB_SOURCE_DIR) / "apps" / "velto-host" / "demo-extension";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChromiumEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(std::string(velto_host::defaultChromiumPath).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
    }
    ASSERT_EQ(::access(helperPath.c_str(), X_OK), 0) << helperPath;
    setLogSink([this](const LogRecord& record) {
      std::lock_guard lock(logMutex_);
      logs_.push_back(record.message);
    });
    // A Linux desktop in a fresh home: Chromium on its own default profile folder, the
    // installer's manifest there (plus the demo extension), and a private runtime folder. The
    // helper is told neither the socket nor the browser: it finds the default socket and
    // recognises its parent.
    const fs::path home = temp_.path();
    const fs::path runtime = temp_.makeDirectories("run");
    ::chmod(runtime.c_str(), 0700);
    const fs::path configHome = home / ".config";
    const fs::path profile = temp_.makeDirectories(".config/chromium");
    socketPath_ = (runtime / "velto" / "browser.sock").string();

    service_ = BrowserBridgeService::create(io_.get_executor(), socketPath_, "e2e-1");
    {
      testing::ScopedLayout layout(PlatformLayout::linuxDesktop);
      const std::vector<std::string> demo = {std::string(id)};
      const auto rows = service_->installHostManifests(helperPath, configHome,
                                                       FileManager::defaultManager(), demo);
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_EQ(rows[0].url, profile / "NativeMessagingHosts" / "ai.omrik.velto.json");
    }
    service_->start();
    ASSERT_TRUE(service_->isListening());

    velto_host::ChromiumOptions options;
    options.userDataDir = profile;
    options.extensionDir = extensionPath;
    options.outputLog = temp_ / "chromium.log";
    options.environment = {{"HOME", home.string()},
                           {"XDG_CONFIG_HOME", configHome.string()},
                           {"XDG_RUNTIME_DIR", runtime.string()},
                           {"VELTO_PLATFORM_LAYOUT", "linux"},
                           {"VELTO_BRIDGE_RETRY_SECONDS", "0.3"}};
    auto launched = velto_host::HeadlessChromium::launch(options);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    browser_ = std::move(*launched);
    auto attached = browser_->attachServiceWorker(id, 60s);
    ASSERT_TRUE(attached.has_value()) << attached.error() << "\n" << chromiumLog();
    auto ready = browser_->waitUntil("typeof velto === 'object'", 30s);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    ASSERT_TRUE(runUntil([this] { return greeted().has_value(); }))
        << "no greeting reached the service\n"
        << chromiumLog();
  }

  void TearDown() override {
    if (browser_) {
      EXPECT_TRUE(browser_->close()) << "browser processes were left running";
      EXPECT_TRUE(browser_->sessionProcesses().empty());
      browser_.reset();
    }
    if (service_) {
      service_->stop();
      while (io_.poll() > 0) {
      }
      service_.reset();
    }
    setLogSink({});
  }

  // Runs the service's loop on this thread until `done` holds or the generous deadline passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return testing::runLoopUntil(io_, done, timeout);
  }

  // Runs the loop for a while, for things that must not happen.
  void runFor(std::chrono::milliseconds span) {
    const auto deadline = Clock::now() + span;
    while (Clock::now() < deadline) io_.run_one_for(10ms);
  }

  std::optional<Connection> greeted() const {
    for (const auto& [connectionID, connection] : service_->connections()) {
      if (connection.greeted) return connection;
    }
    return std::nullopt;
  }

  nlohmann::json evaluate(const std::string& expression) {
    auto value = browser_->evaluate(expression);
    EXPECT_TRUE(value.has_value()) << expression << ": " << value.error();
    return value.value_or(nlohmann::json());
  }

  // What the extension received, as its worker logged it.
  nlohmann::json extensionLog() {
    const auto text = evaluate("velto.log()");
    auto parsed = json::parse(text.is_string() ? text.get<std::string>() : "");
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(nlohmann::json::object());
  }

  std::vector<nlohmann::json> receivedOfKind(const std::string& kind) {
    std::vector<nlohmann::json> found;
    const auto log = extensionLog();
    for (const auto& message : log["received"]) {
      if (message.value("t", "") == kind) found.push_back(message);
    }
    return found;
  }

  std::size_t countLogs(const std::string& prefix) {
    std::lock_guard lock(logMutex_);
    std::size_t count = 0;
    for (const auto& message : logs_) count += message.starts_with(prefix) ? 1 : 0;
    return count;
  }

  // The helper processes of the browser: (pid, command line).
  std::vector<std::pair<pid_t, std::vector<std::string>>> helpers() const {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    for (pid_t pid : browser_->sessionProcesses()) {
      std::error_code error;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (error || !fs::equivalent(exe, helperPath, error)) continue;
      std::vector<std::string> arguments;
      std::string argument;
      for (char c : readText("/proc/" + std::to_string(pid) + "/cmdline")) {
        if (c == '\0') {
          arguments.push_back(argument);
          argument.clear();
        } else {
          argument.push_back(c);
        }
      }
      found.emplace_back(pid, arguments);
    }
    return found;
  }

  std::string chromiumLog() const { return readText(temp_ / "chromium.log"); }

  // Asks for a verdict and runs the loop until the request is registered.
  std::optional<TapVerdict>& askVerdict(Instant tapAt) {
    verdict_.reset();
    service_->verdict(tapAt, [this](TapVerdict verdict) { verdict_ = verdict; });
    io_.poll();
    return verdict_;
  }

  testing::TempDir temp_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::string socketPath_;
  std::shared_ptr<BrowserBridgeService> service_;
  std::unique_ptr<velto_host::HeadlessChromium> browser_;
  std::optional<TapVerdict> verdict_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
};

std::string millis(Instant instant) {
  return json::writeCompact(secondsSinceEpoch(instant) * 1000.0).value_or("0");
}

TEST_F(ChromiumEndToEnd, GreetingReachesTheServiceWithTheBrowsersOriginAndExtensionID) {
  const auto connection = *greeted();
  EXPECT_EQ(connection.browserBundleID, browserID);
  EXPECT_EQ(connection.origin, std::string(origin));
  EXPECT_EQ(connection.extensionID(), std::string(id));
  EXPECT_EQ(connection.extensionVersion, "1.0.0");
  EXPECT_EQ(connection.key, "Alt");
  EXPECT_EQ(countLogs("bridge hello id=" + std::to_string(connection.id) +
                      " browser=org.chromium.Chromium ext=1.0.0 key=Alt"),
            1u);
  EXPECT_TRUE(service_->awaitsTap(browserID));

  // The browser started exactly one helper, with the origin as its only argument.
  const auto started = helpers();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second,
            (std::vector<std::string>{helperPath.string(), std::string(origin)}));

  // The service introduced itself to the extension.
  ASSERT_TRUE(browser_->waitUntil("JSON.parse(velto.log()).received.length > 0").has_value());
  const auto apps = receivedOfKind("app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0],
            nlohmann::json::parse(R"({"running":true,"t":"app","v":1,"version":"e2e-1"})"));
}

TEST_F(ChromiumEndToEnd, TapReportsGiveTheVerdictForRequestsMadeBeforeAndAfterThem) {
  // The request comes first; the extension's report completes it. The tap lies a little in the
  // future so that a slow machine cannot let the request time out before the report arrives.
  const Instant first = currentInstant() + Seconds(2);
  auto& before = askVerdict(first);
  EXPECT_FALSE(before.has_value());
  EXPECT_EQ(evaluate("velto.sendTap(" + millis(first) + ", 'none')"), true);
  ASSERT_TRUE(runUntil([&] { return before.has_value(); }));
  EXPECT_EQ(*before, TapVerdict::noText);

  // The report comes first. A repeated greeting behind it on the same port tells when the
  // service has handled it.
  const Instant second = first + Seconds(2);
  const auto hellos = countLogs("bridge hello");
  EXPECT_EQ(evaluate("velto.sendTap(" + millis(second) + ", 'paused')"), true);
  EXPECT_EQ(evaluate("velto.post({t: 'hello', v: 1, ext: '1.0.0', key: 'Alt'})"), true);
  ASSERT_TRUE(runUntil([&] { return countLogs("bridge hello") > hellos; }));
  auto& after = askVerdict(second);
  ASSERT_TRUE(runUntil([&] { return after.has_value(); }));
  EXPECT_EQ(*after, TapVerdict::paused);
  EXPECT_EQ(countLogs("bridge tap verdict=none"), 1u);
  EXPECT_EQ(countLogs("bridge tap verdict=paused"), 1u);
}

TEST_F(ChromiumEndToEnd, TranslatePageReachesTheExtensionAndItsAnswerResolvesTheRequest) {
  struct Case {
    bool ok;
    const char* mode;
    std::string logLine;
  };
  const Case cases[] = {
      {true, "'demo'", "bridge translatePage ok=true result=demo"},
      {false, "undefined", "bridge translatePage ok=false result=refused"},
  };
  std::int64_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    evaluate(std::string("velto.setTranslateAnswer(") + (c.ok ? "true" : "false") + ", " + c.mode +
             ")");
    std::optional<bool> result;
    service_->translatePage(Point{12.5, 340}, std::string(browserID), Seconds(20),
                            [&result](bool ok) { result = ok; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.ok);
    EXPECT_EQ(countLogs(c.logLine), 1u);
    ++requests;
    const auto asked = receivedOfKind("translatePage");
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(requests));
    EXPECT_EQ(asked.back(),
              (nlohmann::json{{"t", "translatePage"}, {"id", requests}, {"x", 12.5}, {"y", 340}}));
  }
}

TEST_F(ChromiumEndToEnd, StoppingTellsTheExtensionOnceAndStartingReplaysTheGreeting) {
  const auto greetingsBefore = countLogs("bridge hello");
  service_->stop();
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  EXPECT_EQ(countLogs("bridge connection closed id=1 browser=org.chromium.Chromium"), 1u);
  const std::string downCount =
      "JSON.parse(velto.log()).received.filter(m => m.t === 'app' && m.running === false).length";
  ASSERT_TRUE(browser_->waitUntil(downCount + " === 1").has_value());
  // The helper keeps retrying (every 0.3 s here) without telling the extension again.
  runFor(1500ms);
  EXPECT_EQ(evaluate(downCount), 1);
  EXPECT_EQ(receivedOfKind("app").back(),
            nlohmann::json::parse(R"({"running":false,"t":"app","v":1})"));

  service_->start();
  ASSERT_TRUE(runUntil([&] { return greeted().has_value(); }));
  EXPECT_EQ(countLogs("bridge hello"), greetingsBefore + 1);
  const auto connection = *greeted();
  EXPECT_EQ(connection.origin, std::string(origin));
  EXPECT_EQ(connection.browserBundleID, browserID);
  EXPECT_EQ(helpers().size(), 1u) << "the same helper reconnects";
  // The new connection introduces the application again.
  ASSERT_TRUE(
      browser_->waitUntil("JSON.parse(velto.log()).received.filter(m => m.t === 'app').length >= 3")
          .has_value());
  EXPECT_EQ(receivedOfKind("app").back()["running"], true);
}

TEST_F(ChromiumEndToEnd, ClosingThePortEndsTheHelperAndTheServiceLogsTheClose) {
  ASSERT_EQ(helpers().size(), 1u);
  const auto connection = *greeted();
  EXPECT_EQ(evaluate("velto.disconnect()"), true);
  ASSERT_TRUE(runUntil([&] { return service_->connections().empty(); }));
  EXPECT_EQ(countLogs("bridge connection closed id=" + std::to_string(connection.id) +
                      " browser=org.chromium.Chromium"),
            1u);
  ASSERT_TRUE(runUntil([&] { return helpers().empty(); })) << "the helper is still running";
  EXPECT_FALSE(service_->isConnected(browserID));
}

// The project's main job, `velto-host demo`, as a user runs it: it ends well, leaves nothing
// behind, and its status list shows Chromium both connected and installed (the unpacked demo
// extension is found in the profile's Preferences once Chromium has written them).
TEST(VeltoHostDemo, ShowsChromiumConnectedAndInstalled) {
  if (::access(std::string(velto_host::defaultChromiumPath).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
  }
  testing::ProcessOptions options;
  options.program = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
  options.arguments = {"demo"};
  const auto demo = testing::runProcess(options, {}, 120s);
  ASSERT_EQ(demo.status, testing::ExitStatus::exitedWith(0)) << demo.out << demo.err;
  const std::string row = "   Chromium  yes        yes        " + std::string(id) + "\n";
  EXPECT_NE(demo.out.find(row), std::string::npos) << demo.out;
  const auto removed = demo.out.rfind("removed ");
  ASSERT_NE(removed, std::string::npos) << demo.out;
  const auto folder = demo.out.substr(removed + 8, demo.out.find('\n', removed) - removed - 8);
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

}  // namespace
}  // namespace browser_bridge
