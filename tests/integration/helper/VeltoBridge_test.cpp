// The real VeltoBridge program between a browser played on its standard streams and an
// application played on a real Unix socket.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Process.hpp"
#include "wire/Framing.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::ProcessOptions;
using Clock = std::chrono::steady_clock;

const std::string kHelper = BB_BINARY_DIR "/bin/VeltoBridge";
const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::string kNotice = R"({"running":false,"t":"app","v":1})";
const std::string kHello = R"({"t":"hello","v":1,"browser":"ext.guess","ext":"1.4.2"})";
const std::string kTap = R"({"t":"tap", "at":1700000000123, "r":"mine"})";

std::string rewrittenHello(const std::string& browser) {
  return R"({"browser":")" + browser + R"(","ext":"1.4.2","origin":")" + kOrigin +
         R"(","t":"hello","v":1})";
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// A folder with a short path, as socket paths hold at most 103 bytes.
class ShortDir {
 public:
  ShortDir() {
    char pattern[] = "/tmp/vb-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ShortDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One connection accepted by the application.
class AppPeer {
 public:
  explicit AppPeer(int fd) : fd_(fd) {}
  ~AppPeer() { close(); }
  AppPeer(const AppPeer&) = delete;
  AppPeer& operator=(const AppPeer&) = delete;

  // The next line from the helper; nothing at end of stream or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (lines_.empty()) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // True when the helper closed the connection before `timeout` (lines in between are dropped).
  bool waitForEnd(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return ended_;
  }

  bool send(std::string_view bytes) { return UnixSocket::writeAll(fd_, bytes); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(Clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) return false;
    const auto chunk = UnixSocket::readChunk(fd_, 65536);
    if (!chunk) {
      ended_ = true;
      return false;
    }
    auto lines = decoder_.push(*chunk);
    if (!lines) return false;
    for (auto& line : *lines) lines_.push_back(std::move(line));
    return true;
  }

  int fd_;
  bool ended_ = false;
  LineDecoder decoder_{8 << 20};
  std::deque<std::string> lines_;
};

// The application's listening socket.
class App {
 public:
  explicit App(fs::path path) : path_(std::move(path)) {}
  ~App() { stop(); }

  void listen() {
    auto fd = UnixSocket::listen(path_.string());
    ASSERT_TRUE(fd.has_value()) << fd.error().description();
    fd_ = *fd;
  }
  // Stops listening and removes the socket file, as a quitting application does.
  void stop() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    fd_ = -1;
  }
  std::unique_ptr<AppPeer> accept(std::chrono::milliseconds timeout = 10s) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<AppPeer>(fd);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The browser's side: frames on the helper's standard streams.
void sendFrame(ChildProcess& helper, std::string_view payload) {
  ASSERT_TRUE(helper.writeStdin(ChromeFraming::frame(payload)));
}

std::optional<std::string> readExactly(ChildProcess& helper, std::size_t count,
                                       std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  std::string bytes;
  while (bytes.size() < count) {
    auto part =
        helper.readSome(count - bytes.size(), std::chrono::milliseconds(remainingMs(deadline)));
    if (!part) return std::nullopt;
    bytes += *part;
  }
  return bytes;
}

std::optional<std::string> readFrame(ChildProcess& helper,
                                     std::chrono::milliseconds timeout = 10s) {
  const auto header = readExactly(helper, 4, timeout);
  if (!header) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(header->data());
  const std::size_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t{b[3]} << 24);
  return readExactly(helper, length, timeout);
}

using Environment = std::map<std::string, std::optional<std::string>>;

// The helper with the three variables set as given (unset otherwise).
std::unique_ptr<ChildProcess> startHelper(Environment environment,
                                          std::vector<std::string> arguments = {kOrigin}) {
  for (const char* name :
       {"VELTO_BRIDGE_SOCKET", "VELTO_BRIDGE_BROWSER", "VELTO_BRIDGE_RETRY_SECONDS"}) {
    environment.try_emplace(name, std::nullopt);
  }
  ProcessOptions options{kHelper, std::move(arguments), std::move(environment), true};
  return std::make_unique<ChildProcess>(options);
}

class VeltoBridgeTest : public ::testing::Test {
 protected:
  // A helper for the test's application, browser "com.example.B" and the given pause.
  std::unique_ptr<ChildProcess> start(const std::string& retry = "0.05") {
    return startHelper({{"VELTO_BRIDGE_SOCKET", app_.path().string()},
                        {"VELTO_BRIDGE_BROWSER", "com.example.B"},
                        {"VELTO_BRIDGE_RETRY_SECONDS", retry}});
  }

