// A sandboxed browser simulated with bubblewrap: the helper's copy, placed by install-manifests,
// runs inside a sandbox that sees only the host's /usr, the browser's own folder and its runtime
// folder, with FLATPAK_ID set, as a Flatpak browser would start it. It must reach the running
// application through the socket's link in the runtime folder and be greeted as that browser.
// Flatpak_test.cpp runs the copy under the real flatpak; this case keeps what that does not show:
// the host's own /usr as the sandbox's, and the runtime folder at the host's path.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser_bridge/Instant.hpp"
#include "support/Process.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

// The test program doubles as a browser that lies about itself: started with BB_PEER set, it
// connects at BB_PEER_SOCKET, greets with BB_PEER_HELLO, says "greeted" on standard output and
// holds the connection until its standard input ends. How it connects is the lie:
//   zombie  a child makes the connection and ends; this process never reaps it and greets on the
//           descriptor it shares with the child;
//   thread  the main thread ends (its own exit, not the process's) and a second thread connects
//           and greets;
//   root    it makes a user namespace, enters a root of its own (BB_PEER_ROOT, made here) that
//           holds a .flatpak-info naming BB_PEER_APP and a hard link of the socket, and connects;
//   plain   it connects as it is (the lie is in how it was started: see the test).
// Something it cannot do it reports as "skip: <why>" and ends.
namespace peer {

void holdUntilStdinEnds() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

bool greet(int fd) {
  const std::string line = std::string(std::getenv("BB_PEER_HELLO")) + "\n";
  if (!UnixSocket::writeAll(fd, line)) return false;
  std::puts("greeted");
  std::fflush(stdout);
  return true;
}

[[noreturn]] void skip(const std::string& why) {
  std::printf("skip: %s\n", why.c_str());
  std::fflush(stdout);
  ::_exit(3);
}

// The state letter of the thread-group leader, from /proc/self/task/<pid>/stat.
char leaderState() {
  std::FILE* stat =
      std::fopen(("/proc/self/task/" + std::to_string(::getpid()) + "/stat").c_str(), "r");
  if (stat == nullptr) return '?';
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const std::string line(text, n);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

void* lateThread(void*) {
  // Connects only once the main thread is gone.
  while (leaderState() != 'Z') ::usleep(1000);
  const auto fd = UnixSocket::connect(std::getenv("BB_PEER_SOCKET"));
  if (!fd || !greet(*fd)) ::_exit(1);
  holdUntilStdinEnds();
  ::_exit(0);
}

[[noreturn]] void run(const std::string& mode) {
  const std::string socket = std::getenv("BB_PEER_SOCKET");
  if (mode == "zombie") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = UnixSocket::address(socket);
    if (fd < 0 || !address) ::_exit(1);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(1);
    if (child == 0) {
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
      ::_exit(rc == 0 ? 0 : 1);
    }
    // Ended, and left a zombie: WNOWAIT does not reap it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 ||
        info.si_status != 0 || !greet(fd)) {
      ::_exit(1);
    }
    holdUntilStdinEnds();
    ::_exit(0);
  }
  if (mode == "thread") {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, lateThread, nullptr) != 0) ::_exit(1);
    // Only this thread ends, without unwinding the start-up that called it.
    ::syscall(SYS_exit, 0);
    ::_exit(1);
  }
  if (mode == "plain") {
    const auto fd = UnixSocket::connect(socket);
    if (!fd || !greet(*fd)) ::_exit(1);
    holdUntilStdinEnds();
    ::_exit(0);
  }
  if (mode == "root") {
    const std::filesystem::path root = std::getenv("BB_PEER_ROOT");
    std::error_code error;
    std::filesystem::create_directories(root, error);
    {
      std::FILE* info = std::fopen((root / ".flatpak-info").c_str(), "w");
      if (info == nullptr) ::_exit(1);
      std::fprintf(info, "[Application]\nname=%s\n\n[Instance]\ninstance-id=%d\n",
                   std::getenv("BB_PEER_APP"), static_cast<int>(::getpid()));
      std::fclose(info);
    }
    if (::link(socket.c_str(), (root / "browser.sock").c_str()) != 0) ::_exit(1);
    if (::unshare(CLONE_NEWUSER) != 0) skip("no user namespace can be made here");
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) skip("no root can be entered here");
    const auto fd = UnixSocket::connect("/browser.sock");
    if (!fd || !greet(*fd)) ::_exit(1);
    holdUntilStdinEnds();
    ::_exit(0);
  }
  ::_exit(2);
}

