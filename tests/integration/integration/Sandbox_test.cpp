// A sandboxed browser simulated with bubblewrap: the helper's copy, placed by install-manifests,
// runs inside a sandbox that sees only the host's /usr, the browser's own folder and its runtime
// folder, with FLATPAK_ID set, as a Flatpak browser would start it. It must reach the running
// application through the socket's link in the runtime folder and be greeted as that browser.
// Flatpak_test.cpp runs the copy under the real flatpak; this case keeps what that does not show:
// the host's own /usr as the sandbox's, and the runtime folder at the host's path.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessOptions;
namespace fs = std::filesystem;

const fs::path hostPath = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
const fs::path helperPath = fs::path(BB_BINARY_DIR) / "bin" / "VeltoBridge";
constexpr const char* appID = "org.chromium.Chromium";
constexpr const char* origin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

std::optional<fs::path> bubblewrap() {
  for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

// A short home under /tmp (socket paths are limited to 103 bytes), removed at the end.
class ShortHome {
 public:
  ShortHome() {
    char name[] = "/tmp/sbx-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ShortHome() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class FlatpakSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bwrap = bubblewrap();
    if (!bwrap) GTEST_SKIP() << "bubblewrap is not installed (apt-get install bubblewrap)";
    bwrap_ = *bwrap;
    runtime_ = home_.path() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    appFolder_ = home_.path() / ".var" / "app" / appID;
    fs::create_directories(appFolder_ / "config" / "chromium");
    // What flatpak places at the root of every sandbox it makes; the host reads it through
    // /proc/<pid>/root to know which app a connection comes from.
    flatpakInfo_ = home_.path() / "flatpak-info";
    std::ofstream(flatpakInfo_) << "[Application]\nname=" << appID
                                << "\nruntime=runtime/org.example.Platform/x86_64/1\n\n"
                                   "[Instance]\ninstance-id=1\n";
    desktop_ = {{"HOME", home_.path().string()},         {"XDG_RUNTIME_DIR", runtime_.string()},
                {"XDG_CONFIG_HOME", std::nullopt},       {"XDG_DATA_HOME", std::nullopt},
                {"VELTO_PLATFORM_LAYOUT", std::nullopt}, {"VELTO_BRIDGE_SOCKET", std::nullopt},
                {"VELTO_BRIDGE_BROWSER", std::nullopt}};
  }

  ProcessOptions options(const fs::path& program, std::vector<std::string> arguments) const {
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = desktop_;
    return options;
  }

  // The helper's copy as a Flatpak browser starts it: a sandbox that sees only the host's /usr,
  // the app's own folder, its runtime folder and /.flatpak-info, with no host environment but
  // `extra` variables.
  ProcessOptions sandboxed(const fs::path& copy, const std::vector<std::string>& extra = {}) const {
    const fs::path appRuntime = runtime_ / "app" / appID;
    ProcessOptions sandbox;
    sandbox.program = bwrap_;
    sandbox.inheritEnvironment = false;
    sandbox.arguments = {"--ro-bind",
                         "/usr",
                         "/usr",
                         "--symlink",
                         "usr/lib",
                         "/lib",
                         "--symlink",
                         "usr/lib64",
                         "/lib64",
                         "--symlink",
                         "usr/bin",
                         "/bin",
                         "--proc",
                         "/proc",
                         "--dev",
                         "/dev",
                         "--bind",
                         appFolder_.string(),
                         appFolder_.string(),
                         "--bind",
                         appRuntime.string(),
                         appRuntime.string(),
                         "--ro-bind",
                         flatpakInfo_.string(),
                         "/.flatpak-info",
                         "--unshare-pid",
                         "--unshare-ipc",
                         "--unshare-uts",
                         "--die-with-parent",
                         "--setenv",
                         "FLATPAK_ID",
                         appID,
                         "--setenv",
                         "XDG_RUNTIME_DIR",
                         runtime_.string(),
                         "--setenv",
                         "HOME",
                         home_.path().string(),
                         "--setenv",
                         "VELTO_BRIDGE_RETRY_SECONDS",
                         "0.2"};
    for (const auto& word : extra) sandbox.arguments.push_back(word);
    sandbox.arguments.push_back(copy.string());
    sandbox.arguments.push_back(origin);
    return sandbox;
  }

  // Reads the application's output lines until one logs `message`.
  bool waitForLog(ChildProcess& host, const std::string& message) {
    while (auto line = host.readLine(20s)) {
      const auto value = json::parse(*line);
      if (value && value->contains("log") && (*value)["log"]["message"] == message) return true;
    }
    return false;
  }

  ShortHome home_;
  fs::path bwrap_, runtime_, appFolder_, flatpakInfo_;
  std::map<std::string, std::optional<std::string>> desktop_;
};

TEST_F(FlatpakSandbox, TheHelpersCopyReachesTheApplicationAndNamesItsBrowser) {
  const auto installed = testing::runProcess(
      options(hostPath, {"install-manifests", "--helper", helperPath.string()}));
  ASSERT_EQ(installed.status, testing::ExitStatus::exitedWith(0)) << installed.out << installed.err;
  const fs::path copy = appFolder_ / "velto" / "VeltoBridge";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));

  ChildProcess host(options(hostPath, {"serve", "--json"}));
  const fs::path socket = runtime_ / "velto" / "browser.sock";
  ASSERT_TRUE(waitForLog(host, "bridge listening at " + socket.string()));
  const fs::path link = runtime_ / "app" / appID / "velto" / "browser.sock";
  ASSERT_TRUE(fs::exists(link)) << "the socket is not linked into the sandbox's runtime folder";

  ChildProcess browser(sandboxed(copy));
  ASSERT_TRUE(browser.writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"3.1","key":"Alt"})")));
  EXPECT_TRUE(waitForLog(host, "bridge hello id=1 browser=org.chromium.Chromium ext=3.1 key=Alt"))
      << browser.stderrText();

  // The application's greeting reaches the extension through the sandbox.
  std::string frame;
  while (frame.size() < 4 || frame.size() < 4u + static_cast<unsigned char>(frame[0])) {
    auto chunk = browser.readSome(64, 10s);
    ASSERT_TRUE(chunk.has_value()) << "nothing came back into the sandbox";
    frame += *chunk;
  }
  EXPECT_EQ(json::parse(frame.substr(4)),
            json::parse(R"({"running":true,"t":"app","v":1,"version":"1.0.0"})"));

  browser.closeStdin();
  EXPECT_EQ(browser.wait(10s), testing::ExitStatus::exitedWith(0));
  host.closeStdin();
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
  EXPECT_FALSE(fs::exists(link)) << "the link stays behind after the application stopped";
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(FlatpakSandbox, ASandboxClaimingAnotherBrowserIsStillItsOwn) {
  const auto installed = testing::runProcess(
      options(hostPath, {"install-manifests", "--helper", helperPath.string()}));
  ASSERT_EQ(installed.status, testing::ExitStatus::exitedWith(0)) << installed.out << installed.err;
  ChildProcess host(options(hostPath, {"serve", "--json"}));
  ASSERT_TRUE(
      waitForLog(host, "bridge listening at " + (runtime_ / "velto" / "browser.sock").string()));

  // A compromised browser in Chromium's sandbox claims to be Chrome, with Chrome's extension.
  ChildProcess browser(sandboxed(appFolder_ / "velto" / "VeltoBridge",
                                 {"--setenv", "VELTO_BRIDGE_BROWSER", "com.google.Chrome"}));
  ASSERT_TRUE(browser.writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"6.6","key":"Alt"})")));
  EXPECT_TRUE(waitForLog(host, "bridge hello id=1 browser=org.chromium.Chromium ext=6.6 key=Alt"))
      << browser.stderrText();

  // The registry holds it as Chromium: Chrome's requests never reach it.
  const auto ask = [&](const std::string& command) -> std::optional<bool> {
    if (!host.writeStdin(command + "\n")) return std::nullopt;
    while (auto line = host.readLine(20s)) {
      const auto value = json::parse(*line);
      if (value && value->contains("reply") && value->contains("result")) {
        return (*value)["result"].get<bool>();
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(ask("connected com.google.Chrome"), false);
  EXPECT_EQ(ask("connected org.chromium.Chromium"), true);

  browser.closeStdin();
  EXPECT_EQ(browser.wait(10s), testing::ExitStatus::exitedWith(0));
  host.closeStdin();
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
}

}  // namespace
}  // namespace browser_bridge