  // Closes the helper's standard input and expects a quiet exit with status 0.
  static void expectCleanExit(ChildProcess& helper) {
    helper.closeStdin();
    EXPECT_EQ(helper.wait(10s), ExitStatus::exitedWith(0));
    EXPECT_EQ(helper.stderrText(), "");
  }

  ShortDir dir_;
  App app_{dir_ / "app.sock"};
};

TEST_F(VeltoBridgeTest, RelaysBothWaysAndRewritesTheGreeting) {
  app_.listen();
  auto helper = start();
  auto peer = app_.accept();
  ASSERT_TRUE(peer);

  // Until the helper has taken the accepted connection into use, messages are dropped; only the
  // greeting is kept, so it goes first.
  sendFrame(*helper, kHello);
  EXPECT_EQ(peer->readLine(), rewrittenHello("com.example.B"));
  sendFrame(*helper, kTap);
  EXPECT_EQ(peer->readLine(), kTap);

  // Malformed messages are dropped: the next line the application sees is the one after them.
  // So are a greeting that cannot be rewritten (never forwarded with the page's own "browser")
  // and a message with a raw NUL byte (never forwarded with what follows the NUL).
  const std::string deep =
      R"({"t":"tap","d":)" + std::string(600, '[') + std::string(600, ']') + "}";
  for (const std::string& malformed :
       {std::string(R"([{"t":"tap"}])"), std::string(R"({"type":"tap"})"),
        std::string(R"({"t":7})"), std::string("not json"), std::string(),
        std::string(R"({"t":"tap"} trailing)"), std::string("{\"t\":\"tap\"}\0junk", 16), deep,
        std::string(R"({"t":"hello","browser":"spoof","n":1e400})")}) {
    sendFrame(*helper, malformed);
  }
  sendFrame(*helper, R"({"t":"after"})");
  EXPECT_EQ(peer->readLine(), R"({"t":"after"})");

  // The largest frame the browser may send goes through whole.
  std::string big = R"({"t":"tap","pad":")";
  big += std::string(ChromeFraming::maxMessageBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 1'048'576u);
  sendFrame(*helper, big);
  EXPECT_EQ(peer->readLine(), big);

  // Lines from the application are framed unchanged; a CR before the LF and empty lines go.
  ASSERT_TRUE(peer->send("{\"t\":\"app\",\"running\":true}\r\n\n\nnot json at all\n{\"a\":"));
  ASSERT_TRUE(peer->send("1}\n" + big + "\n"));
  EXPECT_EQ(readFrame(*helper), R"({"t":"app","running":true})");
  EXPECT_EQ(readFrame(*helper), "not json at all");
  EXPECT_EQ(readFrame(*helper), R"({"a":1})");
  EXPECT_EQ(readFrame(*helper), big);

  expectCleanExit(*helper);
  EXPECT_TRUE(peer->waitForEnd());
}

TEST_F(VeltoBridgeTest, EveryMessageOfOneReadIsOneLineInOrder) {
  // Many messages reach the helper in one read and leave in one write: each must still become
  // exactly one line, in order, a raw line feed (white space in JSON) turned into a space, and
  // what is dropped dropped alone. A 10-byte message has the byte 0x0A in its header.
  app_.listen();
  auto helper = start();
  auto peer = app_.accept();
  ASSERT_TRUE(peer);
  sendFrame(*helper, kHello);
  ASSERT_EQ(peer->readLine(), rewrittenHello("com.example.B"));

  const std::string padded = R"({"t":"tap","pad":")" + std::string(5000, 'p') + "\"}";
  struct Message {
    std::string sent;
    std::optional<std::string> line;  // what the application gets; nothing: dropped
  };
  const std::vector<Message> messages = {
      {kTap, kTap},
      {R"({"t":"ab"})", R"({"t":"ab"})"},
      {"{\n  \"t\": \"tap\",\r\n  \"r\": \"none\"\n}", "{   \"t\": \"tap\",\r   \"r\": \"none\" }"},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {kHello, rewrittenHello("com.example.B")},
      {padded, padded},
      {"{\"t\":\"tap\",\n\"pad\":\"" + std::string(5000, 'q') + "\"}",
       "{\"t\":\"tap\", \"pad\":\"" + std::string(5000, 'q') + "\"}"},
      {R"({"t":"x"})", R"({"t":"x"})"},
  };
  std::string stream;
  std::vector<std::string> expected;
  for (int round = 0; round < 50; ++round) {
    for (const auto& message : messages) {
      stream += ChromeFraming::frame(message.sent);
      if (message.line) expected.push_back(*message.line);
    }
  }
  // Once in one write, once cut into small pieces that reads may take apart or together.
  for (const std::size_t piece : {stream.size(), std::size_t{7}}) {
    SCOPED_TRACE(piece);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(helper->writeStdin(stream.substr(at, piece)));
    }
    for (const auto& line : expected) ASSERT_EQ(peer->readLine(), line);
  }
  expectCleanExit(*helper);
  EXPECT_TRUE(peer->waitForEnd());
}

