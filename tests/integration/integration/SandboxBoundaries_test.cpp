// The boundaries between the user's own processes and what a sandboxed browser controls, tried
// as an attacker would, on real files, sockets and processes: links planted in a sandbox's
// folders, a second application on the same socket, a server of another user, an unsafe socket
// folder, sandbox variables outside any sandbox, a helper told not to pause, a sandbox that
// appears while the application runs, a sandbox's socket taken away, and an install change while
// the application is out of descriptors.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"
#include "support/DesktopHome.hpp"
#include "support/Environment.hpp"
#include "support/Layout.hpp"
#include "support/LogCapture.hpp"
#include "support/MainLoop.hpp"
#include "support/Process.hpp"
#include "support/SandboxTree.hpp"
#include "support/TempDir.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::outsideSandboxes;
using testing::ProcessOptions;
using testing::ScopedVariable;
using testing::TempDir;
using Outcome = NativeHostManifest::Outcome::Kind;

constexpr const char* kHelper = BB_BINARY_DIR "/bin/VeltoBridge";
constexpr const char* kOrigin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

// A client of the application's socket playing a native helper: connects and reads the line the
// application greets every connection with, running the main loop meanwhile.
std::optional<std::string> greetingAt(asio::io_context& io, const fs::path& socket) {
  const auto fd = UnixSocket::connect(socket.string());
  if (!fd) return std::nullopt;
  std::string received;
  testing::runLoopUntil(
      io,
      [&] {
        pollfd ready{*fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1) {
          char buffer[4096];
          const ssize_t n = ::read(*fd, buffer, sizeof buffer);
          if (n <= 0) return true;
          received.append(buffer, static_cast<std::size_t>(n));
        }
        return received.find('\n') != std::string::npos;
      },
      10s);
  ::close(*fd);
  if (received.find('\n') == std::string::npos) return std::nullopt;
  return received.substr(0, received.find('\n'));
}

