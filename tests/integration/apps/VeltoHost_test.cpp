// velto-host as a black box: `serve --json` driven through its standard input, with real helper
// processes standing between a fake browser (this test, on the helper's pipes) and the service.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_bridge/NativeHostManifest.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "wire/Framing.hpp"
#include "wire/Json.hpp"
#include "wire/UnixSocket.hpp"

namespace browser_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::ProcessOptions;
namespace fs = std::filesystem;

// Runs the built velto-host and helper binaries as child processes and checks what they print,
// write to disk and return as exit status. For `serve`, a fixture starts the host on a socket in a
// temporary folder, sends it numbered command lines and reads its JSON output forward, while
// helper processes connect to the same socket with the test acting as the browser on their pipes.
// Output lines are consumed as they are read, so waits must follow the order in which the host
// prints. The other tests run one command to completion with a chosen environment and folder, and
// the doctor test carries one home folder through successive states.
const fs::path hostPath = fs::path(BB_BINARY_DIR) / "bin" / "velto-host";
const fs::path helperPath = fs::path(BB_BINARY_DIR) / "bin" / "VeltoBridge";
constexpr const char* origin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";

// Bundles one child's start settings for both the long-running processes and the one-shot runs.
// The environment maps a name to a value, and tests give std::nullopt for a variable that must not
// be set, so that the developer's own setting cannot change the outcome.
ProcessOptions options(const fs::path& program, std::vector<std::string> arguments,
                       std::map<std::string, std::optional<std::string>> environment = {}) {
  ProcessOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return options;
}

// A helper started the way a browser starts it, with this test as the browser.
class Helper {
 public:
  // The origin goes in as the first argument, as Chromium passes it to a native messaging host.
  // The browser name given here comes back in the host's hello and close log lines, and the short
  // retry setting keeps the reconnect after a stop quick.
  Helper(const std::string& socketPath, const std::string& browser)
      : process_(options(helperPath, {origin},
                         {{"VELTO_BRIDGE_SOCKET", socketPath},
                          {"VELTO_BRIDGE_BROWSER", browser},
                          {"VELTO_BRIDGE_RETRY_SECONDS", "0.2"}})) {}

  bool send(const std::string& message) {
    return process_.writeStdin(ChromeFraming::frame(message));
  }

  // The next message the helper hands to the extension.
  std::optional<json> receive() {
    // The header is read first and then the body, asking for no more than the current frame still
    // needs, so bytes of a following message are not requested early. For a 30-byte body, `want`
    // is 4, then 34 - 4 = 30; if 10 bytes come, the next round asks for 20.
    std::string frame;
    // The size test must come first: length() reads four bytes, and the short circuit keeps it off
    // a shorter string.
    while (frame.size() < 4 || frame.size() < 4 + length(frame)) {
      const std::size_t want =
          frame.size() < 4 ? 4 - frame.size() : 4 + length(frame) - frame.size();
      auto chunk = process_.readSome(want, 20s);
      // Nothing more to read, or 20 seconds of silence, gives an empty optional, and a half-read
      // frame is dropped with it. Comparing that with an expected message fails the test without a
      // crash.
      if (!chunk) return std::nullopt;
      frame += *chunk;
    }
    // Fully qualified because plain `json` here is nlohmann's class, whose parse throws on bad
    // text, while this one reports failure through its return value. The four header bytes are cut
    // off first.
    return ::browser_bridge::json::parse(frame.substr(4));
  }

  ChildProcess& process() { return process_; }

 private:
  // Decodes the header with its lowest byte first, and needs at least four bytes in `frame`. The
  // bytes 0x2C 0x01 0x00 0x00 give 0, 0, 1 and then 1 * 256 + 44 = 300. The cast to unsigned char
  // matters: a negative char such as 0xC8 would otherwise sign-extend and set the upper bits.
  static std::size_t length(const std::string& frame) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(frame[i]);
    return n;
  }

  ChildProcess process_;
};