// Runs before the tests are even registered, and never returns in a peer.
const bool isPeer = [] {
  if (const char* mode = std::getenv("BB_PEER")) run(mode);
  return false;
}();

}  // namespace peer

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

// The sandbox removes the socket the application gave it, from inside: the application binds
// it again, says so, and the sandbox's helper started afterwards is greeted as its browser.
TEST_F(FlatpakSandbox, ASocketRemovedFromInsideIsBoundAgain) {
  const auto installed = testing::runProcess(
      options(hostPath, {"install-manifests", "--helper", helperPath.string()}));
  ASSERT_EQ(installed.status, testing::ExitStatus::exitedWith(0)) << installed.out << installed.err;
  ChildProcess host(options(hostPath, {"serve", "--json"}));
  const fs::path link = runtime_ / "app" / appID / "velto" / "browser.sock";
  ASSERT_TRUE(
      waitForLog(host, "bridge listener added at " + link.string() + " for flatpak " + appID));
  ASSERT_TRUE(
      waitForLog(host, "bridge listening at " + (runtime_ / "velto" / "browser.sock").string()));

  // `rm` in the sandbox, in place of the browser's helper.
  ProcessOptions remove = sandboxed(appFolder_ / "velto" / "VeltoBridge");
  remove.arguments.resize(remove.arguments.size() - 2);
  remove.arguments.push_back("/usr/bin/rm");
  remove.arguments.push_back(link.string());
  ChildProcess removing(remove);
  ASSERT_EQ(removing.wait(20s), testing::ExitStatus::exitedWith(0)) << removing.stderrText();
  EXPECT_TRUE(waitForLog(
      host, "bridge listener lost at " + link.string() + ": its socket was removed or replaced"));
  EXPECT_TRUE(
      waitForLog(host, "bridge listener re-bound at " + link.string() + " for flatpak " + appID));

  ChildProcess browser(sandboxed(appFolder_ / "velto" / "VeltoBridge"));
  ASSERT_TRUE(browser.writeStdin(ChromeFraming::frame(R"({"t":"hello","ext":"3.2","key":"Alt"})")));
  EXPECT_TRUE(waitForLog(host, "bridge hello id=1 browser=org.chromium.Chromium ext=3.2 key=Alt"))
      << browser.stderrText();
  browser.closeStdin();
  EXPECT_EQ(browser.wait(10s), testing::ExitStatus::exitedWith(0));
  host.closeStdin();
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
}

