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
#include <vector>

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

// The demo's running parts: the main loop, the bridge service, the browser and the temporary
// folder they live in. cleanUp() ends them all; the destructor calls it.
class DemoRig {
 public:
  DemoRig() : signals_(io_, SIGINT, SIGTERM) {
    signals_.async_wait([this](const std::error_code& error, int) {
      if (!error) interrupted_ = true;
    });
  }

  ~DemoRig() { cleanUp(); }
  DemoRig(const DemoRig&) = delete;
  DemoRig& operator=(const DemoRig&) = delete;

  // Makes the temporary folder that the demo's home is, removed again by cleanUp().
  const fs::path& makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "velto-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw DemoFailed("cannot make a temporary folder");
    root_ = pattern;
    return root_;
  }

  const fs::path& root() const { return root_; }

  // Makes the service for `socketPath`; its log lines are shown among the demo's.
  void createService(const fs::path& socketPath) {
    bb::setLogSink([](const bb::LogRecord& record) {
      say(std::string("   ") + (record.level == bb::LogLevel::error ? "log (error): " : "log: ") +
          record.message);
    });
    service_ =
        bb::BrowserBridgeService::create(io_.get_executor(), socketPath.string(), hostVersion);
  }

  bb::BrowserBridgeService& service() { return *service_; }

  void launchBrowser(const ChromiumOptions& options) {
    auto launched = HeadlessChromium::launch(options);
    if (!launched) throw DemoFailed(launched.error());
    browser_ = std::move(*launched);
  }

  HeadlessChromium& browser() { return *browser_; }

  // Ends the browser; fails when processes of it are left running.
  void endBrowser() {
    if (!browser_->close()) throw DemoFailed("browser processes are still running");
    browser_.reset();
  }

  // Runs what is ready on the main loop, without waiting.
  void poll() { io_.poll(); }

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

  void waitForGreeting(std::chrono::milliseconds timeout, const std::string& failure) {
    waitFor([this] { return greetedConnection().has_value(); }, timeout, failure);
  }

  void waitForNoConnection(const std::string& failure) {
    waitFor([this] { return service_->connections().empty(); }, 5s, failure);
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

 private:
  asio::io_context io_;
  asio::signal_set signals_;
  bool interrupted_ = false;
  std::shared_ptr<bb::BrowserBridgeService> service_;
  std::unique_ptr<HeadlessChromium> browser_;
  fs::path root_;
};

// Where the demo's fresh home keeps things, and the extension the installer allows.
struct DemoHome {
  fs::path appSupport;  // where the catalog looks for the browsers' folders
  fs::path profile;     // Chromium's own profile folder
  fs::path socketPath;  // the default socket, in the private runtime folder
  std::vector<std::string> demoIDs{std::string(DemoExtension::id)};
};

// The times the demo measured, shown at its end.
struct DemoFigures {
  long toGreeting = 0;
  long tapToVerdict = 0;
  long roundTrip = 0;
};

// Points this process, and so everything it starts, at the home `root` on the Linux desktop, with
// `runtime` as its private runtime folder.
void enterHome(const fs::path& root, const fs::path& runtime) {
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("VELTO_PLATFORM_LAYOUT", "linux", 1);
  ::unsetenv("VELTO_BRIDGE_SOCKET");
  ::unsetenv("VELTO_BRIDGE_BROWSER");
  bb::Platform::select(bb::PlatformLayout::linuxDesktop);
}

// Chromium's own profile folder, as the catalog and the Linux layout place it.
fs::path chromiumProfile(const fs::path& appSupport) {
  const auto* chromiumKind = bb::BrowserCatalog::browser(demoBrowserBundleID);
  if (chromiumKind == nullptr) throw DemoFailed("Chromium is not in the browser catalog");
  const auto chromiumData = bb::Platform::current().dataFolder(*chromiumKind, appSupport);
  if (!chromiumData) throw DemoFailed("Chromium has no data folder on Linux");
  return *chromiumData;
}