// A peer on the socket itself, with no helper between: it says whatever it likes.
class RawPeer {
 public:
  explicit RawPeer(const std::string& socketPath)
      : fd_(UnixSocket::connect(socketPath).value_or(-1)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool send(const json& message) {
    return fd_ >= 0 && UnixSocket::writeAll(fd_, message.dump() + "\n");
  }

 private:
  int fd_;
};

// A greeting made to mislead whoever reads serve's output: an ESC that clears the screen, a line
// break and a forged row of `connections` in its ext, a right-to-left override and the C1
// control sequence introducer in its key, a "=" in its origin (and so in its extension id).
const std::string forgedExt =
    "1.0\x1b[2J\n  connection 2 greeted browser=com.google.Chrome origin=- ext=9 key=Alt";
const std::string forgedKey = "Alt\xe2\x80\xae\xc2\x9b";
const std::string forgedOrigin = "chrome-extension://abc=def/";
const json forgedGreeting = {
    {"t", "hello"},           {"v", 1},           {"browser", "com.google.Chrome"},
    {"origin", forgedOrigin}, {"ext", forgedExt}, {"key", forgedKey}};
// How the log and the text output write them.
const std::string loggedExt =
    "\"1.0\\x1B[2J\\n  connection 2 greeted browser=com.google.Chrome origin=- ext=9 key=Alt\"";
const std::string loggedKey = "\"Alt\\u{202E}\\u{009B}\"";

// Whether `text` holds a byte or character that a terminal would act on or not show: a C0 control
// (ESC above all), DEL, a C1 control, or a line separator or bidirectional override.
bool holdsRawControls(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  for (const std::string_view raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8"}) {
    if (text.find(raw) != std::string_view::npos) return true;
  }
  return false;
}

class VeltoHostServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(hostPath)) << hostPath;
    socketPath_ = (temp_ / "app" / "Velto" / "browser.sock").string();
    // The Mac's folder names, for the manifest and presence rows.
    host_ = std::make_unique<ChildProcess>(
        options(hostPath, {"serve", "--json", "--socket", socketPath_, "--app-version", "9.9"},
                {{"VELTO_PLATFORM_LAYOUT", "macos"}}));
    // Waiting here means that the socket exists before a test starts a helper or looks for the
    // file. It also consumes the start-up lines, so a test's own waits begin after them.
    ASSERT_TRUE(waitForLog("bridge listening at " + socketPath_));
  }

  // Tests that end the host themselves reset host_, which skips this. Otherwise the end of input
  // is the normal way out, and it must give exit status 0 and remove the socket file.
  void TearDown() override {
    if (host_) {
      host_->closeStdin();
      EXPECT_EQ(host_->wait(20s), testing::ExitStatus::exitedWith(0));
      EXPECT_FALSE(fs::exists(socketPath_)) << "the socket file stays behind";
    }
  }

  // Sends one command line; gives its line number.
  long command(const std::string& line) {
    // The host numbers its replies by input line, starting at 1, so lines_ has to advance once per
    // line written. Text sent to the host by another route, or a string with a newline inside,
    // would shift the numbers and make later waits look for the wrong reply.
    EXPECT_TRUE(host_->writeStdin(line + "\n"));
    return ++lines_;
  }

  // Reads output lines (each must be one JSON object) until `match` accepts one.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match) {
    auto found = waitForLine(match);
    if (!found) return std::nullopt;
    return std::move(found->second);
  }

  // The same, with the line as it was written.
  std::optional<std::pair<std::string, json>> waitForLine(
      const std::function<bool(const json&)>& match) {
    for (;;) {
      auto line = host_->readLine(20s);
      if (!line) return std::nullopt;
      auto value = ::browser_bridge::json::parse(*line);
      EXPECT_TRUE(value && value->is_object()) << "not a JSON object line: " << *line;
      if (!value) continue;
      seen_.push_back(*value);
      if (match(*value)) return std::pair{std::move(*line), std::move(*value)};
    }
  }

  // Compares the whole message, not a part of it. The contains() test has to precede the lookup,
  // because operator[] on a const nlohmann object requires the key to exist.
  bool waitForLog(const std::string& message) {
    return waitFor(
               [&](const json& v) { return v.contains("log") && v["log"]["message"] == message; })
        .has_value();
  }

  // Log lines have no "reply" key and count as -1 here, which matches no command because numbering
  // starts at 1.
  std::optional<json> reply(long number) {
    return waitFor([&](const json& v) { return v.value("reply", -1L) == number; });
  }

  // The output line that answers line `number`, as it was written.
  std::optional<std::string> rawReply(long number) {
    auto found =
        waitForLine([number](const json& value) { return value.value("reply", -1L) == number; });
    if (!found) return std::nullopt;
    return std::move(found->first);
  }

  // An error answer or a missing one is recorded as a failure and becomes an empty optional. That
  // differs from a result of JSON null, which comes back as an optional holding null. Tests that
  // expect an error must call reply() instead.
  std::optional<json> result(long number) {
    auto answer = reply(number);
    if (!answer || !answer->contains("result")) {
      ADD_FAILURE() << "no result for line " << number << ": " << answer.value_or(json());
      return std::nullopt;
    }
    return (*answer)["result"];
  }

  // Starts a helper and lets it greet as an extension would.
  std::unique_ptr<Helper> greetedHelper(const std::string& browser, long id) {
    // The order is the handshake itself: the helper first passes on the application's message,
    // then the extension answers with its hello, then the host logs it. Waiting for that log line
    // ensures that the next command finds the connection already greeted. `id` is the connection
    // number the host is expected to assign, 1 for the first connection after a start.
    auto helper = std::make_unique<Helper>(socketPath_, browser);
    EXPECT_EQ(helper->receive(),
              json::parse(R"({"running":true,"t":"app","v":1,"version":"9.9"})"));
    EXPECT_TRUE(helper->send(R"({"t":"hello","v":1,"ext":"2.0","key":"Alt"})"));
    EXPECT_TRUE(waitForLog("bridge hello id=" + std::to_string(id) + " browser=" + browser +
                           " ext=2.0 key=Alt"));
    return helper;
  }

  // Declared before host_ and therefore destroyed after it, so the folder holding the socket
  // outlives the process object.
  testing::TempDir temp_;
  std::string socketPath_;
  std::unique_ptr<ChildProcess> host_;
  // Number of the last line sent to the current host process; it must go back to 0 when a new
  // process is started within one test.
  long lines_ = 0;
  // Parsed output lines since the fixture began or the last clear(), for checks on lines that an
  // earlier wait has already consumed.
  std::vector<json> seen_;
};

TEST_F(VeltoHostServe, RegistryCommandsShowAGreetedHelper) {
  auto helper = greetedHelper("com.google.Chrome", 1);
  EXPECT_EQ(result(command("connections")), json::parse(R"([{
      "id":1,"browserBundleID":"com.google.Chrome","origin":"chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/",
      "extensionVersion":"2.0","key":"Alt","greeted":true,"extensionID":"jnfkhagpcedblmoijpkgfhanclebodmh"}])"));
  // The connection was announced as com.google.Chrome, so this lower-case spelling checks that the
  // identifier is compared without regard to case.
  EXPECT_EQ(result(command("connected com.google.chrome")), true);
  EXPECT_EQ(result(command("connected com.brave.Browser")), false);
  EXPECT_EQ(result(command("awaits com.google.Chrome")), true);

  EXPECT_EQ(result(command(R"(sightings {"Microsoft Edge":null})")),
            json::parse(R"({"Microsoft Edge":null})"));
  // The two rows come from different sources. Chrome is there through its live connection and
  // counts as connected but not installed; Edge is there through the sighting just sent and counts
  // as installed but not connected. The sighting gave null for Edge, yet its row must still carry
  // an extension identifier.
  const auto statuses = result(command("statuses"));
  ASSERT_TRUE(statuses && statuses->is_array());
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0]["browser"]["name"], "Chrome");
  EXPECT_EQ((*statuses)[0]["connected"], true);
  EXPECT_EQ((*statuses)[0]["installed"], false);
  EXPECT_EQ((*statuses)[0]["extensionID"], "jnfkhagpcedblmoijpkgfhanclebodmh");
  EXPECT_EQ((*statuses)[1]["browser"]["name"], "Edge");
  EXPECT_EQ((*statuses)[1]["connected"], false);
  EXPECT_EQ((*statuses)[1]["installed"], true);
  EXPECT_EQ((*statuses)[1]["extensionID"], "bmgchdpkelfajoinhcpbmkdgelaifojn");

  // Closing the pipe is how a browser ends a native host. The host's close line has to be awaited
  // before `connections` is asked again, or the old entry could still be listed.
  helper->process().closeStdin();
  EXPECT_TRUE(waitForLog("bridge connection closed id=1 browser=com.google.Chrome"));
  EXPECT_EQ(helper->process().wait(10s), testing::ExitStatus::exitedWith(0));
  EXPECT_EQ(result(command("connections")), json::array());
}

// --json writes a peer's texts by JSON's rules, and escapes what JSON lets through raw but a
// terminal would act on (C1 controls, format characters): the value reads back as the peer wrote
// it, and no raw ESC reaches the terminal.
TEST_F(VeltoHostServe, APeersTextsAreEscapedInTheJsonOutput) {
  RawPeer peer(socketPath_);
  ASSERT_TRUE(peer.send(forgedGreeting));
  EXPECT_TRUE(waitForLog("bridge hello id=1 browser=com.google.Chrome ext=" + loggedExt +
                         " key=" + loggedKey));

  const auto connections = rawReply(command("connections"));
  ASSERT_TRUE(connections);
  EXPECT_FALSE(holdsRawControls(*connections)) << *connections;
  for (const std::string escape : {"\\u001b[2J\\n", "Alt\\u202e\\u009b"}) {
    EXPECT_NE(connections->find(escape), std::string::npos) << escape << " in " << *connections;
  }
  const auto rows = ::browser_bridge::json::parse(*connections);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)["result"], json::array({{{"id", 1},
                                             {"browserBundleID", "com.google.Chrome"},
                                             {"origin", forgedOrigin},
                                             {"extensionVersion", forgedExt},
                                             {"key", forgedKey},
                                             {"greeted", true},
                                             {"extensionID", "abc=def"}}}));

  const auto statuses = rawReply(command("statuses"));
  ASSERT_TRUE(statuses);
  EXPECT_FALSE(holdsRawControls(*statuses)) << *statuses;
  const auto status = ::browser_bridge::json::parse(*statuses);
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["result"].size(), 1u) << *statuses;
  EXPECT_EQ((*status)["result"][0]["extensionID"], "abc=def");
}

