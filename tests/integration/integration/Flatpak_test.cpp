// The helper's copy in a real Flatpak sandbox: Debian's flatpak runs it as the application
// org.chromium.Chromium on a runtime made of busybox and this machine's C library (built offline,
// once per build folder), installed for a user in a temporary home. The test stands in for the
// browser on the copy's standard streams, passed through `flatpak run`, while velto-host serves
// on the host. Nothing tells the copy its socket or its browser: it finds both from the sandbox,
// whose runtime folder is /run/user/<uid> rather than the host's.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Flatpak.hpp"
#include "support/Process.hpp"
#include "support/ServeProcess.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
namespace fs = std::filesystem;

const fs::path hostPath = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
const fs::path helperPath = fs::path(BB_BINARY_DIR) / "bin" / "VeltoBridge";
constexpr const char* appID = "org.chromium.Chromium";
constexpr const char* origin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

// busybox for a shell, the C library with its loader and ldconfig, and whatever else the helper
// needs (nothing in an optimised build; the C++ run time in a sanitizer build, which links it
// dynamically); the application's command runs whatever it is given.
testing::FlatpakRecipe minimalRecipe() {
  testing::FlatpakRecipe recipe;
  recipe.name = "minimal";
  recipe.runtimeID = "ai.omrik.velto.Minimal";
  recipe.packages = {"busybox-static", "libc6", "libc-bin", helperPath.string()};
  recipe.appID = appID;
  recipe.files = {{"bin/velto-run", "#!/bin/sh\nexec \"$@\"\n"}};
  recipe.command = "velto-run";
  return recipe;
}

// The next native-messaging frame's message on a helper's standard output.
std::optional<nlohmann::json> readFrame(ChildProcess& helper) {
  std::string frame;
  const auto length = [&frame] {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(frame[i]);
    return std::size_t{n};
  };
  while (frame.size() < 4 || frame.size() < 4 + length()) {
    const std::size_t want = frame.size() < 4 ? 4 - frame.size() : 4 + length() - frame.size();
    auto chunk = helper.readSome(want, 20s);
    if (!chunk) return std::nullopt;
    frame += *chunk;
  }
  return json::parse(frame.substr(4));
}

class RealFlatpak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = testing::flatpakUnavailable()) {
      if (testing::runningInCI()) FAIL() << *reason;
      GTEST_SKIP() << *reason;
    }
    const auto ready = testing::installAndStartOnce(user_, minimalRecipe(), appID);
    ASSERT_TRUE(ready.has_value()) << ready.error();

    testing::ProcessOptions installer;
    installer.program = hostPath;
    installer.arguments = {"install-manifests", "--helper", helperPath.string()};
    installer.environment = user_.environment();
    const auto rows = testing::runProcess(installer);
    ASSERT_EQ(rows.status, ExitStatus::exitedWith(0)) << rows.out << rows.err;
    copy_ = user_.appFolder(appID) / "velto" / "VeltoBridge";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy_))) << rows.out;

    host_ =
        std::make_unique<testing::ServeProcess>(std::vector<std::string>{}, user_.environment());
    socket_ = user_.runtimeDirectory() / "velto" / "browser.sock";
    ASSERT_TRUE(host_->waitForLog("bridge listening at " + socket_.string()));
  }

  void TearDown() override {
    if (!host_) return;
    EXPECT_EQ(host_->finish(), ExitStatus::exitedWith(0));
    EXPECT_FALSE(fs::exists(user_.runtimeDirectory() / "app" / appID / "velto" / "browser.sock"))
        << "the link stays behind after the application stopped";
  }

  // The helper's copy under `flatpak run`, as the browser's native port would start it, with
  // `options` for flatpak before the application.
  std::unique_ptr<ChildProcess> startCopy(std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"run"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--command=" + copy_.string(), appID, origin});
    return std::make_unique<ChildProcess>(user_.flatpak(arguments));
  }

  testing::FlatpakUser user_;
  fs::path copy_, socket_;
  std::unique_ptr<testing::ServeProcess> host_;
};