TEST_F(VeltoBridgeTest, OneNoticePerOutageAndTheGreetingReplayedOnEveryConnection) {
  auto helper = start();
  // The application is not running: one notice, however many attempts follow.
  EXPECT_EQ(readFrame(*helper), kNotice);
  sendFrame(*helper, kHello);  // kept for the first connection
  sendFrame(*helper, kTap);    // dropped: nowhere to go
  std::this_thread::sleep_for(300ms);

  app_.listen();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    auto peer = app_.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->readLine(), rewrittenHello("com.example.B"));
    const std::string marker = R"({"t":"marker","n":)" + std::to_string(round) + "}";
    ASSERT_TRUE(peer->send(marker + "\n"));
    EXPECT_EQ(readFrame(*helper), marker);  // no second notice came before it

    if (round == 1) app_.stop();  // an outage: the next connection waits for a new listener
    peer->close();
    EXPECT_EQ(readFrame(*helper), kNotice);
    if (round == 1) {
      std::this_thread::sleep_for(300ms);  // several attempts fail meanwhile
      app_.listen();
    }
  }
  expectCleanExit(*helper);
}

TEST_F(VeltoBridgeTest, OversizedFrameFromTheBrowserEndsTheProgram) {
  app_.listen();
  auto helper = start();
  auto peer = app_.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(helper->writeStdin(std::string("\x01\x00\x10\x00", 4)));  // 1,048,577 bytes
  EXPECT_EQ(helper->wait(10s), ExitStatus::exitedWith(0));
  EXPECT_TRUE(peer->waitForEnd());
  EXPECT_EQ(helper->stderrText(), "");
}

TEST_F(VeltoBridgeTest, OversizedRunFromTheApplicationEndsThatConnection) {
  app_.listen();
  auto helper = start();
  sendFrame(*helper, kHello);
  auto peer = app_.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->readLine(), rewrittenHello("com.example.B"));

  ASSERT_TRUE(peer->send(std::string(ChromeFraming::maxMessageBytes + 1, 'x')));
  EXPECT_EQ(readFrame(*helper), kNotice);
  EXPECT_TRUE(peer->waitForEnd());

  auto next = app_.accept();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->readLine(), rewrittenHello("com.example.B"));
  expectCleanExit(*helper);
}

// The pause is long, so an exit that waited for it would miss the deadline.
TEST_F(VeltoBridgeTest, ExitsAtOnceWhenTheBrowserClosesStandardInput) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "reading the socket" : "pausing between attempts");
    if (connected) app_.listen();
    auto helper = start("30");
    std::unique_ptr<AppPeer> peer;
    if (connected) {
      peer = app_.accept();
      ASSERT_TRUE(peer);
      sendFrame(*helper, kHello);  // the greeting's arrival shows the connection is in use
      EXPECT_EQ(peer->readLine(), rewrittenHello("com.example.B"));
    } else {
      EXPECT_EQ(readFrame(*helper), kNotice);
    }
    expectCleanExit(*helper);  // within its 10-second deadline, well before the pause ends
    app_.stop();
  }
}