// Without --json, `connections` and `statuses` write a peer's texts as the log does: escaped,
// quoted when they hold a space or "=", so that no forged row or field can be read in them.
TEST(VeltoHostServeText, APeersTextsAreEscapedInConnectionsAndStatuses) {
  ASSERT_TRUE(fs::exists(hostPath)) << hostPath;
  testing::TempDir temp;
  const std::string socketPath = (temp.path() / "browser.sock").string();
  ChildProcess host(options(hostPath, {"serve", "--socket", socketPath, "--app-version", "9.9"},
                            {{"VELTO_PLATFORM_LAYOUT", "macos"}}));
  std::vector<std::string> output;
  const auto next = [&]() -> std::optional<std::string> {
    auto line = host.readLine(20s);
    if (line) output.push_back(*line);
    return line;
  };
  const auto lineStartingWith = [&](const std::string& start) -> std::optional<std::string> {
    while (auto line = next()) {
      if (line->starts_with(start)) return line;
    }
    return std::nullopt;
  };
  ASSERT_EQ(lineStartingWith("log: bridge listening at "),
            "log: bridge listening at " + socketPath);
  RawPeer peer(socketPath);
  ASSERT_TRUE(peer.send(forgedGreeting));
  EXPECT_EQ(
      lineStartingWith("log: bridge hello "),
      "log: bridge hello id=1 browser=com.google.Chrome ext=" + loggedExt + " key=" + loggedKey);

  ASSERT_TRUE(host.writeStdin("connections\nstatuses\n"));
  EXPECT_EQ(lineStartingWith("[1] "), "[1] 1 connection(s)");
  EXPECT_EQ(next(), "  connection 1 greeted browser=com.google.Chrome origin=\"" + forgedOrigin +
                        "\" ext=" + loggedExt + " key=" + loggedKey);
  EXPECT_EQ(next(), "[2] statuses");
  EXPECT_EQ(next(), "browser   connected  installed  extension");
  EXPECT_EQ(next(), "Chrome    yes        no         \"abc=def\"");

  host.closeStdin();
  while (next()) {
  }
  EXPECT_EQ(host.wait(20s), testing::ExitStatus::exitedWith(0));
  for (const auto& line : output) EXPECT_FALSE(holdsRawControls(line)) << line;
  // The forged row is inside the quoted ext, never a line of its own.
  EXPECT_TRUE(std::none_of(output.begin(), output.end(), [](const std::string& line) {
    return line.starts_with("  connection 2");
  }));
}

TEST_F(VeltoHostServe, AWaitingTranslationDoesNotHoldUpLaterCommands) {
  auto helper = greetedHelper("com.google.Chrome", 1);
  const long translate = command("translate com.google.Chrome 10 20.5 60");
  // The id in this message numbers the translation request, not the command line; the two happen
  // to be equal here because the translation is the first command.
  EXPECT_EQ(helper->receive(), json::parse(R"({"t":"translatePage","id":1,"x":10,"y":20.5})"));
  // While the translation waits, later commands are answered.
  const long connected = command("connected com.google.Chrome");
  // Accepts the first reply of whatever number. Waiting for `connected` by its number would skip
  // an earlier answer and hide a wrong order.
  const auto answer = waitFor([](const json& v) { return v.contains("reply"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"reply", connected}, {"result", true}}));
  EXPECT_TRUE(helper->send(R"({"t":"translated","id":1,"ok":true,"mode":"full"})"));
  EXPECT_EQ(result(translate), true);
  // seen_ ends with the translation's reply at this point, so finding the log line here also shows
  // that it was printed before the reply.
  EXPECT_TRUE(std::any_of(seen_.begin(), seen_.end(), [](const json& v) {
    return v ==
           json::parse(
               R"({"log":{"level":"default","message":"bridge translatePage ok=true result=full"}})");
  }));
}

TEST_F(VeltoHostServe, VerdictCompletesWithTheHelpersTapReport) {
  auto helper = greetedHelper("com.google.Chrome", 1);
  // A tap a little ahead, so that the report matches whether it comes before or after the
  // request is registered.
  const auto tapMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     2000;
  // The command travels through the host's standard input and the report through the helper and
  // the socket, so nothing fixes which one the host handles first.
  const long verdict = command("verdict " + std::to_string(tapMs));
  EXPECT_TRUE(helper->send(R"({"t":"tap","at":)" + std::to_string(tapMs) + R"(,"r":"none"})"));
  EXPECT_EQ(result(verdict), "none");
  // Nothing reported for a tap long past: timeout at once.
  EXPECT_EQ(result(command("verdict 1000")), "timeout");
  // Naming the frontmost application, only its own connections' reports count.
  const auto later = std::to_string(tapMs + 1000);
  // Chrome's report is sent once and asked for twice. The Brave query must run into its timeout
  // although a report for that very time exists. The Chrome query is sent after that answer has
  // been read, so it also shows that a report is still found after a query for another application
  // has failed.
  EXPECT_TRUE(helper->send(R"({"t":"tap","at":)" + later + R"(,"r":"paused"})"));
  EXPECT_EQ(result(command("verdict " + later + " com.brave.Browser")), "timeout");
  EXPECT_EQ(result(command("verdict " + later + " com.google.Chrome")), "paused");
}

TEST_F(VeltoHostServe, StopAndStartMakeTheHelperReconnectAndReplayItsGreeting) {
  auto helper = greetedHelper("com.google.Chrome", 1);
  // `stop` answers false and `start` answers true, so the result is not a success flag. Because
  // reading goes forward only, the close line awaited next must be printed after this reply.
  EXPECT_EQ(result(command("stop")), false);
  EXPECT_TRUE(waitForLog("bridge connection closed id=1 browser=com.google.Chrome"));
  EXPECT_EQ(helper->receive(), json::parse(R"({"running":false,"t":"app","v":1})"));
  EXPECT_FALSE(fs::exists(socketPath_));
  EXPECT_EQ(result(command("start")), true);
  // The test sends no second hello, so this line can only come from the helper repeating the
  // greeting it kept. The id is 1 again: numbering starts anew with each start.
  EXPECT_TRUE(waitForLog("bridge hello id=1 browser=com.google.Chrome ext=2.0 key=Alt"));
  EXPECT_EQ(helper->receive(), json::parse(R"({"running":true,"t":"app","v":1,"version":"9.9"})"));
}