// A fresh home with a private runtime folder, the Linux layout in force, the native Chromium and
// three sandboxed installs (Flatpak Chromium and Brave, the Chromium Snap), a helper program and
// some files of the user's that nothing may touch.
class SandboxBoundaries : public ::testing::Test, protected testing::DesktopHome {
 protected:
  SandboxBoundaries() {
    home_.makeDirectories(".config/chromium/NativeMessagingHosts");
    home_.makeDirectories(".var/app/org.chromium.Chromium/config/chromium");
    home_.makeDirectories(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");
    home_.makeDirectories("snap/chromium/common/chromium");
    home_.makeDirectories("run/app/org.chromium.Chromium");
    ::mkdir((runtime_ / "velto").c_str(), 0700);
    home_.writeFile(".local/bin/VeltoBridge", "the user's own program\n");
    home_.writeFile("Documents/browser.sock", "the user's own file\n");
  }

  std::vector<NativeHostManifest::InstallResult> install() {
    return NativeHostManifest::install(helper_.string(), home_ / ".config", BrowserCatalog::all(),
                                       FileManager::defaultManager());
  }

  fs::path socket() const { return runtime_ / "velto" / "browser.sock"; }
  // The socket the service places for the sandboxed Chromium.
  fs::path chromiumSocket() const {
    return runtime_ / "app" / "org.chromium.Chromium" / "velto" / "browser.sock";
  }

  // The service, started on this home, with the sandboxed Chromium's socket in place.
  std::shared_ptr<BrowserBridgeService> startService() {
    auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
    service->start();
    EXPECT_TRUE(service->isListening());
    EXPECT_TRUE(fs::is_socket(chromiumSocket()));
    return service;
  }

  asio::io_context io_;

  // Every one of `lines` lines about the sandboxed Chromium's connections or listener, those
  // starting with one of `told`, was either logged or counted in the sandbox's summary, which
  // comes when an interval ends; no more were logged than its budget for the intervals since
  // `started`, and some were dropped.
  void expectChromiumsShareOfTheLog(testing::LogCapture& log, const std::vector<std::string>& told,
                                    std::size_t lines,
                                    std::chrono::steady_clock::time_point started) {
    const std::string summary =
        "bridge log lines dropped peer=flatpak:org.chromium.Chromium count=";
    std::size_t logged = 0;
    std::size_t dropped = 0;
    const auto count = [&] {
      logged = 0;
      dropped = 0;
      for (const auto& line : log.lines()) {
        if (std::any_of(told.begin(), told.end(),
                        [&](const std::string& prefix) { return line.starts_with(prefix); })) {
          ++logged;
        } else if (line.starts_with(summary)) {
          dropped += std::stoul(line.substr(summary.size()));
        }
      }
      return logged + dropped == lines;
    };
    ASSERT_TRUE(testing::runLoopUntil(io_, count, 60s))
        << logged << " lines told and " << dropped << " counted as dropped";
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto intervals =
        static_cast<std::size_t>(seconds / BrowserBridgeService::logInterval.count()) + 1;
    EXPECT_LE(logged, intervals * BrowserBridgeService::logLinesPerSandbox);
    EXPECT_GT(dropped, 0u);
  }
};

struct PlantedLink {
  const char* name;
  const char* link;    // relative to the home; what was there is removed first
  const char* target;  // relative to the home
  // The installer row that must fail naming the link (its manifest's path), or null when the
  // link is in the runtime folder, which the installer does not touch.
  const char* failingManifest;
};

constexpr const char* kChromiumFlatpakManifest =
    ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/ai.omrik.velto.json";

const PlantedLink kPlantedLinks[] = {
    {"flatpak data folder", ".var/app/org.chromium.Chromium/config/chromium", ".config/chromium",
     kChromiumFlatpakManifest},
    {"flatpak hosts folder",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     ".config/chromium/NativeMessagingHosts",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/"
     "ai.omrik.velto.json"},
    {"snap hosts folder", "snap/chromium/common/chromium/NativeMessagingHosts",
     ".config/chromium/NativeMessagingHosts",
     "snap/chromium/common/chromium/NativeMessagingHosts/ai.omrik.velto.json"},
    {"helper copy folder", ".var/app/org.chromium.Chromium/velto", ".local/bin",
     kChromiumFlatpakManifest},
    {"helper copy", ".var/app/org.chromium.Chromium/velto/VeltoBridge", ".local/bin/VeltoBridge",
     kChromiumFlatpakManifest},
    {"sandbox manifest", kChromiumFlatpakManifest,
     ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json", kChromiumFlatpakManifest},
    {"runtime folder onto the application's own", "run/app/org.chromium.Chromium/velto",
     "run/velto", nullptr},
    {"runtime folder onto documents", "run/app/org.chromium.Chromium/velto", "Documents", nullptr},
    {"runtime socket entry", "run/app/org.chromium.Chromium/velto/browser.sock",
     "Documents/browser.sock", nullptr},
};

TEST_F(SandboxBoundaries, APlantedLinkIsNeverFollowedNorRemoved) {
  // A first, honest install writes every manifest, the native one included.
  for (const auto& row : install()) {
    ASSERT_EQ(row.outcome.kind, Outcome::written) << row.url << ": " << row.outcome.message;
  }
  for (const auto& c : kPlantedLinks) {
    SCOPED_TRACE(c.name);
    const fs::path link = home_ / c.link;
    fs::create_directories(link.parent_path());
    fs::remove_all(link);
    fs::create_symlink(home_ / c.target, link);
    const std::string before = outsideSandboxes(home_.path());

    // Twice: a second run must not be led out either, nor undo the first run's refusal.
    for (int run = 0; run < 2; ++run) {
      for (const auto& row : install()) {
        const bool failing = c.failingManifest != nullptr && row.url == home_ / c.failingManifest;
        if (!failing) {
          EXPECT_NE(row.outcome.kind, Outcome::failed) << row.url << ": " << row.outcome.message;
          continue;
        }
        EXPECT_EQ(row.outcome.kind, Outcome::failed);
        EXPECT_NE(row.outcome.message.find(link.string()), std::string::npos)
            << "the reason does not name the link: " << row.outcome.message;
      }
    }

    // The application's socket survives start() and stop(), and greets a native helper.
    {
      testing::LogCapture log;
      auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
      service->start();
      ASSERT_TRUE(service->isListening()) << ::testing::PrintToString(log.lines());
      const auto greeting = greetingAt(io_, socket());
      ASSERT_TRUE(greeting.has_value()) << "the application's socket is unreachable";
      EXPECT_NE(greeting->find(R"("running":true)"), std::string::npos) << *greeting;
      service->stop();
      io_.restart();
      io_.run_for(50ms);
    }

    EXPECT_EQ(outsideSandboxes(home_.path()), before);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the planted link was removed";
    EXPECT_EQ(fs::read_symlink(link), home_ / c.target);

    // The next row starts from the honest state again.
    fs::remove(link);
    for (const auto& row : install()) {
      EXPECT_NE(row.outcome.kind, Outcome::failed) << row.url << ": " << row.outcome.message;
    }
  }
}

TEST_F(SandboxBoundaries, UninstallNeverFollowsNorRemovesAPlantedLink) {
  // What the links lead to: files of the user's named like ours.
  home_.writeFile("Documents/hosts/ai.omrik.velto.json", "the user's own file\n");
  home_.writeFile("Documents/hosts/VeltoBridge", "the user's own program\n");
  const fs::path nativeManifest =
      home_ / ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json";
  const PlantedLink links[] = {
      {"flatpak hosts folder",
       ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
       "Documents/hosts",
       ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/"
       "ai.omrik.velto.json"},
      {"sandbox manifest", kChromiumFlatpakManifest, "Documents/hosts/ai.omrik.velto.json",
       kChromiumFlatpakManifest},
      {"helper copy folder", ".var/app/org.chromium.Chromium/velto", "Documents/hosts",
       kChromiumFlatpakManifest},
      {"helper copy", ".var/app/org.chromium.Chromium/velto/VeltoBridge",
       "Documents/hosts/VeltoBridge", kChromiumFlatpakManifest},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    for (const auto& row : install()) {
      ASSERT_NE(row.outcome.kind, Outcome::failed) << row.url << ": " << row.outcome.message;
    }
    const fs::path link = home_ / c.link;
    fs::remove_all(link);
    fs::create_symlink(home_ / c.target, link);
    // Outside the sandboxes only the native manifest may go.
    TempDir aside;
    fs::rename(nativeManifest, aside / "manifest");
    const std::string expected = outsideSandboxes(home_.path());
    fs::rename(aside / "manifest", nativeManifest);

    for (const auto& row : NativeHostManifest::uninstall(home_ / ".config", BrowserCatalog::all(),
                                                         FileManager::defaultManager())) {
      if (row.url != home_ / c.failingManifest) {
        EXPECT_EQ(row.outcome.kind, Outcome::removed) << row.url << ": " << row.outcome.message;
        continue;
      }
      EXPECT_EQ(row.outcome.kind, Outcome::failed);
      EXPECT_NE(row.outcome.message.find(link.string()), std::string::npos)
          << "the reason does not name the link: " << row.outcome.message;
    }
    EXPECT_EQ(outsideSandboxes(home_.path()), expected);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the planted link was removed";
    EXPECT_EQ(fs::read_symlink(link), home_ / c.target);
    fs::remove(link);
  }
}

TEST_F(SandboxBoundaries, ANativeManifestNeverNamesAProgramInASandbox) {
  for (const char* inside :
       {".var/app/com.brave.Browser/velto/VeltoBridge", "snap/chromium/common/bin/VeltoBridge",
        "run/app/org.chromium.Chromium/VeltoBridge"}) {
    SCOPED_TRACE(inside);
    const fs::path program = home_.writeFile(inside, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    const auto rows = NativeHostManifest::install(
        program.string(), home_ / ".config", BrowserCatalog::all(), FileManager::defaultManager());
    bool sawNative = false;
    for (const auto& row : rows) {
      if (row.url.string().starts_with((home_ / ".config").string())) {
        sawNative = true;
        EXPECT_EQ(row.outcome.kind, Outcome::failed);
        EXPECT_NE(row.outcome.message.find("sandboxed browser"), std::string::npos)
            << row.outcome.message;
      }
    }
    EXPECT_TRUE(sawNative);
    EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json"));
  }
  // Also when reached through a link of the user's own.
  fs::create_directory_symlink(home_ / ".var/app/com.brave.Browser", home_ / "brave");
  const auto rows =
      NativeHostManifest::install((home_ / "brave/velto/VeltoBridge").string(), home_ / ".config",
                                  BrowserCatalog::all(), FileManager::defaultManager());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().outcome.kind, Outcome::failed) << rows.front().url;
}

TEST_F(SandboxBoundaries, ASecondApplicationLeavesTheFirstOnesSocketAlone) {
  testing::LogCapture log;
  auto first = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
  first->start();
  ASSERT_TRUE(first->isListening());
  {
    auto second = BrowserBridgeService::create(io_.get_executor(), socket().string(), "2.0");
    second->start();
    EXPECT_FALSE(second->isListening());
    const std::string refused = "error: bridge could not listen at " + socket().string() +
                                ": system(\"bind\", " + std::to_string(EADDRINUSE) + ")";
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), refused), lines.end())
        << ::testing::PrintToString(lines);
    second->stop();
  }  // the second one's destructor must not remove the first one's socket either
  const auto greeting = greetingAt(io_, socket());
  ASSERT_TRUE(greeting.has_value()) << "the first application lost its socket";
  EXPECT_NE(greeting->find(R"("version":"1.0")"), std::string::npos) << *greeting;

  // A socket whose application has gone is taken over.
  first->stop();
  const auto stale = UnixSocket::listen(socket().string());
  ASSERT_TRUE(stale.has_value());
  ::close(*stale);
  ASSERT_TRUE(fs::is_socket(socket()));
  auto next = BrowserBridgeService::create(io_.get_executor(), socket().string(), "3.0");
  next->start();
  EXPECT_TRUE(next->isListening());
  EXPECT_NE(greetingAt(io_, socket()).value_or("").find(R"("version":"3.0")"), std::string::npos);

  // Stopping removes the socket only while it is still this application's.
  fs::remove(socket());
  const auto replacement = UnixSocket::listen(socket().string());
  ASSERT_TRUE(replacement.has_value());
  next->stop();
  EXPECT_TRUE(fs::is_socket(socket())) << "stop() removed another application's socket";
  ::close(*replacement);
}

