// Debian's Chromium in a real Flatpak sandbox: the application org.chromium.Chromium on a runtime
// made of the chromium packages and every package whose libraries they load (built offline, once
// per build folder), with the demo extension inside the application's folder. Its command starts
// Chromium headless with --no-sandbox: Chromium's own sandbox cannot nest inside Flatpak's without
// a helper such as zypak, which a Flathub build brings and this runtime does not. velto-host
// installs the manifest and the helper's copy into the sandbox's folder and serves on the host;
// the extension's native port must start that copy inside the sandbox, and the greeting, tap
// verdicts and translations must work as in the demo.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HeadlessChromium.hpp"
#include "support/Environment.hpp"
#include "support/Flatpak.hpp"
#include "support/Process.hpp"
#include "support/ServeProcess.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::ExitStatus;
using velto_host::DemoExtension::id;
namespace fs = std::filesystem;

constexpr const char* appID = "org.chromium.Chromium";
const fs::path hostPath = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
const fs::path helperPath = fs::path(BB_BINARY_DIR) / "bin" / "VeltoBridge";
const fs::path extensionPath = fs::path(BB_SOURCE_DIR) / "apps" / "velto-host" / "demo-extension";
// Where the application's files put the extension, inside the sandbox.
constexpr const char* extensionInside = "/app/share/velto-demo-extension";

testing::FlatpakRecipe chromiumRecipe() {
  testing::FlatpakRecipe recipe;
  recipe.name = "chromium";
  recipe.runtimeID = "ai.omrik.velto.Chromium";
  // busybox for the command's shell, ldconfig for the sandbox's library cache.
  recipe.packages = {"busybox-static", "libc-bin", "chromium", "chromium-common"};
  recipe.appID = appID;
  // Headless, Chromium would keep its profile in chromium-headless: it gets the desktop
  // browser's folder, where the manifests go.
  recipe.files = {{"bin/velto-chromium",
                   std::string("#!/bin/sh\n"
                               "exec /usr/lib/chromium/chromium --headless=new --no-sandbox "
                               "--disable-gpu --disable-quic --no-first-run "
                               "--disable-background-networking --disable-component-update "
                               "--disable-sync --disable-breakpad "
                               "--user-data-dir=\"$XDG_CONFIG_HOME/chromium\" --load-extension=") +
                       extensionInside + " \"$@\"\n"}};
  recipe.folders = {{"share/velto-demo-extension", extensionPath}};
  recipe.command = "velto-chromium";
  return recipe;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string millisecondsFromNow(std::chrono::milliseconds ahead) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + ahead).time_since_epoch())
                            .count());
}

class FlatpakChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(std::string(velto_host::defaultChromiumPath).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
    }
    if (const auto reason = testing::flatpakUnavailable()) {
      if (testing::runningInCI()) FAIL() << *reason;
      GTEST_SKIP() << *reason;
    }
    const auto ready = testing::installAndStartOnce(user_, chromiumRecipe(), appID);
    ASSERT_TRUE(ready.has_value()) << ready.error();

    testing::ProcessOptions installer;
    installer.program = hostPath;
    installer.arguments = {"install-manifests", "--helper", helperPath.string(),
                           "--allow-extension", std::string(id)};
    installer.environment = user_.environment();
    const auto rows = testing::runProcess(installer);
    ASSERT_EQ(rows.status, ExitStatus::exitedWith(0)) << rows.out << rows.err;
    copy_ = user_.appFolder(appID) / "velto" / "VeltoBridge";
    const fs::path manifest = user_.appFolder(appID) / "config" / "chromium" /
                              "NativeMessagingHosts" / "ai.omrik.velto.json";
    const auto written = json::parse(readText(manifest));
    ASSERT_TRUE(written.has_value()) << rows.out;
    ASSERT_EQ((*written)["path"], copy_.string());

    host_ =
        std::make_unique<testing::ServeProcess>(std::vector<std::string>{}, user_.environment());
    ASSERT_TRUE(host_->waitForLog("bridge listening at " +
                                  (user_.runtimeDirectory() / "velto" / "browser.sock").string()));

    // The browser inherits this process's environment: the user's, nothing of the bridge's.
    for (const auto& [name, value] : environment_) {
      variables_.push_back(std::make_unique<testing::ScopedVariable>(
          name.c_str(), value ? value->c_str() : nullptr));
    }
    velto_host::ChromiumOptions options;
    options.launcher = {"/usr/bin/flatpak", "run", appID};
    options.extensionDir = extensionInside;
    options.outputLog = user_.home() / "chromium.log";
    auto launched = velto_host::HeadlessChromium::launch(options);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    browser_ = std::move(*launched);
    auto attached = browser_->attachServiceWorker(id, 60s);
    ASSERT_TRUE(attached.has_value()) << attached.error() << "\n" << chromiumLog();
    ASSERT_TRUE(browser_->waitUntil("typeof velto === 'object'", 30s).has_value());
    ASSERT_TRUE(
        host_->waitForLog("bridge hello id=1 browser=org.chromium.Chromium ext=1.0.0 key=Alt", 60s))
        << "no greeting reached the application; the extension's log: "
        << browser_->evaluate("velto.log()").value_or("(none)");
  }

  void TearDown() override {
    if (browser_) {
      EXPECT_TRUE(browser_->close()) << "browser processes were left running";
      browser_.reset();
    }
    if (host_) {
      EXPECT_EQ(host_->finish(), ExitStatus::exitedWith(0));
    }
  }

  std::string chromiumLog() const { return readText(user_.home() / "chromium.log"); }

  nlohmann::json evaluate(const std::string& expression) {
    auto value = browser_->evaluate(expression);
    EXPECT_TRUE(value.has_value()) << expression << ": " << value.error();
    return value.value_or(nlohmann::json());
  }

  testing::FlatpakUser user_;
  const std::map<std::string, std::optional<std::string>> environment_ = user_.environment();
  std::vector<std::unique_ptr<testing::ScopedVariable>> variables_;
  fs::path copy_;
  std::unique_ptr<testing::ServeProcess> host_;
  std::unique_ptr<velto_host::HeadlessChromium> browser_;
};

TEST_F(FlatpakChromium, TheExtensionsPortStartsTheHelpersCopyInsideTheSandbox) {
  // The browser started exactly one helper: the copy, run in the browser's sandbox.
  std::vector<pid_t> started;
  for (pid_t pid : browser_->sessionProcesses()) {
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && exe == copy_) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 1u);
  const std::string info = readText("/proc/" + std::to_string(started[0]) + "/root/.flatpak-info");
  EXPECT_NE(info.find("[Application]\nname=org.chromium.Chromium\n"), std::string::npos) << info;

  // The application introduced itself to the extension through the sandbox.
  ASSERT_TRUE(browser_->waitUntil("JSON.parse(velto.log()).received.length > 0").has_value());
  const auto log = json::parse(evaluate("velto.log()").get<std::string>());
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ((*log)["received"][0],
            nlohmann::json::parse(R"({"running":true,"t":"app","v":1,"version":"1.0.0"})"));
}

TEST_F(FlatpakChromium, TapVerdictsAndTranslationsWorkAsInTheDemo) {
  // A tap a little ahead, so that the report matches whether it comes before or after the
  // request is registered.
  const std::string tapAt = millisecondsFromNow(2s);
  const long verdict = host_->command("verdict " + tapAt);
  EXPECT_EQ(evaluate("velto.sendTap(" + tapAt + ", 'none')"), true);
  EXPECT_EQ(host_->result(verdict), "none");

  evaluate("velto.setTranslateAnswer(true, 'demo')");
  EXPECT_EQ(host_->result(host_->command("translate org.chromium.Chromium 12.5 340 20")), true);
  EXPECT_TRUE(host_->logged("bridge translatePage ok=true result=demo"));
}

}  // namespace
}  // namespace browser_bridge