TEST_F(VeltoHostServe, ManifestsAndPresenceWorkOnTheGivenFolder) {
  // Creating a Chrome profile with an extension folder is what makes Chrome the one browser found
  // here. That is why exactly one row is expected below.
  const auto appSupport = temp_.makeDirectories("support");
  temp_.makeDirectories(
      "support/Google/Chrome/Default/Extensions/pcjeidnbkalhmgofcejpbndikhlgamfo");
  const auto rows = result(
      command("install-manifests \"" + helperPath.string() + "\" \"" + appSupport.string() + "\""));
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 1u) << rows.value_or(json());
  EXPECT_EQ((*rows)[0]["outcome"], "written");
  EXPECT_EQ((*rows)[0]["url"],
            (appSupport / "Google/Chrome/NativeMessagingHosts/ai.omrik.velto.json").string());
  EXPECT_TRUE(std::any_of(seen_.begin(), seen_.end(), [](const json& v) {
    return v.contains("log") && v["log"]["message"] == "bridge manifest written for Chrome";
  }));
  // The second run finds the same content and reports it as unchanged; it also passes the paths
  // without quotes, which works as long as they contain no spaces. If the command failed, value_or
  // gives a null value on which the lookups yield null, so the comparison fails and no empty
  // optional is dereferenced.
  EXPECT_EQ(result(command("install-manifests " + helperPath.string() + " " + appSupport.string()))
                .value_or(json())[0]["outcome"],
            "unchanged");
  EXPECT_EQ(
      result(command("refresh-presence " + appSupport.string())),
      json::parse(
          R"([{"browser":{"name":"Chrome","bundleIDs":["com.google.Chrome"],"folder":"Google/Chrome"},
                             "extensionIDs":["pcjeidnbkalhmgofcejpbndikhlgamfo"]}])"));
}

TEST_F(VeltoHostServe, BadCommandsGetAnErrorAndTheSessionGoesOn) {
  // Covers an unknown name, a value that is not a number, too many and too few arguments, an array
  // where an object is needed, and a negative last number. reply() is used because result() would
  // count the expected error as a failure.
  for (const std::string bad :
       {"frobnicate", "verdict soon", "verdict now com.google.Chrome extra", "translate x 1",
        "connected", "sightings [1]", "translate com.google.Chrome 1 2 -1",
        // Numbers are plain decimals: no hexadecimal, plus sign, infinity or underflow.
        "verdict 0x10", "translate com.google.Chrome +1 2 60",
        "translate com.google.Chrome 1 2 inf", "translate com.google.Chrome 1e-400 2 60"}) {
    SCOPED_TRACE(bad);
    const auto answer = reply(command(bad));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("error") && !answer->contains("result")) << *answer;
  }
  EXPECT_EQ(result(command("connections")), json::array());
}

TEST_F(VeltoHostServe, QuitAnswersAndEndsTheProcess) {
  // The reply is a JSON null. An empty optional does not compare equal to nullptr, so a missing
  // answer would still fail here.
  EXPECT_EQ(result(command("quit")), nullptr);
  EXPECT_EQ(host_->wait(20s), testing::ExitStatus::exitedWith(0));
  EXPECT_FALSE(fs::exists(socketPath_));
  // Keeps TearDown from closing and waiting for a process that has already ended.
  host_.reset();
}

// However the session ends, every waiting command gets its answer at once (a translation false,
// a verdict timeout: once stopped, no report can come), the closes of the stop are logged, and
// the process exits 0. A verdict for a tap 8 s ahead would otherwise wait 8 s.
TEST_F(VeltoHostServe, EndingAnswersWaitingCommandsAtOnceAndLogsTheCloses) {
  enum class Ending { quit, endOfInput, terminated };
  struct Case {
    Ending ending;
    bool verdictWaits;
  };
  for (const auto [ending, verdictWaits] :
       {Case{Ending::quit, false}, Case{Ending::endOfInput, false}, Case{Ending::terminated, false},
        Case{Ending::quit, true}, Case{Ending::endOfInput, true}, Case{Ending::terminated, true}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(ending) << " " << verdictWaits);
    // The framework has called SetUp for the first case only; the later ones start a fresh host
    // here. They use the same socket path, so the previous host must have removed its file.
    if (!host_) SetUp();
    auto helper = greetedHelper("com.google.Chrome", 1);
    const long translate = command("translate com.google.Chrome 1 2 60");
    EXPECT_EQ(helper->receive(), json::parse(R"({"t":"translatePage","id":1,"x":1,"y":2})"));
    const auto nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // A tap 8 s ahead: its deadline lies far beyond the end.
    const auto tapMs = nowMs() + 8000;
    // The -1 stands for no command and is not looked up, since the verdict checks below run only
    // when verdictWaits is set.
    const long verdict = verdictWaits ? command("verdict " + std::to_string(tapMs)) : -1;
    // This reply comes after the two earlier lines have been taken in, so the ending cannot
    // overtake them.
    EXPECT_EQ(result(command("connected com.google.Chrome")), true);  // both are registered

    switch (ending) {
      case Ending::quit:
        command("quit");
        break;
      case Ending::endOfInput:
        host_->closeStdin();
        break;
      case Ending::terminated:
        host_->kill(SIGTERM);
        break;
    }
    // Nothing has been read since the last reply, so clearing now loses no line of the ending, and
    // whatever is found afterwards was printed after that reply.
    seen_.clear();
    // No line is accepted, so the wait stops only when reading fails, at the end of output or
    // after 20 seconds of silence. The clock check that follows separates the two: 20 seconds
    // would lie beyond the tap 8 seconds ahead.
    waitFor([](const json&) { return false; });  // everything up to the end of the output
    // The output ended (the process closed it) well before the tap's deadline.
    EXPECT_LT(nowMs(), tapMs);
    // Searches without regard to position, because the order of the closing lines is not part of
    // what is checked.
    const auto has = [&](const json& line) {
      return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
    };
    EXPECT_TRUE(has(json{{"reply", translate}, {"result", false}}));
    if (verdictWaits) {
      EXPECT_TRUE(has(json{{"reply", verdict}, {"result", "timeout"}}));
      EXPECT_TRUE(std::any_of(seen_.begin(), seen_.end(), [](const json& v) {
        return v.contains("log") && v["log"]["message"].get<std::string>().starts_with(
                                        "bridge tap verdict=timeout "
                                        "waited_ms=");
      }));
    }
    EXPECT_TRUE(has(json::parse(R"({"log":{"level":"default",
        "message":"bridge connection closed id=1 browser=com.google.Chrome"}})")));
    EXPECT_EQ(host_->wait(20s), testing::ExitStatus::exitedWith(0));
    EXPECT_FALSE(fs::exists(socketPath_));
    host_.reset();
    // The helper hears that the application is gone.
    EXPECT_EQ(helper->receive(), json::parse(R"({"running":false,"t":"app","v":1})"));
    // The helper outlives the host and would go on trying to reconnect; closing its input ends it
    // before the next case starts a host on the same path.
    helper->process().closeStdin();
    EXPECT_EQ(helper->process().wait(10s), testing::ExitStatus::exitedWith(0));
    seen_.clear();
    // The next host process counts its input lines from 1 again.
    lines_ = 0;
  }
}