TEST_F(VeltoBridgeTest, FailedWriteToStandardOutputEndsTheProgram) {
  // The helper's standard output is a pipe to `true`, which is gone at once. The status of the
  // helper lands in a file; its standard input stays open throughout.
  app_.listen();
  const auto status = dir_ / "status";
  ProcessOptions options{"/bin/sh",
                         {"-c", R"({ "$0" "$@"; echo $? > "$STATUS"; } | true)", kHelper, kOrigin},
                         {{"VELTO_BRIDGE_SOCKET", app_.path().string()},
                          {"VELTO_BRIDGE_BROWSER", "B"},
                          {"VELTO_BRIDGE_RETRY_SECONDS", std::nullopt},
                          {"STATUS", status.string()}},
                         true};
  ChildProcess shell(options);
  auto peer = app_.accept();
  ASSERT_TRUE(peer);
  // Lines for the browser until a write fails and the helper goes away.
  const auto deadline = Clock::now() + 10s;
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    peer->send("{\"t\":\"x\"}\n");
    ended = peer->waitForEnd(20ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(shell.wait(10s), ExitStatus::exitedWith(0));
  std::string text;
  if (FILE* file = std::fopen(status.c_str(), "r")) {
    char buffer[16] = {};
    text = std::fgets(buffer, sizeof buffer, file) ? buffer : "";
    std::fclose(file);
  }
  EXPECT_EQ(text, "0\n");
  EXPECT_EQ(shell.stderrText(), "");
}

TEST_F(VeltoBridgeTest, EmptySocketVariableMeansTheDefaultPath) {
  // The default socket is in the private runtime folder when there is one, else in the
  // configuration folder; the helper's environment is set whole, whatever the test's own is.
  struct Case {
    const char* name;
    bool privateRuntimeFolder;
  };
  for (const Case& c : {Case{"no runtime folder", false}, Case{"a private one", true}}) {
    SCOPED_TRACE(c.name);
    ShortDir dir;
    const auto config = dir / "config";
    const auto runtime = dir / "run";
    fs::create_directories(config);
    std::optional<std::string> runtimeVariable;
    fs::path socketFolder = config / "Velto";
    if (c.privateRuntimeFolder) {
      fs::create_directory(runtime);
      fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
      runtimeVariable = runtime.string();
      socketFolder = runtime / "velto";
    }
    fs::create_directories(socketFolder);
    App app(socketFolder / "browser.sock");
    app.listen();
    auto helper = startHelper({{"VELTO_BRIDGE_SOCKET", ""},
                               {"VELTO_BRIDGE_BROWSER", "B"},
                               {"XDG_RUNTIME_DIR", runtimeVariable},
                               {"XDG_CONFIG_HOME", config.string()}});
    auto peer = app.accept();
    ASSERT_TRUE(peer);
    sendFrame(*helper, kHello);
    EXPECT_EQ(peer->readLine(), rewrittenHello("B"));
    expectCleanExit(*helper);
  }
}

TEST_F(VeltoBridgeTest, GreetingsAndLinesStayWholeAcrossReconnects) {
  // The application drops every connection after a few lines while the browser keeps sending:
  // each connection must start with the greeting, and every line must arrive whole and in order.
  app_.listen();
  auto helper = start("0");
  sendFrame(*helper, kHello);
  const std::string hello = rewrittenHello("com.example.B");

  std::atomic<bool> stop = false;
  std::vector<std::string> problems;
  std::atomic<int> connections = 0;
  std::atomic<int> received = 0;
  std::thread application([&] {
    long last = -1;
    while (!stop) {
      auto peer = app_.accept(200ms);
      if (!peer) continue;
      ++connections;
      if (auto first = peer->readLine(); first != hello) {
        problems.push_back("first line: " + first.value_or("(none)"));
      }
      for (int i = 0; i < 40; ++i) {
        const auto line = peer->readLine(200ms);
        if (!line) break;
        const std::string prefix = R"({"t":"tap","n":)";
        if (*line == hello) continue;  // the greeting may also come straight from the browser
        const long n = line->starts_with(prefix) && line->ends_with("}")
                           ? std::strtol(line->c_str() + prefix.size(), nullptr, 10)
                           : -1;
        if (n <= last) problems.push_back("line: " + *line);
        last = n;
        ++received;
      }
    }
  });

  // The helper drops what the browser sends while it has no connection, and on a loaded machine
  // it may take a while to connect: the browser goes on sending until the application has seen
  // lines and a reconnection (at most 30 s).
  std::string batch;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (long n = 0; n < 20'000 || ((connections < 2 || received == 0) &&
                                  std::chrono::steady_clock::now() < deadline);
       ++n) {
    batch += ChromeFraming::frame(R"({"t":"tap","n":)" + std::to_string(n) + "}");
    if (n % 500 == 499) {
      ASSERT_TRUE(helper->writeStdin(batch));
      batch.clear();
      if (n % 5000 == 4999) sendFrame(*helper, kHello);
    }
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  application.join();
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_GE(connections.load(), 2);
  EXPECT_GT(received.load(), 0);
  expectCleanExit(*helper);
}

// ----- the browser found through the parent processes -----

// A fake application bundle whose executable is a copy of the system shell, so that it can start
// the helper as its child.
class ParentWalkTest : public ::testing::Test {
 protected:
  fs::path launcher(const std::string& relativeBundle, const std::string& executable,
                    const std::optional<std::string>& identifier) {
    const auto bundle = dir_ / relativeBundle;
    fs::create_directories(bundle / "Contents" / "MacOS");
    if (identifier) {
      std::FILE* file = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "w");
      std::fputs(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" +
                  *identifier + "</string></dict></plist>\n")
                     .c_str(),
                 file);
      std::fclose(file);
    }
    const auto program = bundle / "Contents" / "MacOS" / executable;
    fs::copy_file(fs::canonical("/bin/sh"), program);
    return program;
  }

  // The browser value in the greeting that reaches the application when `program` starts the
  // helper through `shells` plain shells in between.
  std::optional<std::string> greetedBrowser(const fs::path& program, int shells = 0) {
    App app(dir_ / "app.sock");
    app.listen();
    const std::string script = R"("$@"; exit $?)";
    std::vector<std::string> arguments{"-c", script, "launcher"};
    for (int i = 0; i < shells; ++i) {
      arguments.insert(arguments.end(), {"/bin/sh", "-c", script, "sh"});
    }
    arguments.insert(arguments.end(), {kHelper, kOrigin});
    ProcessOptions options{program,
                           arguments,
                           {{"VELTO_BRIDGE_SOCKET", app.path().string()},
                            {"VELTO_BRIDGE_BROWSER", std::nullopt},
                            {"VELTO_BRIDGE_RETRY_SECONDS", std::nullopt},
                            {"VELTO_PLATFORM_LAYOUT", layout_}},
                           true};
    ChildProcess browser(options);
    auto peer = app.accept();
    if (!peer) return "(no connection)";
    sendFrame(browser, kHello);
    const auto line = peer->readLine();
    browser.closeStdin();
    EXPECT_EQ(browser.wait(10s), ExitStatus::exitedWith(0));
    EXPECT_EQ(browser.stderrText(), "");
    const std::string prefix = R"({"browser":")";
    if (!line || !line->starts_with(prefix)) return std::nullopt;
    return line->substr(prefix.size(), line->find('"', prefix.size()) - prefix.size());
  }

  ShortDir dir_;
  // Application bundles are how the Mac knows its browsers.
  std::string layout_ = "macos";
};

