#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "Commands.hpp"
#include "HeadlessChromium.hpp"
#include "HostOutput.hpp"
#include "browser_bridge/BridgePaths.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Platform.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace velto_host {

namespace bb = browser_bridge;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The bundle identifier under which the catalog knows the demo's browser. The helper finds it by
// itself: it recognises Chromium's executable among its parent processes.
constexpr const char* demoBrowserBundleID = "org.chromium.Chromium";

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void step(int number, const std::string& title) {
  say("");
  say(std::to_string(number) + ". " + title);
}

void detail(const std::string& text) {
  say("   " + text);
}

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string compact(const nlohmann::json& value) {
  return bb::json::writeCompact(value).value_or(value.dump());
}

fs::path selfDirectory() {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The arguments of a running process, space-separated.
std::string commandLine(pid_t pid) {
  std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class DemoFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Demo {
 public:
  Demo() : signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([this](const std::error_code& error, int) {
      if (!error) interrupted_ = true;
    });
  }

  ~Demo() { cleanUp(); }

  int run() {
    const fs::path chromium{std::string(defaultChromiumPath)};
    if (::access(chromium.c_str(), X_OK) != 0) {
      say("velto-host demo: Chromium is not installed (" + chromium.string() + " is missing).");
      say("Install it with `apt-get install chromium` as root, then run the demo again.");
      return 1;
    }
    const fs::path helper = installedHelper();
    if (::access(helper.c_str(), X_OK) != 0) {
      say("velto-host demo: the helper program " + helper.string() +
          " is missing; build the VeltoBridge target first.");
      return 1;
    }
    const auto extension = DemoExtension::locate();
    if (!extension) {
      say("velto-host demo: the demo extension is missing (expected " +
          (selfDirectory() / DemoExtension::folderName).string() + ").");
      return 1;
    }
    try {
      show(chromium, helper, *extension);
    } catch (const DemoFailed& failure) {
      say("");
      say("velto-host demo failed: " + std::string(failure.what()));
      cleanUp();
      return 1;
    }
    return cleanUp() ? 0 : 1;
  }

 private:
  void show(const fs::path& chromium, const fs::path& helper, const fs::path& extension) {
    say("velto-host demo: the Velto browser bridge end to end, with a real headless Chromium");

    // 1. A fresh home on the Linux desktop, with Chromium's own profile folder in it, so that the
    // installer finds a Chromium to write for, and a private runtime folder for the socket. The
    // demo and everything it starts (the browser, and through it the helper) live there, so the
    // user's real browsers and a running application are never touched.
    std::string pattern = (fs::temp_directory_path() / "velto-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw DemoFailed("cannot make a temporary folder");
    root_ = pattern;
    const fs::path runtime = root_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("VELTO_PLATFORM_LAYOUT", "linux", 1);
    ::unsetenv("VELTO_BRIDGE_SOCKET");
    ::unsetenv("VELTO_BRIDGE_BROWSER");
    bb::Platform::select(bb::PlatformLayout::linuxDesktop);
    const fs::path appSupport = bb::BrowserCatalog::applicationSupport();
    const auto* chromiumKind = bb::BrowserCatalog::browser(demoBrowserBundleID);
    if (chromiumKind == nullptr) throw DemoFailed("Chromium is not in the browser catalog");
    const auto chromiumData = bb::Platform::current().dataFolder(*chromiumKind, appSupport);
    if (!chromiumData) throw DemoFailed("Chromium has no data folder on Linux");
    profile_ = *chromiumData;
    fs::create_directories(profile_);
    const fs::path socketPath = bb::BridgePaths::defaultSocketPath();
    step(1, "A fresh home folder on the Linux desktop");
    detail("HOME=" + root_.string());
    detail("Chromium's own profile folder: " + profile_.string());
    detail("the default socket (private runtime folder): " + socketPath.string());

    bb::setLogSink([](const bb::LogRecord& record) {
      say(std::string("   ") + (record.level == bb::LogLevel::error ? "log (error): " : "log: ") +
          record.message);
    });
    service_ =
        bb::BrowserBridgeService::create(io_.get_executor(), socketPath.string(), hostVersion);

    // 2. The real installer, allowing the demo extension after the three published ones (what
    // `velto-host install-manifests --allow-extension ID` does).
    step(2, "Installing the native-messaging host manifests (the library's installer)");
    const std::vector<std::string> demoIDs = {std::string(DemoExtension::id)};
    const auto rows = service_->installHostManifests(helper, appSupport,
                                                     bb::FileManager::defaultManager(), demoIDs);
    for (const auto& row : rows) detail(toText(row));
    if (rows.empty() ||
        rows.front().outcome.kind != bb::NativeHostManifest::Outcome::Kind::written) {
      throw DemoFailed("the installer did not write Chromium's manifest");
    }

    // 3. What the manifest allows.
    step(3, "Allowing the demo extension (id " + std::string(DemoExtension::id) + ")");
    for (const auto& origin : bb::NativeHostManifest::allowedOrigins(demoIDs)) {
      detail("allowed: " + origin);
    }
    detail(std::string("the file holds exactly the installer's bytes: ") +
           (readText(rows.front().url) == bb::NativeHostManifest::data(helper.string(), demoIDs)
                ? "yes"
                : "NO"));

    // 4. The service.
    step(4, "Starting the bridge service");
    service_->start();
    if (!service_->isListening()) throw DemoFailed("the service could not listen");

    // 5. The browser with the extension; its service worker opens the native port at once.
    step(5, "Launching headless Chromium with the demo extension");
    ChromiumOptions options;
    options.executable = chromium;
    options.userDataDir = profile_;
    options.extensionDir = extension;
    options.outputLog = root_ / "chromium.log";
    detail(chromium.string() + " --headless=new --user-data-dir=" + profile_.string() +
           " --load-extension=" + extension.string() + " ...");
    const auto launchedAt = Clock::now();
    auto launched = HeadlessChromium::launch(options);
    if (!launched) throw DemoFailed(launched.error());
    browser_ = std::move(*launched);
    detail("browser process " + std::to_string(browser_->pid()));
    waitFor([&] { return greetedConnection().has_value(); }, 30s,
            "no greeting reached the service");
    const long toGreeting = millisecondsSince(launchedAt);
    if (auto attached = browser_->attachServiceWorker(DemoExtension::id); !attached) {
      throw DemoFailed(attached.error());
    }
    if (auto ready = browser_->waitUntil("typeof velto === 'object'"); !ready) {
      throw DemoFailed(ready.error());
    }
    for (pid_t pid : browser_->sessionProcesses()) {
      std::error_code error;
      if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), helper,
                         error)) {
        detail("helper process " + std::to_string(pid) +
               ", started by the browser: " + commandLine(pid));
      }
    }
    const auto greeted = *greetedConnection();
    detail("greeting: browser=" + greeted.browserBundleID.value_or("?") + " origin=" +
           greeted.origin.value_or("?") + " extension id=" + greeted.extensionID().value_or("?"));
    if (greeted.extensionID() != std::string(DemoExtension::id)) {
      throw DemoFailed("the greeting names another extension");
    }
    if (greeted.browserBundleID != demoBrowserBundleID) {
      throw DemoFailed("the helper did not recognise Chromium among its parent processes");
    }
    detail("the helper recognised its browser from Chromium's executable; nobody told it");
    // The extension connected: rescan the profiles, as an application does then.
    service_->refreshPresence(appSupport, bb::FileManager::defaultManager(), demoIDs);
    if (auto heard = browser_->waitUntil("JSON.parse(velto.log()).received.length > 0"); !heard) {
      throw DemoFailed(heard.error());
    }
    detail("the extension heard: " + compact(extensionLog()["received"][0]));
    detail("launch to greeting: " + std::to_string(toGreeting) + " ms");

    // 6. A tap verdict: the application asks first, the extension reports the tap after.
    step(6, "A tap verdict");
    detail(std::string("awaits taps from Chromium (key \"Alt\"): ") +
           (service_->awaitsTap(demoBrowserBundleID) ? "yes" : "no"));
    const bb::Instant tapAt = bb::currentInstant();
    const double tapMs = bb::secondsSinceEpoch(tapAt) * 1000.0;
    std::optional<bb::TapVerdict> verdict;
    service_->verdict(tapAt, std::string(demoBrowserBundleID),
                      [&verdict](bb::TapVerdict v) { verdict = v; });
    io_.poll();  // the request is registered before the report leaves the browser
    const auto reportedAt = Clock::now();
    evaluate("velto.sendTap(" + compact(tapMs) + ", 'mine')");
    waitFor([&] { return verdict.has_value(); }, 5s, "no verdict");
    const long tapToVerdict = millisecondsSince(reportedAt);
    detail("the extension reported the tap as \"mine\"; verdict: " +
           std::string(bb::rawValue(*verdict)) + " (" + std::to_string(tapToVerdict) +
           " ms from the report)");
    if (*verdict != bb::TapVerdict::mine) throw DemoFailed("the verdict is not mine");

    // 7. A page translation.
    step(7, "A page translation");
    std::optional<bool> translated;
    const auto askedAt = Clock::now();
    service_->translatePage(bb::Point{120, 340}, demoBrowserBundleID, bb::Seconds(5),
                            [&translated](bool ok) { translated = ok; });
    waitFor([&] { return translated.has_value(); }, 10s, "no translation answer");
    const long roundTrip = millisecondsSince(askedAt);
    const auto received = extensionLog()["received"];
    for (const auto& message : received) {
      if (message.value("t", "") == "translatePage") {
        detail("the extension received: " + compact(message));
      }
    }
    detail(std::string("result: ") + (*translated ? "translated" : "not translated") + " (" +
           std::to_string(roundTrip) + " ms round trip)");
    if (!*translated) throw DemoFailed("the translation failed");

    // 8. The application goes away and comes back.
    step(8, "The application stops");
    service_->stop();
    waitFor([&] { return service_->connections().empty(); }, 5s, "the connection did not close");
    if (auto told = browser_->waitUntil(
            "JSON.parse(velto.log()).received.filter(m => m.t === 'app' && m.running === false)"
            ".length === 1");
        !told) {
      throw DemoFailed(told.error());
    }
    detail("the extension was told once: {\"running\":false,\"t\":\"app\",\"v\":1}");
    step(9, "The application starts again");
    service_->start();
    waitFor([&] { return greetedConnection().has_value(); }, 15s, "the helper did not reconnect");
    detail("the helper reconnected and replayed the greeting: " + toText(*greetedConnection()));

    // 10. What the host application would show. Chromium records an unpacked extension only in
    // its profile's Preferences file, which it writes some seconds after a change; the scan is
    // repeated until that file lists the extension.
    step(10, "The status list");
    detail("rescanning Chromium's profile for the extension (Chromium writes its Preferences");
    detail("file some seconds after a change)");
    const auto scanStart = Clock::now();
    auto lastScan = Clock::time_point();
    waitFor(
        [&] {
          if (Clock::now() - lastScan < 200ms) return false;
          lastScan = Clock::now();
          service_->refreshPresence(appSupport, bb::FileManager::defaultManager(), demoIDs);
          return !service_->presence().empty();
        },
        30s, "Chromium's profile does not record the extension");
    detail("the profile records the extension (" + std::to_string(millisecondsSince(scanStart)) +
           " ms): " + toText(service_->presence().front()));
    std::string table = statusTable(service_->statuses());
    std::size_t start = 0;
    while (start < table.size()) {
      const auto end = table.find('\n', start);
      detail(table.substr(start, end - start));
      start = end + 1;
    }

    step(11, "Ending the browser");
    if (!browser_->close()) throw DemoFailed("browser processes are still running");
    browser_.reset();
    waitFor([&] { return service_->connections().empty(); }, 5s, "the helper did not go away");
    detail("the browser and the helper have ended");
    say("");
    say("figures: launch to greeting " + std::to_string(toGreeting) +
        " ms, tap report to verdict " + std::to_string(tapToVerdict) +
        " ms, translation round trip " + std::to_string(roundTrip) + " ms");
  }

  std::optional<bb::Connection> greetedConnection() const {
    for (const auto& [id, connection] : service_->connections()) {
      if (connection.greeted) return connection;
    }
    return std::nullopt;
  }

  nlohmann::json evaluate(const std::string& expression) {
    auto value = browser_->evaluate(expression);
    if (!value) throw DemoFailed(value.error());
    return *value;
  }

  nlohmann::json extensionLog() {
    const auto text = evaluate("velto.log()");
    auto parsed = bb::json::parse(text.is_string() ? text.get<std::string>() : "");
    if (!parsed) throw DemoFailed("the extension's log is not JSON");
    return *parsed;
  }

  // Runs the main loop until `done` holds; fails after `timeout` or on SIGINT/SIGTERM.
  void waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::string& failure) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (interrupted_) throw DemoFailed("interrupted");
      if (Clock::now() >= deadline) throw DemoFailed(failure);
      io_.run_one_for(10ms);
    }
  }

  // Ends the browser and the service and removes the temporary folder; true when nothing of the
  // browser is left running. Idempotent.
  bool cleanUp() {
    bool clean = true;
    if (browser_) {
      clean = browser_->close();
      browser_.reset();
    }
    if (service_) {
      service_->stop();
      // Let the close events and timers still queued run before the service goes.
      const auto deadline = Clock::now() + 2s;
      while (Clock::now() < deadline && io_.run_one_for(10ms) > 0) {
      }
      service_.reset();
    }
    bb::setLogSink({});
    if (!root_.empty()) {
      std::error_code error;
      fs::remove_all(root_, error);
      if (!error) say("removed " + root_.string());
      root_.clear();
    }
    return clean;
  }

  asio::io_context io_;
  asio::signal_set signals_;
  bool interrupted_ = false;
  std::shared_ptr<bb::BrowserBridgeService> service_;
  std::unique_ptr<HeadlessChromium> browser_;
  fs::path root_;
  fs::path profile_;
};

}  // namespace

int runDemo() {
  Demo demo;
  return demo.run();
}

}  // namespace velto_host