TEST(VeltoHostArguments, BadArgumentsFailWithAOneLineReason) {
  // Beside unknown words, the table holds options without a value, an empty value, an upper-case
  // extension identifier, an option that belongs to another command, and extra words after a
  // complete command. Each must end with status 2, one line on standard error and nothing on
  // standard output.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"launch"},
      {"serve", "--bogus"},
      {"serve", "--socket"},
      {"serve", "extra"},
      {"install-manifests", "--helper", ""},
      {"install-manifests", "--helper"},
      {"presence", "--app-support"},
      {"presence", "--allow-extension", "HLPPFBPJJLGGGPEEDCPFHGAHMMMPBLBG"},
      {"uninstall-manifests", "--helper", "/x"},
      {"demo", "now"},
      {"--version", "serve"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& argument : arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    const auto run = testing::runProcess(options(hostPath, arguments));
    EXPECT_EQ(run.status, testing::ExitStatus::exitedWith(2));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

// The dispatcher's own table of commands (printed by the hidden --list-commands).
std::vector<std::string> dispatchedCommands() {
  // Asking the program for its commands means that a newly added one is covered by the help test
  // without an edit here.
  const auto run = testing::runProcess(options(hostPath, {"--list-commands"}));
  EXPECT_EQ(run.status, testing::ExitStatus::exitedWith(0));
  std::vector<std::string> commands;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) commands.push_back(line);
  // A lower bound guards against an empty or cut-off list, with which the help test would pass
  // after checking almost nothing.
  EXPECT_GE(commands.size(), 6u) << run.out;
  return commands;
}

TEST(VeltoHostArguments, HelpIsPrintedForEveryCommand) {
  std::vector<std::vector<std::string>> cases = {{"--help"}};
  for (const auto& command : dispatchedCommands()) cases.push_back({command, "--help"});
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    const auto run = testing::runProcess(options(hostPath, arguments));
    EXPECT_EQ(run.status, testing::ExitStatus::exitedWith(0));
    EXPECT_TRUE(run.out.starts_with("usage: velto-host")) << run.out;
  }
}