// An application so busy that its backlog is full is still running: a second one leaves its
// socket alone at once instead of waiting for room, and `velto-host serve` says so and ends on
// SIGTERM.
TEST_F(SandboxBoundaries, AnApplicationWithAFullBacklogIsLeftAloneAtOnce) {
  const int busy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  const auto address = UnixSocket::address(socket().string());
  ASSERT_TRUE(address.has_value());
  ASSERT_EQ(::bind(busy, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  ASSERT_EQ(::listen(busy, 0), 0);
  std::vector<int> waiting;
  for (bool full = false; !full && waiting.size() < 1024;) {
    waiting.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(waiting.back(), 0);
    full = ::connect(waiting.back(), reinterpret_cast<const sockaddr*>(&*address),
                     sizeof *address) != 0 &&
           errno == EAGAIN;
  }

  ProcessOptions serve;
  serve.program = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
  serve.arguments = {"serve", "--json", "--socket", socket().string()};
  ChildProcess host(serve);
  const std::string refused =
      "bridge could not listen at " + socket().string() + R"(: system("bind", 98))";
  bool said = false;
  while (!said) {
    const auto line = host.readLine(60s);
    if (!line) break;
    const auto value = json::parse(*line);
    said = value && value->contains("log") && (*value)["log"]["message"] == refused;
  }
  EXPECT_TRUE(said) << host.stderrText();
  host.kill(SIGTERM);
  EXPECT_EQ(host.wait(60s), testing::ExitStatus::exitedWith(0));
  EXPECT_TRUE(fs::is_socket(socket()));

  for (const int fd : waiting) ::close(fd);
  ::close(busy);
}

TEST_F(SandboxBoundaries, AnUnsafeSocketFolderIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool listens;
  };
  const Case cases[] = {
      {"private", 0700, true},
      {"group may write", 0770, false},
      {"others may write", 0707, false},
      {"everybody, sticky", 01777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = home_.makeDirectories(std::string("sockets-") + std::to_string(c.mode));
    ::chmod(folder.c_str(), c.mode);
    const fs::path path = folder / "b.sock";
    testing::LogCapture log;
    auto service = BrowserBridgeService::create(io_.get_executor(), path.string(), "1.0");
    service->start();
    EXPECT_EQ(service->isListening(), c.listens) << ::testing::PrintToString(log.lines());
    if (!c.listens) {
      const auto lines = log.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("error: bridge could not listen at " + path.string() +
                                           ": The folder"))
          << lines.back();
      EXPECT_FALSE(fs::exists(path));
    }
    service->stop();
  }
}

// Whether this test can act as another user (root, with setpriv).
bool haveSetpriv() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST_F(SandboxBoundaries, AFolderOrServerOfAnotherUserIsNotTheApplication) {
  if (!haveSetpriv()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  constexpr uid_t kOther = 65534;  // nobody
  const fs::path shared = home_.makeDirectories("shared");
  ASSERT_EQ(::chown(shared.c_str(), kOther, kOther), 0);
  ::chmod(shared.c_str(), 0755);
  ::chmod(home_.path().c_str(), 0755);
  const fs::path path = shared / "b.sock";

  // Our service refuses a folder that another user owns.
  {
    testing::LogCapture log;
    auto service = BrowserBridgeService::create(io_.get_executor(), path.string(), "1.0");
    service->start();
    EXPECT_FALSE(service->isListening());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("owned by another user"), std::string::npos);
  }

  // Another user's server there gets nothing from our helper, which tells the extension that the
  // application is not running.
  const fs::path received = shared / "received";
  ChildProcess server(
      ProcessOptions{"/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
                      "UNIX-LISTEN:" + path.string() + ",fork", "CREATE:" + received.string()},
                     {},
                     true});
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(path)) << server.stderrText();
  ChildProcess helper(ProcessOptions{kHelper,
                                     {kOrigin},
                                     {{"VELTO_BRIDGE_SOCKET", path.string()},
                                      {"VELTO_BRIDGE_BROWSER", "com.google.Chrome"},
                                      {"VELTO_BRIDGE_RETRY_SECONDS", "0.05"}},
                                     true});
  ASSERT_TRUE(helper.writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"1"})")));
  const auto frame = helper.readSome(4096, 10s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->find(R"("running":false)"), std::string::npos) << *frame;
  std::this_thread::sleep_for(300ms);  // several attempts at 0.05 s
  helper.closeStdin();
  EXPECT_EQ(helper.wait(10s), testing::ExitStatus::exitedWith(0));
  server.kill(SIGTERM);
  server.wait(5s);
  EXPECT_FALSE(fs::exists(received) && fs::file_size(received) > 0)
      << "the other user's server received: " << testing::readFile(received);
}