// Stops a process and all its threads until resume() or the end of the scope.
class HostStopped {
 public:
  explicit HostStopped(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // Every thread has stopped once each task's state reads "T".
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (bool all = false; !all;) {
      all = true;
      std::error_code error;
      for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "stat");
        const std::string line((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' &&
            line[close + 2] != 't') {
          all = false;
        }
      }
      if (!all) ::usleep(1000);
    }
  }
  ~HostStopped() { resume(); }
  void resume() const { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// A connection's browser comes from the socket it reached and, on the main socket, from a process
// seen running in full; a peer cannot lend itself another identity by how it connects. Each row
// claims Chrome, with Chrome's Flatpak where it can choose a root.
TEST_F(FlatpakSandbox, APeerCannotBorrowAnIdentityByHowItConnects) {
  ChildProcess host(options(hostPath, {"serve", "--json"}));
  const fs::path socket = runtime_ / "velto" / "browser.sock";
  ASSERT_TRUE(waitForLog(host, "bridge listening at " + socket.string()));
  const fs::path sandboxSocket = runtime_ / "app" / appID / "velto" / "browser.sock";
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(sandboxSocket)));
  EXPECT_EQ(fs::symlink_status(sandboxSocket).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  const fs::path self = fs::read_symlink("/proc/self/exe");

  enum class Where {
    chromiumSandbox,
    mainSocket,
    // A bubblewrap sandbox given the main socket's folder, with a user namespace and a root of
    // its own that holds no .flatpak-info: it looks unsandboxed but for its namespaces.
    mainSocketOwnNamespaces,
  };
  struct Case {
    const char* name;
    const char* mode;
    Where where;
    const char* registeredAs;  // in the `bridge hello` line
    bool chromiumConnected;
  };
  const Case cases[] = {
      {"in Chromium's sandbox, a child connects and is never reaped", "zombie",
       Where::chromiumSandbox, "org.chromium.Chromium", true},
      {"in Chromium's sandbox, the main thread exits and another greets", "thread",
       Where::chromiumSandbox, "org.chromium.Chromium", true},
      {"in Chromium's sandbox, a root of its own names Chrome's Flatpak", "root",
       Where::chromiumSandbox, "org.chromium.Chromium", true},
      {"on the main socket, a child connects and is never reaped", "zombie", Where::mainSocket,
       "unknown", false},
      {"on the main socket, the main thread exits and another greets", "thread", Where::mainSocket,
       "unknown", false},
      {"on the main socket, from a user namespace and a root of its own", "plain",
       Where::mainSocketOwnNamespaces, "unknown", false},
      // No Flatpak made that root: the host's runtime folder has no record of its instance.
      {"on the main socket, a root of its own names Chrome's Flatpak", "root", Where::mainSocket,
       "unknown", false},
  };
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
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = "9." + std::to_string(++number);
    const std::string hello =
        R"({"t":"hello","browser":"com.google.Chrome","ext":")" + ext + R"(","key":"Alt"})";
    ProcessOptions run;
    if (c.where == Where::mainSocketOwnNamespaces) {
      run.program = bwrap_;
      run.inheritEnvironment = false;
      run.arguments = {"--unshare-user",
                       "--ro-bind",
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
                       socket.parent_path().string(),
                       socket.parent_path().string(),
                       "--ro-bind",
                       self.string(),
                       self.string(),
                       "--die-with-parent",
                       "--setenv",
                       "BB_PEER",
                       c.mode,
                       "--setenv",
                       "BB_PEER_SOCKET",
                       socket.string(),
                       "--setenv",
                       "BB_PEER_HELLO",
                       hello,
                       self.string()};
    } else if (c.where == Where::chromiumSandbox) {
      const fs::path root = runtime_ / "app" / appID / ("root" + std::to_string(number));
      run = sandboxed(self, {"--ro-bind", self.string(), self.string(), "--setenv", "BB_PEER",
                             c.mode, "--setenv", "BB_PEER_SOCKET", sandboxSocket.string(),
                             "--setenv", "BB_PEER_HELLO", hello, "--setenv", "BB_PEER_ROOT",
                             root.string(), "--setenv", "BB_PEER_APP", "com.google.Chrome"});
    } else {
      run = options(self, {});
      run.environment["BB_PEER"] = c.mode;
      run.environment["BB_PEER_SOCKET"] = socket.string();
      run.environment["BB_PEER_HELLO"] = hello;
      run.environment["BB_PEER_ROOT"] = (runtime_ / ("root" + std::to_string(number))).string();
      run.environment["BB_PEER_APP"] = "com.google.Chrome";
    }
    // The application looks at the peer only once the lie is in place: it is stopped until the
    // peer has greeted, and accepts afterwards.
    const HostStopped stopped(host.pid());
    ChildProcess peer(run);
    auto said = peer.readLine(60s);
    stopped.resume();
    ASSERT_TRUE(said.has_value()) << peer.stderrText();
    if (said->starts_with("skip: ")) {
      peer.closeStdin();
      peer.wait(10s);
      std::cout << "[ SKIPPED  ] " << c.name << ": " << said->substr(6) << "\n";
      continue;
    }
    ASSERT_EQ(*said, "greeted") << peer.stderrText();
    const std::string suffix =
        std::string(" browser=") + c.registeredAs + " ext=" + ext + " key=Alt";
    bool registered = false;
    while (auto line = host.readLine(20s)) {
      const auto value = json::parse(*line);
      if (!value || !value->contains("log")) continue;
      const std::string message = (*value)["log"]["message"].get<std::string>();
      if (message.starts_with("bridge hello id=") &&
          message.find(" ext=" + ext + " ") != std::string::npos) {
        EXPECT_TRUE(message.ends_with(suffix)) << message;
        registered = true;
        break;
      }
    }
    EXPECT_TRUE(registered);
    EXPECT_EQ(ask("connected com.google.Chrome"), false);
    EXPECT_EQ(ask("connected org.chromium.Chromium"), c.chromiumConnected);
    peer.closeStdin();
    EXPECT_EQ(peer.wait(20s), testing::ExitStatus::exitedWith(0)) << peer.stderrText();
    // Its close is handled before the next row asks anything.
    bool closed = false;
    while (auto line = host.readLine(20s)) {
      const auto value = json::parse(*line);
      if (value && value->contains("log") &&
          (*value)["log"]["message"].get<std::string>().starts_with(
              "bridge connection closed id=")) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed);
  }

  host.closeStdin();
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
}