// --version and -V: the version, then the layout and the default socket path that the environment
// gives, as every command would use them.
TEST(VeltoHostArguments, VersionNamesTheLayoutAndTheSocketInForce) {
  testing::TempDir folder;
  const std::string path = folder.path().string();
  // `rest` is the exact output after the version line, which is matched by pattern instead so that
  // a new version number does not break the test.
  struct Case {
    std::string option;
    std::map<std::string, std::optional<std::string>> environment;
    std::string rest;
  };
  // The two layouts take the socket's folder from different variables and spell it differently:
  // velto under XDG_RUNTIME_DIR for Linux, Velto under XDG_CONFIG_HOME for the Mac layout.
  const Case cases[] = {
      {"--version",
       {{"VELTO_PLATFORM_LAYOUT", std::nullopt}, {"XDG_RUNTIME_DIR", path}},
       "layout: linux\nsocket: " + path + "/velto/browser.sock\n"},
      {"-V",
       {{"VELTO_PLATFORM_LAYOUT", "macos"}, {"XDG_CONFIG_HOME", path}},
       "layout: macos\nsocket: " + path + "/Velto/browser.sock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto environment = c.environment;
    // Cleared so that the result does not depend on the tests themselves being run from inside a
    // Flatpak or Snap.
    environment["FLATPAK_ID"] = std::nullopt;
    environment["SNAP_NAME"] = std::nullopt;
    const auto run = testing::runProcess(options(hostPath, {c.option}, environment));
    EXPECT_EQ(run.status, testing::ExitStatus::exitedWith(0)) << run.err;
    // Takes the text up to and including the first newline. Without a newline, npos + 1 wraps to
    // 0, the line is empty and the pattern check fails.
    const auto firstLine = run.out.substr(0, run.out.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(firstLine, std::regex("velto-host [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << firstLine;
    EXPECT_EQ(run.out.substr(firstLine.size()), c.rest);
  }
}

const std::map<std::string, std::optional<std::string>> macosLayout = {
    {"VELTO_PLATFORM_LAYOUT", "macos"}};

TEST(VeltoHostOneShot, InstallManifestsAndPresencePrintTheirRowsAsJson) {
  testing::TempDir temp;
  // The profile folder serves both commands: it makes Chromium count as present for the manifest,
  // and its Extensions entry is what `presence` reports.
  temp.makeDirectories("Chromium/Profile 2/Extensions/jnfkhagpcedblmoijpkgfhanclebodmh");
  const auto install =
      testing::runProcess(options(hostPath,
                                  {"install-manifests", "--helper", helperPath.string(),
                                   "--app-support", temp.path().string(), "--json"},
                                  macosLayout));
  EXPECT_EQ(install.status, testing::ExitStatus::exitedWith(0)) << install.err;
  // Compared as raw text, so this fixes the format for scripts that read it: one object per line,
  // keys in alphabetical order, and the log line before the row.
  EXPECT_EQ(
      install.out,
      R"({"log":{"level":"default","message":"bridge manifest written for Chromium"}})"
      "\n"
      R"({"browser":{"bundleIDs":["org.chromium.Chromium"],"folder":"Chromium","name":"Chromium"},"outcome":"written","url":")" +
          (temp / "Chromium/NativeMessagingHosts/ai.omrik.velto.json").string() + "\"}\n");

  const auto presence = testing::runProcess(options(
      hostPath, {"presence", "--app-support", temp.path().string(), "--json"}, macosLayout));
  EXPECT_EQ(presence.status, testing::ExitStatus::exitedWith(0));
  EXPECT_EQ(
      presence.out,
      R"({"browser":{"bundleIDs":["org.chromium.Chromium"],"folder":"Chromium","name":"Chromium"},"extensionIDs":["jnfkhagpcedblmoijpkgfhanclebodmh"]})"
      "\n");

  // A manifest that cannot be written is a failed row and a non-zero exit.
  fs::remove_all(temp / "Chromium/NativeMessagingHosts");
  // A plain file now has the name of the folder the installer needs, so the write fails even for
  // root, which a removed permission would not ensure.
  temp.writeFile("Chromium/NativeMessagingHosts", "in the way");
  const auto failed =
      testing::runProcess(options(hostPath,
                                  {"install-manifests", "--helper", helperPath.string(),
                                   "--app-support", temp.path().string(), "--json"},
                                  macosLayout));
  // Statuses stay distinct across these tests: 1 for a row that failed, 2 for refused arguments,
  // and 3 when the installer had nothing it could write.
  EXPECT_EQ(failed.status, testing::ExitStatus::exitedWith(1));
  EXPECT_NE(failed.out.find(R"("outcome":"failed")"), std::string::npos) << failed.out;
}

// The Linux desktop, with no variable set: a fresh home whose Chromium keeps its profile under
// ~/.config/chromium.
TEST(VeltoHostOneShot, LinuxDesktopFoldersAndExtraExtensions) {
  testing::TempDir home;
  home.makeDirectories(".config/chromium/Default/Extensions/jnfkhagpcedblmoijpkgfhanclebodmh");
  home.makeDirectories(".config/Chromium");  // the Mac's name means nothing here
  const std::map<std::string, std::optional<std::string>> desktop = {
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"VELTO_PLATFORM_LAYOUT", std::nullopt}};
  const std::string demo = "hlppfbpjjlgggpeedcpfhgahmmmpblbg";
  const fs::path manifest = home / ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json";

  const auto install = testing::runProcess(options(
      hostPath, {"install-manifests", "--helper", helperPath.string(), "--allow-extension", demo},
      desktop));
  EXPECT_EQ(install.status, testing::ExitStatus::exitedWith(0)) << install.err;
  EXPECT_NE(install.out.find(manifest.string()), std::string::npos) << install.out;
  const std::vector<std::string> extra = {demo};
  // Compared with the library's own output for the same helper and extra identifier, so the test
  // checks that the option reaches the manifest without repeating the manifest's format.
  EXPECT_EQ(testing::readFile(manifest), NativeHostManifest::data(helperPath.string(), extra));
  EXPECT_FALSE(fs::exists(home / ".config/Chromium/NativeMessagingHosts"));

  // Found nowhere: an empty JSON array, not silence.
  testing::TempDir empty;
  const std::map<std::string, std::optional<std::string>> emptyDesktop = {
      {"HOME", empty.path().string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"VELTO_PLATFORM_LAYOUT", std::nullopt}};
  const auto nothing = testing::runProcess(options(hostPath, {"presence", "--json"}, emptyDesktop));
  EXPECT_EQ(nothing.status, testing::ExitStatus::exitedWith(0)) << nothing.err;
  // Rows are printed as separate lines, so without this case a reader could not tell an empty
  // result from a command that printed nothing.
  EXPECT_EQ(nothing.out, "[]\n");

  const auto presence = testing::runProcess(options(hostPath, {"presence", "--json"}, desktop));
  EXPECT_EQ(
      presence.out,
      R"({"browser":{"bundleIDs":["org.chromium.Chromium"],"folder":"Chromium","name":"Chromium"},"extensionIDs":["jnfkhagpcedblmoijpkgfhanclebodmh"]})"
      "\n");
  // The developer's own build, loaded unpacked, is recorded only in the profile's Preferences.
  home.writeFile(".config/chromium/Profile 1/Preferences",
                 R"({"extensions":{"settings":{")" + demo + R"(":{"location":8}}}})");
  // The two identifiers come from different profiles, one from the Extensions folder in Default
  // and one from the Preferences in Profile 1, and must be merged into a single row for the
  // browser.
  const auto own = testing::runProcess(
      options(hostPath, {"presence", "--allow-extension", demo, "--json"}, desktop));
  EXPECT_EQ(
      own.out,
      R"({"browser":{"bundleIDs":["org.chromium.Chromium"],"folder":"Chromium","name":"Chromium"},"extensionIDs":["jnfkhagpcedblmoijpkgfhanclebodmh",")" +
          demo + "\"]}\n");

  // A malformed identifier is refused before anything is written; so is an unknown layout.
  fs::remove(manifest);
  for (const auto& [arguments, environment] :
       std::vector<std::pair<std::vector<std::string>, decltype(desktop)>>{
           {{"install-manifests", "--helper", helperPath.string(), "--allow-extension",
             "HLPPFBPJJLGGGPEEDCPFHGAHMMMPBLBG"},
            desktop},
           {{"install-manifests", "--helper", helperPath.string(), "--allow-extension"}, desktop},
           {{"install-manifests", "--helper", helperPath.string()},
            {{"HOME", home.path().string()}, {"VELTO_PLATFORM_LAYOUT", "windows"}}}}) {
    const auto refused = testing::runProcess(options(hostPath, arguments, environment));
    EXPECT_EQ(refused.status, testing::ExitStatus::exitedWith(2)) << refused.out;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(fs::exists(manifest));
  }
}

// The user's path on a Linux desktop, as velto-host shows it: a fresh home where Chromium is
// installed and has never run, its first start, the manifests installed, the application
// listening, a Flatpak Chromium whose helper copy went stale (which doctor replaces, unless a link
// the sandbox planted stands in its place), and the way out. Each step runs
// doctor in --json and in text and compares the rows of the installs it is about.
class VeltoHostDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(home_.makeDirectories("run").c_str(), 0700);
    // A launcher in PATH makes Chromium installed here whatever this machine has.
    const auto launcher = home_.writeFile("bin/chromium", "#!/bin/sh\n");
    ::chmod(launcher.c_str(), 0755);
    // A private copy of the helper, because one step appends to it and the build's own file must
    // not change. The parent folder has to exist before copy_file.
    helper_ = home_ / "opt/VeltoBridge";
    fs::create_directories(helper_.parent_path());
    fs::copy_file(helperPath, helper_);
  }

  // velto-host (`host`: the build's, or a copy installed elsewhere) run in the home.
  ProcessOptions inHome(std::vector<std::string> arguments, const fs::path& host = hostPath) {
    return options(host, std::move(arguments),
                   {{"HOME", home_.path().string()},
                    {"XDG_CONFIG_HOME", std::nullopt},
                    {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                    {"PATH", (home_ / "bin").string()},
                    {"VELTO_PLATFORM_LAYOUT", std::nullopt},
                    {"FLATPAK_ID", std::nullopt},
                    {"SNAP_NAME", std::nullopt}});
  }

  testing::ProcessResult run(std::vector<std::string> arguments) {
    return testing::runProcess(inHome(std::move(arguments)));
  }

  // The command as doctor is expected to print it, single quotes round the path included; changing
  // the quoting here or there breaks the comparison of the fixes.
  std::string installCommand() const {
    return "velto-host install-manifests --helper '" + helper_.string() + "'";
  }

  testing::TempDir home_;
  fs::path helper_;
};

struct DoctorRowCase {
  std::string browser;
  std::string install;  // "native" or "flatpak"
  std::string folder;   // relative to the home
  std::string manifest;
  std::string helper;
  bool ready;
  std::optional<std::string> fix;  // its beginning
  // Sandboxed: whether doctor replaced the copy first (null when there was none to look at).
  std::optional<bool> replaced = std::nullopt;
};

// `act` changes the shared home and later steps build on what earlier ones left, so the order in
// the table matters and a step cannot run alone.
struct DoctorStep {
  std::string name;
  std::function<void()> act;
  bool listening;
  std::vector<DoctorRowCase> rows;
};