// The CPU time (user and system) that the process `pid` has used, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(SandboxBoundaries, TheHelperTrustsItsEnvironmentOnlyAsFarAsItIsTrue) {
  // FLATPAK_ID (or SNAP_NAME) outside a sandbox names neither the browser nor the socket: the
  // helper connects to the application's own socket, not into the sandbox's runtime folder.
  auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
  testing::LogCapture log;
  service->start();
  ASSERT_TRUE(service->isListening());
  for (const char* variable : {"FLATPAK_ID", "SNAP_NAME"}) {
    SCOPED_TRACE(variable);
    ChildProcess helper(ProcessOptions{
        kHelper,
        {kOrigin},
        {{variable, std::string(variable) == "FLATPAK_ID" ? "com.google.Chrome" : "chromium"},
         {"VELTO_BRIDGE_SOCKET", std::nullopt},
         {"VELTO_BRIDGE_BROWSER", std::nullopt},
         {"VELTO_BRIDGE_RETRY_SECONDS", "0.05"}},
        true});
    ASSERT_TRUE(helper.writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"1"})")));
    EXPECT_TRUE(testing::runLoopUntil(
        io_,
        [&] {
          for (const auto& line : log.lines()) {
            if (line.starts_with("bridge hello")) return true;
          }
          return false;
        },
        10s))
        << "the helper did not reach the application's own socket";
    for (const auto& line : log.take()) {
      if (line.starts_with("bridge hello")) {
        EXPECT_NE(line.find("browser=unknown"), std::string::npos) << line;
      }
    }
    helper.closeStdin();
    EXPECT_EQ(helper.wait(10s), testing::ExitStatus::exitedWith(0));
  }
  service->stop();
}