// 1. A fresh home on the Linux desktop, with Chromium's own profile folder in it, so that the
// installer finds a Chromium to write for, and a private runtime folder for the socket. The demo
// and everything it starts (the browser, and through it the helper) live there, so the user's
// real browsers and a running application are never touched.
DemoHome makeFreshHome(DemoRig& rig) {
  const fs::path root = rig.makeRoot();
  const fs::path runtime = root / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  enterHome(root, runtime);
  DemoHome home;
  home.appSupport = bb::BrowserCatalog::applicationSupport();
  home.profile = chromiumProfile(home.appSupport);
  fs::create_directories(home.profile);
  home.socketPath = bb::BridgePaths::defaultSocketPath();
  step(1, "A fresh home folder on the Linux desktop");
  detail("HOME=" + root.string());
  detail("Chromium's own profile folder: " + home.profile.string());
  detail("the default socket (private runtime folder): " + home.socketPath.string());
  return home;
}

// 2. The real installer, allowing the demo extension after the three published ones (what
// `velto-host install-manifests --allow-extension ID` does). Gives Chromium's manifest.
fs::path installManifests(DemoRig& rig, const fs::path& helper, const DemoHome& home) {
  step(2, "Installing the native-messaging host manifests (the library's installer)");
  const auto rows = rig.service().installHostManifests(
      helper, home.appSupport, bb::FileManager::defaultManager(), home.demoIDs);
  for (const auto& row : rows) detail(toText(row));
  if (rows.empty() || rows.front().outcome.kind != bb::NativeHostManifest::Outcome::Kind::written) {
    throw DemoFailed("the installer did not write Chromium's manifest");
  }
  return rows.front().url;
}

// 3. What the manifest allows.
void showAllowedOrigins(const fs::path& helper, const DemoHome& home, const fs::path& manifest) {
  step(3, "Allowing the demo extension (id " + std::string(DemoExtension::id) + ")");
  for (const auto& origin : bb::NativeHostManifest::allowedOrigins(home.demoIDs)) {
    detail("allowed: " + origin);
  }
  detail(std::string("the file holds exactly the installer's bytes: ") +
         (readText(manifest) == bb::NativeHostManifest::data(helper.string(), home.demoIDs)
              ? "yes"
              : "NO"));
}

// 4. The service.
void startService(DemoRig& rig) {
  step(4, "Starting the bridge service");
  rig.service().start();
  if (!rig.service().isListening()) throw DemoFailed("the service could not listen");
}

// 5. The browser with the extension; its service worker opens the native port at once. Gives the
// milliseconds from the launch to the greeting.
long launchBrowser(DemoRig& rig, const fs::path& chromium, const fs::path& extension,
                   const DemoHome& home) {
  step(5, "Launching headless Chromium with the demo extension");
  ChromiumOptions options;
  options.executable = chromium;
  options.userDataDir = home.profile;
  options.extensionDir = extension;
  options.outputLog = rig.root() / "chromium.log";
  detail(chromium.string() + " --headless=new --user-data-dir=" + home.profile.string() +
         " --load-extension=" + extension.string() + " ...");
  const auto launchedAt = Clock::now();
  rig.launchBrowser(options);
  detail("browser process " + std::to_string(rig.browser().pid()));
  rig.waitForGreeting(30s, "no greeting reached the service");
  return millisecondsSince(launchedAt);
}

// Attaches to the extension's service worker, once its script has run.
void attachToExtension(HeadlessChromium& browser) {
  if (auto attached = browser.attachServiceWorker(DemoExtension::id); !attached) {
    throw DemoFailed(attached.error());
  }
  if (auto ready = browser.waitUntil("typeof velto === 'object'"); !ready) {
    throw DemoFailed(ready.error());
  }
}

// The helper among the browser's processes.
void showHelperProcesses(HeadlessChromium& browser, const fs::path& helper) {
  for (pid_t pid : browser.sessionProcesses()) {
    std::error_code error;
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), helper,
                       error)) {
      detail("helper process " + std::to_string(pid) +
             ", started by the browser: " + commandLine(pid));
    }
  }
}