TEST_F(VeltoHostDesktop, DoctorFollowsTheUsersPathRowByRow) {
  const fs::path native = home_ / ".config/chromium";
  const fs::path flatpak = home_ / ".var/app/org.chromium.Chromium/config/chromium";
  std::optional<int> listener;
  const auto ran = [&](const std::vector<std::string>& arguments, int status = 0) {
    const auto result = run(arguments);
    EXPECT_EQ(result.status, testing::ExitStatus::exitedWith(status)) << result.out << result.err;
    return result.out;
  };
  const DoctorStep steps[] = {
      {"Chromium installed, never started",
       [&] {
         // The installer names it, says why, makes no folder, and tells by its exit status that
         // nothing was written.
         const auto out = ran({"install-manifests", "--helper", helper_.string(), "--json"}, 3);
         EXPECT_NE(out.find(R"("outcome":"skipped")"), std::string::npos) << out;
         EXPECT_NE(out.find("never been started"), std::string::npos) << out;
         EXPECT_FALSE(fs::exists(home_ / ".config"));
       },
       false,
       {{"Chromium", "native", ".config/chromium/", "missing", "ok", false,
         "start Chromium once, then run: " + installCommand()}}},
      {"Chromium started once, manifests installed",
       [&] {
         fs::create_directories(native / "Default");
         const auto out = ran({"install-manifests", "--helper", helper_.string()});
         EXPECT_NE(out.find("written"), std::string::npos) << out;
       },
       false,
       {{"Chromium", "native", ".config/chromium/", "ok", "ok", true, std::nullopt}}},
      {"the application listening",
       [&] {
         fs::create_directories(home_ / "run/velto");
         listener = UnixSocket::listen((home_ / "run/velto/browser.sock").string()).value_or(-1);
       },
       true,
       {{"Chromium", "native", ".config/chromium/", "ok", "ok", true, std::nullopt}}},
      {"a Flatpak Chromium whose helper copy went stale, and doctor replaces it",
       [&] {
         ::close(*listener);
         fs::create_directories(flatpak);
         ran({"install-manifests", "--helper", helper_.string()});
         std::ofstream(helper_, std::ios::app) << "a newer build";
       },
       false,
       {{"Chromium", "native", ".config/chromium/", "ok", "ok", true, std::nullopt},
        {"Chromium", "flatpak", ".var/app/org.chromium.Chromium/config/chromium/", "ok", "ok", true,
         std::nullopt, true}}},
      {"a stale copy that a link planted in the sandbox stands for",
       [&] {
         // The link leads to a program of the user's: doctor writes nothing through it.
         home_.writeFile("Documents/VeltoBridge", "the user's own program\n");
         const fs::path copy = home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge";
         fs::remove(copy);
         fs::create_symlink(home_ / "Documents/VeltoBridge", copy);
         std::ofstream(helper_, std::ios::app) << ", and another";
       },
       false,
       {{"Chromium", "native", ".config/chromium/", "ok", "ok", true, std::nullopt},
        {"Chromium", "flatpak", ".var/app/org.chromium.Chromium/config/chromium/", "ok",
         "not executable", false, "the copy of the helper at ", false}}},
      {"the way out",
       [&] {
         fs::remove(home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge");
         EXPECT_EQ(testing::readFile(home_ / "Documents/VeltoBridge"), "the user's own program\n");
         const auto out = ran({"uninstall-manifests", "--json"});
         // One row per install, each removed.
         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
         EXPECT_NE(out.find(R"("outcome":"removed")"), out.rfind(R"("outcome":"removed")")) << out;
         EXPECT_FALSE(fs::exists(home_ / ".var/app/org.chromium.Chromium/velto"));
       },
       false,
       {{"Chromium", "native", ".config/chromium/", "missing", "ok", false, installCommand()},
        {"Chromium", "flatpak", ".var/app/org.chromium.Chromium/config/chromium/", "missing",
         "missing", false, installCommand()}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto json = run({"doctor", "--helper", helper_.string(), "--json"});
    const auto text = run({"doctor", "--helper", helper_.string()});
    std::vector<nlohmann::json> objects;
    for (std::size_t at = 0; at < json.out.size();) {
      const auto end = json.out.find('\n', at);
      auto value = ::browser_bridge::json::parse(json.out.substr(at, end - at));
      ASSERT_TRUE(value.has_value()) << json.out;
      objects.push_back(std::move(*value));
      at = end + 1;
    }
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects.front()["listening"], step.listening);
    EXPECT_TRUE(objects.back().contains("notes"));
    if (listener && *listener >= 0 && step.listening) {
      // Asked without connecting: no connection waits to be accepted.
      ::fcntl(*listener, F_SETFL, O_NONBLOCK);
      EXPECT_EQ(::accept(*listener, nullptr, nullptr), -1);
    }
    // The rows of the installs this step is about, then nothing else but browsers this machine
    // has installed and never ran in this home.
    bool allReady = true;
    std::size_t matched = 0;
    for (std::size_t i = 1; i + 1 < objects.size(); ++i) {
      const auto& row = objects[i];
      allReady = allReady && row["ready"] == true;
      const auto expected =
          std::find_if(step.rows.begin(), step.rows.end(), [&](const DoctorRowCase& c) {
            return row["browser"] == c.browser && row["install"] == c.install;
          });
      if (expected == step.rows.end()) {
        EXPECT_EQ(row["install"], "native") << row;
        EXPECT_FALSE(fs::exists(row["folder"].get<std::string>())) << row;
        continue;
      }
      ++matched;
      EXPECT_EQ(row["folder"], (home_ / expected->folder).string());
      EXPECT_EQ(row["manifest"], expected->manifest) << row;
      EXPECT_EQ(row["helper"], expected->helper) << row;
      EXPECT_EQ(row["ready"], expected->ready) << row;
      if (expected->replaced) {
        EXPECT_EQ(row["helperReplaced"], *expected->replaced) << row;
        // The --json run came first: the text run after it finds the copy current.
        if (*expected->replaced) {
          EXPECT_EQ(row["helperCurrent"], true) << row;
        } else {
          EXPECT_TRUE(row["helperNotReplaced"].is_string()) << row;
        }
      }
      if (!expected->fix) {
        EXPECT_TRUE(row["fix"].is_null()) << row;
      } else {
        ASSERT_TRUE(row["fix"].is_string()) << row;
        EXPECT_TRUE(row["fix"].get<std::string>().starts_with(*expected->fix)) << row;
      }
      // The same row in text: the browser, its install, its state and its folder on a line,
      // then the fix on the next.
      const std::string folder = row["folder"].get<std::string>();
      const auto at = text.out.find(folder + "\n");
      ASSERT_NE(at, std::string::npos) << text.out;
      const auto start = text.out.rfind('\n', at) + 1;
      const std::string shown = text.out.substr(start, at - start);
      EXPECT_TRUE(shown.starts_with(expected->browser + " ")) << shown;
      EXPECT_NE(shown.find(" " + expected->install), std::string::npos) << shown;
      EXPECT_NE(shown.find(" " + expected->manifest + " "), std::string::npos) << shown;
      EXPECT_NE(shown.find(expected->ready ? " yes " : " no "), std::string::npos) << shown;
      const auto next = at + folder.size() + 1;
      const std::string fixLine = text.out.substr(next, text.out.find('\n', next) - next);
      if (expected->fix) {
        EXPECT_TRUE(fixLine.starts_with("    fix: " + *expected->fix)) << fixLine;
      } else {
        EXPECT_FALSE(fixLine.starts_with("    fix: ")) << fixLine;
      }
    }
    EXPECT_EQ(matched, step.rows.size());
    EXPECT_EQ(json.status, testing::ExitStatus::exitedWith(allReady ? 0 : 1));
    EXPECT_EQ(text.status, json.status);
    EXPECT_NE(text.out.find(step.listening ? "the application is listening at "
                                           : "the application is not listening at "),
              std::string::npos)
        << text.out;
  }
}

// Installed as a package, upgraded: apt replaces the helper in /usr/libexec, never its copies in
// the sandboxes' folders of the users' homes. The service, as it starts, brings each copy to the
// installed helper's bytes; a link that a sandbox planted at a copy's place gets nothing written
// through it.
TEST_F(VeltoHostDesktop, TheServiceStartingAfterAnUpgradeReplacesTheSandboxesCopies) {
  // velto-host and the helper as the install rules place them, in a prefix of their own.
  const fs::path host = home_ / "usr/bin/velto-host";
  const fs::path installed = home_ / "usr/libexec/browser-bridge/VeltoBridge";
  fs::create_directories(host.parent_path());
  fs::create_directories(installed.parent_path());
  fs::copy_file(hostPath, host);
  fs::copy_file(helperPath, installed);
  fs::create_directories(home_ / ".var/app/org.chromium.Chromium/config/chromium");
  fs::create_directories(home_ / "snap/chromium/common/chromium");
  const fs::path flatpakCopy = home_ / ".var/app/org.chromium.Chromium/velto/VeltoBridge";
  const fs::path snapCopy = home_ / "snap/chromium/common/velto/VeltoBridge";
  const auto installManifests = testing::runProcess(inHome({"install-manifests"}, host));
  ASSERT_EQ(installManifests.status, testing::ExitStatus::exitedWith(0))
      << installManifests.out << installManifests.err;
  ASSERT_EQ(testing::readFile(flatpakCopy), testing::readFile(installed));

  // An upgrade: the package manager renames the new helper over the old one.
  const auto upgrade = [&](const std::string& release) {
    const fs::path next = installed.string() + ".dpkg-new";
    fs::copy_file(helperPath, next, fs::copy_options::overwrite_existing);
    std::ofstream(next, std::ios::app) << "\n" << release << "\n";
    fs::rename(next, installed);
  };
  // Starts `velto-host serve` and gives its log lines up to "bridge listening at", then ends it.
  const auto serve = [&] {
    ChildProcess process(inHome({"serve", "--json"}, host));
    std::vector<std::string> logged;
    while (auto line = process.readLine(20s)) {
      const auto value = ::browser_bridge::json::parse(*line);
      if (!value || !value->contains("log")) continue;
      logged.push_back((*value)["log"]["message"].get<std::string>());
      if (logged.back().starts_with("bridge listening at ")) break;
    }
    process.closeStdin();
    EXPECT_EQ(process.wait(20s), testing::ExitStatus::exitedWith(0));
    return logged;
  };
  const auto has = [](const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  };

  upgrade("# the security update");
  auto logged = serve();
  ASSERT_TRUE(has(logged, "bridge listening at ")) << ::testing::PrintToString(logged);
  for (const auto& copy : {flatpakCopy, snapCopy}) {
    EXPECT_EQ(testing::readFile(copy), testing::readFile(installed)) << copy;
    EXPECT_EQ(::access(copy.c_str(), X_OK), 0) << copy;
    EXPECT_TRUE(has(logged, "bridge helper copy replaced at " + copy.string()))
        << ::testing::PrintToString(logged);
  }

  // A sandbox that put a link at its copy's place, leading to a program of the user's.
  const fs::path users = home_.writeFile("Documents/VeltoBridge", "the user's own program\n");
  fs::remove(flatpakCopy);
  fs::create_symlink(users, flatpakCopy);
  upgrade("# the next update");
  logged = serve();
  EXPECT_EQ(testing::readFile(users), "the user's own program\n");
  EXPECT_EQ(fs::read_symlink(flatpakCopy), users);
  EXPECT_TRUE(has(logged, "bridge helper copy failed at " + flatpakCopy.string() + ": "))
      << ::testing::PrintToString(logged);
  EXPECT_EQ(testing::readFile(snapCopy), testing::readFile(installed));
}

// Installed as a package: install-manifests names the helper installed with velto-host (here the
// build's, next to it) without --helper, and the way out leaves no empty folder of the
// application's behind: uninstall-manifests removes the socket's folders when nothing is in them.
TEST_F(VeltoHostDesktop, InstallNamesTheInstalledHelperAndTheWayOutLeavesNoEmptyFolder) {
  fs::create_directories(home_ / ".config/chromium/Default");
  const fs::path manifest = home_ / ".config/chromium/NativeMessagingHosts/ai.omrik.velto.json";
  const auto install = run({"install-manifests"});
  EXPECT_EQ(install.status, testing::ExitStatus::exitedWith(0)) << install.out << install.err;
  // Canonical, because the installer is expected to name the resolved path. It must be the build's
  // helper beside velto-host, not the fixture's copy, which this run was not told about.
  EXPECT_EQ(testing::readFile(manifest),
            NativeHostManifest::data(fs::canonical(helperPath).string()));

  // These are the socket folders of both layouts, the Linux one and the Mac-style one. Both are
  // empty, so one uninstall must remove both and name them in its output.
  fs::create_directories(home_ / "run/velto");
  fs::create_directories(home_ / ".config/Velto");
  auto out = run({"uninstall-manifests"});
  EXPECT_EQ(out.status, testing::ExitStatus::exitedWith(0)) << out.out << out.err;
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(home_ / ".config/chromium/Default"));
  for (const auto* folder : {"run/velto", ".config/Velto"}) {
    EXPECT_FALSE(fs::exists(home_ / folder)) << folder;
    EXPECT_NE(out.out.find("removed the empty folder " + (home_ / folder).string()),
              std::string::npos)
        << out.out;
  }

  // A folder with anything in it stays, as does a link in a folder's place.
  home_.writeFile("run/velto/browser.sock", "");
  fs::create_directories(home_ / "elsewhere");
  // The link's target is empty, so a check that followed the link would take it for a removable
  // folder.
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".config/Velto");
  // There is no manifest left to remove by now, and that must still count as success.
  out = run({"uninstall-manifests", "--json"});
  EXPECT_EQ(out.status, testing::ExitStatus::exitedWith(0)) << out.out << out.err;
  EXPECT_EQ(out.out.find("{\"folder\""), std::string::npos) << out.out;
  EXPECT_TRUE(fs::exists(home_ / "run/velto/browser.sock"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".config/Velto"));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere"));
}

}  // namespace
}  // namespace browser_bridge