TEST_F(SandboxBoundaries, AHelperToldNotToPauseStillRests) {
  // The application is down: the helper retries, at no more than the shortest pause.
  ChildProcess helper(ProcessOptions{kHelper,
                                     {kOrigin},
                                     {{"VELTO_BRIDGE_SOCKET", socket().string()},
                                      {"VELTO_BRIDGE_BROWSER", "com.google.Chrome"},
                                      {"VELTO_BRIDGE_RETRY_SECONDS", "0"}},
                                     true});
  ASSERT_TRUE(helper.readSome(4096, 10s).has_value());  // told that the application is down
  std::this_thread::sleep_for(1s);
  // Spinning would use the whole second; twenty attempts a second use next to nothing.
  EXPECT_LT(cpuSeconds(helper.pid()), 0.5);
  helper.closeStdin();
  EXPECT_EQ(helper.wait(10s), testing::ExitStatus::exitedWith(0));
}

TEST_F(SandboxBoundaries, ASandboxThatAppearsOrGoesIsReachedWithoutARestart) {
  auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
  service->start();
  ASSERT_TRUE(service->isListening());
  const fs::path link = runtime_ / "app" / "com.vivaldi.Vivaldi" / "velto" / "browser.sock";
  EXPECT_FALSE(fs::exists(link));

  // Vivaldi's Flatpak is started for the first time while the application runs.
  fs::create_directories(home_ / ".var/app/com.vivaldi.Vivaldi");
  EXPECT_TRUE(testing::runLoopUntil(
      io_, [&] { return fs::is_socket(link); }, 5s))
      << "the new sandbox was not reached";
  EXPECT_TRUE(greetingAt(io_, link).has_value());

  // And removed again: its link goes.
  fs::remove_all(home_ / ".var/app/com.vivaldi.Vivaldi");
  EXPECT_TRUE(testing::runLoopUntil(io_, [&] { return !fs::exists(link); }, 5s));
  service->stop();
}