// A tap report speaks only for the browser whose channel it came by: a sandboxed Chromium that
// answers the opposite of Chrome's extension, or floods reports stamped a day ahead, changes
// nothing in the verdicts that name Chrome as the frontmost application. The form without it
// still weighs every report.
TEST_F(FlatpakSandbox, ASandboxedBrowserCannotDecideAnotherBrowsersTaps) {
  const auto installed = testing::runProcess(
      options(hostPath, {"install-manifests", "--helper", helperPath.string()}));
  ASSERT_EQ(installed.status, testing::ExitStatus::exitedWith(0)) << installed.out << installed.err;
  ChildProcess host(options(hostPath, {"serve", "--json"}));
  ASSERT_TRUE(
      waitForLog(host, "bridge listening at " + (runtime_ / "velto" / "browser.sock").string()));

  // Each greeting also marks that every line its helper relayed before it has been handled: one
  // connection's lines are handled in order.
  const auto greet = [](ChildProcess& helper, const std::string& ext) {
    return helper.writeStdin(
        ChromeFraming::frame(R"({"t":"hello","ext":")" + ext + R"(","key":"Alt"})"));
  };
  const auto report = [](ChildProcess& helper, long long atMs, const char* result) {
    return helper.writeStdin(ChromeFraming::frame(R"({"t":"tap","at":)" + std::to_string(atMs) +
                                                  R"(,"r":")" + result + R"("})"));
  };
  const auto greeted = [&](const std::string& browser, const std::string& ext) {
    while (auto line = host.readLine(30s)) {
      const auto value = json::parse(*line);
      if (!value || !value->contains("log")) continue;
      const std::string message = (*value)["log"]["message"].get<std::string>();
      if (message.starts_with("bridge hello id=") &&
          message.ends_with(" browser=" + browser + " ext=" + ext + " key=Alt")) {
        return true;
      }
    }
    return false;
  };
  long command = 0;
  const auto verdict = [&](const std::string& arguments) -> std::optional<std::string> {
    if (!host.writeStdin("verdict " + arguments + "\n")) return std::nullopt;
    ++command;
    while (auto line = host.readLine(30s)) {
      const auto value = json::parse(*line);
      if (value && value->contains("reply") && (*value)["reply"] == command) {
        return (*value)["result"].get<std::string>();
      }
    }
    return std::nullopt;
  };

  ChildProcess sandbox(sandboxed(appFolder_ / "velto" / "VeltoBridge"));
  ASSERT_TRUE(greet(sandbox, "S1"));
  ASSERT_TRUE(greeted("org.chromium.Chromium", "S1")) << sandbox.stderrText();
  ProcessOptions chromeOptions = options(helperPath, {origin});
  chromeOptions.environment["VELTO_BRIDGE_BROWSER"] = "com.google.Chrome";
  ChildProcess chrome(chromeOptions);
  ASSERT_TRUE(greet(chrome, "C1"));
  ASSERT_TRUE(greeted("com.google.Chrome", "C1")) << chrome.stderrText();

  // Taps well ahead: their reports never age out, and each verdict below is answered by a report
  // that is already there, without waiting for the deadline.
  const long long tap1 =
      std::llround(secondsSinceEpoch(currentInstant()) * 1000) + 60'000;  // milliseconds
  ASSERT_TRUE(report(chrome, tap1 + 10, "none"));
  ASSERT_TRUE(greet(chrome, "C2"));
  ASSERT_TRUE(greeted("com.google.Chrome", "C2"));
  ASSERT_TRUE(report(sandbox, tap1 + 2, "mine"));  // closer to the tap
  ASSERT_TRUE(greet(sandbox, "S2"));
  ASSERT_TRUE(greeted("org.chromium.Chromium", "S2"));
  EXPECT_EQ(verdict(std::to_string(tap1) + " com.google.Chrome"), "none");
  EXPECT_EQ(verdict(std::to_string(tap1)), "mine") << "the old form weighs every report";

  const long long tap2 = tap1 + 10'000;
  ASSERT_TRUE(report(chrome, tap2, "none"));
  ASSERT_TRUE(greet(chrome, "C3"));
  ASSERT_TRUE(greeted("com.google.Chrome", "C3"));
  for (int i = 0; i < 1'100; ++i) {
    ASSERT_TRUE(report(sandbox, tap2 + 86'400'000 + i, "mine"));
  }
  ASSERT_TRUE(greet(sandbox, "S3"));
  ASSERT_TRUE(greeted("org.chromium.Chromium", "S3"));
  EXPECT_EQ(verdict(std::to_string(tap2) + " com.google.Chrome"), "none")
      << "the flood pushed out Chrome's report";

  sandbox.closeStdin();
  chrome.closeStdin();
  EXPECT_EQ(sandbox.wait(10s), testing::ExitStatus::exitedWith(0));
  EXPECT_EQ(chrome.wait(10s), testing::ExitStatus::exitedWith(0));
  host.closeStdin();
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
}

}  // namespace
}  // namespace browser_bridge