TEST_F(ParentWalkTest, BrowserIsTheOutermostApplicationOfTheFirstBundledAncestor) {
  const auto x = launcher("X.app", "X", "com.example.x");
  const auto z =
      launcher("X.app/Contents/Frameworks/Y.framework/Helpers/Z.app", "Z", "com.example.z");
  const auto unnamedOuter = launcher("N.app", "N", std::nullopt);
  const auto namedInner =
      launcher("N.app/Contents/Frameworks/Y.framework/Helpers/I.app", "I", "com.example.i");
  const auto plain = launcher("plain", "tool", std::nullopt);

  struct Case {
    const char* name;
    fs::path program;
    int shells;
    std::optional<std::string> expected;  // "ext.guess": the extension's own value stays
  };
  const Case cases[] = {
      {"parent is X.app", x, 0, "com.example.x"},
      {"helper app nested in X.app", z, 0, "com.example.x"},
      {"outer app without identifier", namedInner, 0, "ext.guess"},
      {"outer app without Info.plist", unnamedOuter, 0, "ext.guess"},
      {"no bundle in the chain", plain, 0, "ext.guess"},
      {"X.app as the 8th process examined", x, 7, "com.example.x"},
      {"X.app as the 9th process", x, 8, "ext.guess"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(greetedBrowser(c.program, c.shells), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace browser_bridge