bool logged(const testing::LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whatever takes a sandbox's socket away (the sandbox itself, or whoever clears the runtime
// folders), the application binds it again within a second and says so.
TEST_F(SandboxBoundaries, ALostSocketIsBoundAgainAndLogged) {
  testing::LogCapture log;
  auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
  service->start();
  ASSERT_TRUE(service->isListening());
  const fs::path runtimeFolder = runtime_ / "app" / "org.chromium.Chromium";
  const fs::path link = runtimeFolder / "velto" / "browser.sock";
  ASSERT_TRUE(fs::is_socket(link));
  ASSERT_TRUE(logged(
      log, "bridge listener added at " + link.string() + " for flatpak org.chromium.Chromium"));

  struct Case {
    const char* name;
    void (*takeAway)(const fs::path& runtimeFolder);
  };
  const Case cases[] = {
      {"the socket removed",
       [](const fs::path& folder) { fs::remove(folder / "velto" / "browser.sock"); }},
      {"the velto folder removed",
       [](const fs::path& folder) { fs::remove_all(folder / "velto"); }},
      {"the velto folder replaced",
       [](const fs::path& folder) {
         fs::rename(folder / "velto", folder / "old-velto");
         fs::create_directory(folder / "velto");
       }},
      {"the sandbox's runtime folder removed",
       [](const fs::path& folder) { fs::remove_all(folder); }},
      {"the sandbox's runtime folder removed and made again",
       [](const fs::path& folder) {
         fs::remove_all(folder);
         fs::create_directory(folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    c.takeAway(runtimeFolder);
    // A socket in place again, bound anew (file systems may hand the old inode number on).
    EXPECT_TRUE(testing::runLoopUntil(
        io_,
        [&] {
          return fs::is_socket(fs::symlink_status(link)) &&
                 logged(log, "bridge listener re-bound at " + link.string() +
                                 " for flatpak org.chromium.Chromium");
        },
        20s));
    EXPECT_TRUE(logged(log, "error: bridge listener lost at " + link.string() +
                                ": its socket was removed or replaced"));
    const auto greeting = greetingAt(io_, link);
    ASSERT_TRUE(greeting.has_value()) << "nobody answers at the bound-again socket";
    EXPECT_NE(greeting->find("\"t\":\"app\""), std::string::npos) << *greeting;
    std::error_code ignored;
    fs::remove_all(runtimeFolder / "old-velto", ignored);
  }
  service->stop();
  EXPECT_TRUE(logged(log, "bridge listener removed at " + link.string()));
}

// A sandbox that opens and closes connections over and over gets a share of the log, not all of
// it: every line about its connections is either told or counted in a summary, and the user's own
// processes are still told in full.
TEST_F(SandboxBoundaries, ASandboxThatChurnsConnectionsHasItsShareOfTheLog) {
  testing::LogCapture log;
  const auto service = startService();
  const fs::path link = chromiumSocket();
  log.take();

  // Each connection is greeted before it closes, so that every one is opened (none is refused
  // over the sandbox's cap of connections at once, however slowly the server runs).
  constexpr int churned = 400;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < churned; ++i) {
    ASSERT_TRUE(greetingAt(io_, link).has_value()) << "connection " << i;
  }
  expectChromiumsShareOfTheLog(
      log, {"bridge connection opened id=", "bridge connection closed id="}, 2 * churned, started);

  // A native helper is told as ever.
  ASSERT_TRUE(greetingAt(io_, socket()).has_value());
  EXPECT_TRUE(testing::runLoopUntil(
      io_,
      [&] { return logged(log, "bridge connection opened id=" + std::to_string(churned + 1)); },
      10s));
  service->stop();
}

// A sandbox that removes its socket whenever it appears gets the same share of the log: every
// line about its listener is either told or counted in its summary.
TEST_F(SandboxBoundaries, ASandboxThatRemovesItsSocketOverAndOverHasItsShareOfTheLog) {
  testing::LogCapture log;
  const auto service = startService();
  const fs::path link = chromiumSocket();
  log.take();

  constexpr int removals = 200;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < removals; ++i) {
    fs::remove(link);
    ASSERT_TRUE(testing::runLoopUntil(
        io_, [&] { return fs::is_socket(fs::symlink_status(link)); }, 20s))
        << "removal " << i;
  }
  expectChromiumsShareOfTheLog(log,
                               {"error: bridge listener lost at " + link.string(),
                                "bridge listener re-bound at " + link.string()},
                               2 * removals, started);
  // The socket still answers.
  const auto greeting = greetingAt(io_, link);
  ASSERT_TRUE(greeting.has_value());
  service->stop();
}

// Out of descriptors, the application cannot check a socket's place, nor bind a new one: that
// says nothing about the sockets it has, which all stay and answer afterwards, and the new
// install's bind is tried again until it holds.
TEST_F(SandboxBoundaries, AnInstallChangeOutOfDescriptorsLosesNoListener) {
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  // clang's sanitizer runtime needs a spare descriptor (a pipe) to check memory before its
  // dynamic-type checks, and reports false errors when none is left.
  GTEST_SKIP() << "needs a process whose sanitizer runtime can do without descriptors";
#endif
#endif
  testing::LogCapture log;
  auto service = BrowserBridgeService::create(io_.get_executor(), socket().string(), "1.0");
  service->start();
  ASSERT_TRUE(service->isListening());
  const std::vector<fs::path> links = {
      runtime_ / "app" / "org.chromium.Chromium" / "velto" / "browser.sock",
      runtime_ / "app" / "com.brave.Browser" / "velto" / "browser.sock",
      runtime_ / "snap.chromium" / "velto" / "browser.sock"};
  for (const auto& link : links) ASSERT_TRUE(fs::is_socket(link)) << link;
  const fs::path vivaldi = runtime_ / "app" / "com.vivaldi.Vivaldi" / "velto" / "browser.sock";

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  {
    // Every descriptor taken, below a soft limit lowered to keep the count small.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // Vivaldi's Flatpak is installed meanwhile.
    fs::create_directories(home_ / ".var/app/com.vivaldi.Vivaldi");
    const bool seen = testing::runLoopUntil(
        io_,
        [&] {
          return logged(log, "error: bridge listener at " + links[0].string() +
                                 " could not be checked (out of descriptors or memory); kept") &&
                 logged(log, "error: bridge listener could not bind at " + vivaldi.string() +
                                 "; trying again");
        },
        20s);
    for (const int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(seen) << "the change was not handled while out of descriptors";
  }
  EXPECT_TRUE(testing::runLoopUntil(
      io_, [&] { return fs::is_socket(vivaldi); }, 20s))
      << "the failed bind was not tried again";
  for (const auto& link : links) {
    SCOPED_TRACE(link.string());
    EXPECT_TRUE(fs::is_socket(link));
    EXPECT_TRUE(greetingAt(io_, link).has_value()) << "a listener was lost";
    EXPECT_FALSE(logged(log, "bridge listener removed at " + link.string()));
    EXPECT_FALSE(logged(log, "error: bridge listener lost at " + link.string() +
                                 ": its socket was removed or replaced"));
  }
  EXPECT_TRUE(greetingAt(io_, vivaldi).has_value());
  service->stop();
}

}  // namespace
}  // namespace browser_bridge