// The greeting names the demo extension, and the browser the helper found by itself.
void checkGreeting(const DemoRig& rig) {
  const auto greeted = *rig.greetedConnection();
  detail("greeting: browser=" + greeted.browserBundleID.value_or("?") + " origin=" +
         greeted.origin.value_or("?") + " extension id=" + greeted.extensionID().value_or("?"));
  if (greeted.extensionID() != std::string(DemoExtension::id)) {
    throw DemoFailed("the greeting names another extension");
  }
  if (greeted.browserBundleID != demoBrowserBundleID) {
    throw DemoFailed("the helper did not recognise Chromium among its parent processes");
  }
  detail("the helper recognised its browser from Chromium's executable; nobody told it");
}

// The extension connected: rescan the profiles, as an application does then, and wait for the
// first message the extension hears.
void awaitFirstMessage(DemoRig& rig, const DemoHome& home, long toGreeting) {
  rig.service().refreshPresence(home.appSupport, bb::FileManager::defaultManager(), home.demoIDs);
  if (auto heard = rig.browser().waitUntil("JSON.parse(velto.log()).received.length > 0"); !heard) {
    throw DemoFailed(heard.error());
  }
  detail("the extension heard: " + compact(rig.extensionLog()["received"][0]));
  detail("launch to greeting: " + std::to_string(toGreeting) + " ms");
}

// 6. A tap verdict: the application asks first, the extension reports the tap after. Gives the
// milliseconds from the report to the verdict.
long tapVerdict(DemoRig& rig) {
  step(6, "A tap verdict");
  detail(std::string("awaits taps from Chromium (key \"Alt\"): ") +
         (rig.service().awaitsTap(demoBrowserBundleID) ? "yes" : "no"));
  const bb::Instant tapAt = bb::currentInstant();
  const double tapMs = bb::secondsSinceEpoch(tapAt) * 1000.0;
  std::optional<bb::TapVerdict> verdict;
  rig.service().verdict(tapAt, std::string(demoBrowserBundleID),
                        [&verdict](bb::TapVerdict v) { verdict = v; });
  rig.poll();  // the request is registered before the report leaves the browser
  const auto reportedAt = Clock::now();
  rig.evaluate("velto.sendTap(" + compact(tapMs) + ", 'mine')");
  rig.waitFor([&] { return verdict.has_value(); }, 5s, "no verdict");
  const long tapToVerdict = millisecondsSince(reportedAt);
  detail("the extension reported the tap as \"mine\"; verdict: " +
         std::string(bb::rawValue(*verdict)) + " (" + std::to_string(tapToVerdict) +
         " ms from the report)");
  if (*verdict != bb::TapVerdict::mine) throw DemoFailed("the verdict is not mine");
  return tapToVerdict;
}

// 7. A page translation. Gives its round trip in milliseconds.
long translatePage(DemoRig& rig) {
  step(7, "A page translation");
  std::optional<bool> translated;
  const auto askedAt = Clock::now();
  rig.service().translatePage(bb::Point{120, 340}, demoBrowserBundleID, bb::Seconds(5),
                              [&translated](bool ok) { translated = ok; });
  rig.waitFor([&] { return translated.has_value(); }, 10s, "no translation answer");
  const long roundTrip = millisecondsSince(askedAt);
  const auto received = rig.extensionLog()["received"];
  for (const auto& message : received) {
    if (message.value("t", "") == "translatePage") {
      detail("the extension received: " + compact(message));
    }
  }
  detail(std::string("result: ") + (*translated ? "translated" : "not translated") + " (" +
         std::to_string(roundTrip) + " ms round trip)");
  if (!*translated) throw DemoFailed("the translation failed");
  return roundTrip;
}