TEST_F(RealFlatpak, TheHelpersCopyGreetsTheApplicationAsTheSandboxsBrowser) {
  // What makes this case: inside, the runtime folder is the sandbox's own, with the host's
  // app/<id> reached through a symbolic link.
  const auto inside = testing::runProcess(user_.flatpak(
      {"run", "--command=sh", appID, "-c",
       "echo \"$XDG_RUNTIME_DIR\"; readlink \"$XDG_RUNTIME_DIR/app\"; echo \"$FLATPAK_ID\""}));
  ASSERT_EQ(inside.status, ExitStatus::exitedWith(0)) << inside.err;
  ASSERT_EQ(inside.out, "/run/user/" + std::to_string(::geteuid()) +
                            "\n../../flatpak/app\norg.chromium.Chromium\n");
  ASSERT_NE(user_.runtimeDirectory().string(), "/run/user/" + std::to_string(::geteuid()));

  auto helper = startCopy();
  ASSERT_TRUE(helper->writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"3.1","key":"Alt"})")));
  EXPECT_TRUE(host_->waitForLog("bridge hello id=1 browser=org.chromium.Chromium ext=3.1 key=Alt"))
      << helper->stderrText();
  // The application's introduction comes back through the sandbox.
  EXPECT_EQ(readFrame(*helper),
            nlohmann::json::parse(R"({"running":true,"t":"app","v":1,"version":"1.0.0"})"));
  helper->closeStdin();
  EXPECT_EQ(helper->wait(20s), ExitStatus::exitedWith(0)) << helper->stderrText();
  EXPECT_TRUE(host_->waitForLog("bridge connection closed id=1 browser=org.chromium.Chromium"));
}

// The sandbox, not the greeting, names the browser: the service reads the peer's
// /.flatpak-info, so a copy told to claim Chrome is still registered as the Flatpak app.
TEST_F(RealFlatpak, PinnedIdentityAGreetingClaimingChromeCountsAsTheSandboxsApp) {
  auto helper = startCopy({"--env=VELTO_BRIDGE_BROWSER=com.google.Chrome"});
  ASSERT_TRUE(helper->writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"3.1","key":"Alt"})")));
  const auto hello = host_->waitFor([](const nlohmann::json& value) {
    return value.contains("log") && value["log"].value("message", "").starts_with("bridge hello ");
  });
  ASSERT_TRUE(hello.has_value()) << "no greeting reached the application";
  EXPECT_EQ((*hello)["log"]["message"].get<std::string>(),
            "bridge hello id=1 browser=org.chromium.Chromium ext=3.1 key=Alt");
  helper->closeStdin();
  EXPECT_EQ(helper->wait(20s), ExitStatus::exitedWith(0));
}

// A real Flatpak given the main socket's folder reaches the main socket, where its process is
// looked at: flatpak's own record of the instance in the host's runtime folder confirms what its
// /.flatpak-info says, so it counts as its app there too.
TEST_F(RealFlatpak, OnTheMainSocketTheInstanceFlatpakRecordedCountsAsItsApp) {
  auto helper = startCopy({"--filesystem=" + socket_.parent_path().string(),
                           "--env=VELTO_BRIDGE_SOCKET=" + socket_.string(),
                           "--env=VELTO_BRIDGE_BROWSER=com.google.Chrome"});
  ASSERT_TRUE(helper->writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"3.2","key":"Alt"})")));
  EXPECT_TRUE(host_->waitForLog("bridge hello id=1 browser=org.chromium.Chromium ext=3.2 key=Alt"))
      << helper->stderrText();
  helper->closeStdin();
  EXPECT_EQ(helper->wait(20s), ExitStatus::exitedWith(0)) << helper->stderrText();
  EXPECT_TRUE(host_->waitForLog("bridge connection closed id=1 browser=org.chromium.Chromium"));
}

}  // namespace
}  // namespace browser_bridge