// 8. The application goes away: the extension is told so once.
void stopApplication(DemoRig& rig) {
  step(8, "The application stops");
  rig.service().stop();
  rig.waitForNoConnection("the connection did not close");
  if (auto told = rig.browser().waitUntil(
          "JSON.parse(velto.log()).received.filter(m => m.t === 'app' && m.running === false)"
          ".length === 1");
      !told) {
    throw DemoFailed(told.error());
  }
  detail("the extension was told once: {\"running\":false,\"t\":\"app\",\"v\":1}");
}

// 9. ... and comes back: the helper reconnects by itself.
void startApplicationAgain(DemoRig& rig) {
  step(9, "The application starts again");
  rig.service().start();
  rig.waitForGreeting(15s, "the helper did not reconnect");
  detail("the helper reconnected and replayed the greeting: " + toText(*rig.greetedConnection()));
}

// Rescans Chromium's profile, at most every 200 ms, until it records the extension.
void waitForPresence(DemoRig& rig, const DemoHome& home) {
  auto lastScan = Clock::time_point();
  rig.waitFor(
      [&] {
        if (Clock::now() - lastScan < 200ms) return false;
        lastScan = Clock::now();
        rig.service().refreshPresence(home.appSupport, bb::FileManager::defaultManager(),
                                      home.demoIDs);
        return !rig.service().presence().empty();
      },
      30s, "Chromium's profile does not record the extension");
}

// 10. What the host application would show. Chromium records an unpacked extension only in its
// profile's Preferences file, which it writes some seconds after a change; the scan is repeated
// until that file lists the extension.
void showStatusList(DemoRig& rig, const DemoHome& home) {
  step(10, "The status list");
  detail("rescanning Chromium's profile for the extension (Chromium writes its Preferences");
  detail("file some seconds after a change)");
  const auto scanStart = Clock::now();
  waitForPresence(rig, home);
  detail("the profile records the extension (" + std::to_string(millisecondsSince(scanStart)) +
         " ms): " + toText(rig.service().presence().front()));
  std::string table = statusTable(rig.service().statuses());
  std::size_t start = 0;
  while (start < table.size()) {
    const auto end = table.find('\n', start);
    detail(table.substr(start, end - start));
    start = end + 1;
  }
}

// 11. The browser ends, and with it the helper.
void endBrowser(DemoRig& rig) {
  step(11, "Ending the browser");
  rig.endBrowser();
  rig.waitForNoConnection("the helper did not go away");
  detail("the browser and the helper have ended");
}

void sayFigures(const DemoFigures& figures) {
  say("");
  say("figures: launch to greeting " + std::to_string(figures.toGreeting) +
      " ms, tap report to verdict " + std::to_string(figures.tapToVerdict) +
      " ms, translation round trip " + std::to_string(figures.roundTrip) + " ms");
}

class Demo {
 public:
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
      rig_.cleanUp();
      return 1;
    }
    return rig_.cleanUp() ? 0 : 1;
  }

 private:
  void show(const fs::path& chromium, const fs::path& helper, const fs::path& extension) {
    say("velto-host demo: the Velto browser bridge end to end, with a real headless Chromium");
    const DemoHome home = makeFreshHome(rig_);
    rig_.createService(home.socketPath);
    const fs::path manifest = installManifests(rig_, helper, home);
    showAllowedOrigins(helper, home, manifest);
    startService(rig_);
    DemoFigures figures;
    figures.toGreeting = launchBrowser(rig_, chromium, extension, home);
    attachToExtension(rig_.browser());
    showHelperProcesses(rig_.browser(), helper);
    checkGreeting(rig_);
    awaitFirstMessage(rig_, home, figures.toGreeting);
    figures.tapToVerdict = tapVerdict(rig_);
    figures.roundTrip = translatePage(rig_);
    stopApplication(rig_);
    startApplicationAgain(rig_);
    showStatusList(rig_, home);
    endBrowser(rig_);
    sayFigures(figures);
  }

  DemoRig rig_;
};

}  // namespace

int runDemo() {
  Demo demo;
  return demo.run();
}

}  // namespace velto_host
