// Runs the VeltoSafari program as Safari's stand-in would: request lines in, reply lines out.

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace browser_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::ProcessOptions;
using testing::TempDir;

constexpr std::string_view kError = R"({"error":"unknown message"})";
const fs::path kProgram = fs::path(BB_BINARY_DIR) / "bin" / "VeltoSafari";

class VeltoSafari : public ::testing::Test {
 protected:
  VeltoSafari() {
    // An xdg-open of our own comes first in PATH and notes each URL it is given.
    const fs::path opener = home.writeFile("bin/xdg-open",
                                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED_LOG\"\n"
                                           "echo 'stray output of the opener'\n");
    fs::permissions(opener, fs::perms::owner_all);
    options.program = kProgram;
    options.environment = {
        {"XDG_DATA_HOME", (home / "data").string()},
        {"HOME", home.path().string()},
        {"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
        {"OPENED_LOG", (home / "opened.log").string()},
    };
  }

  fs::path container() const { return home / "data/group-containers/KT3W8NZR5V.ai.omrik.velto"; }

  // The lines the opener logged, once it has logged `count` of them (or a generous deadline has
  // passed: it runs in the background).
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      lines.clear();
      if (fs::exists(home / "opened.log")) {
        std::istringstream in(testing::readFile(home / "opened.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  TempDir home;
  ProcessOptions options;
};

TEST_F(VeltoSafari, AnswersEachLineAsItComes) {
  fs::create_directories(container());
  const std::string secret = "s3cr3t-token";
  home.writeFile(container() / "safari-account.json",
                 R"({"token":")" + secret + R"(","user":"me@example.com"})");

  ChildProcess child(options);
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"type":"account"})", R"({"token":")" + secret + R"("})"},
      {"not json at all", std::string(kError)},
      {"", std::string(kError)},
      {R"({"type":"Account"})", std::string(kError)},
      {R"({"type":7})", std::string(kError)},
      {R"({})", std::string(kError)},
      {R"("account")", std::string(kError)},
      {R"([{"type":"account"}])", std::string(kError)},
      {R"({"type":"signIn","from":"popup"})", R"({"ok":true})"},
      {"  {\"type\" : \"account\"}  \r", R"({"token":")" + secret + R"("})"},
  };
  for (const auto& [request, reply] : exchanges) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(child.writeStdin(request + "\n"));
    EXPECT_EQ(child.readLine(), reply);  // answered before the next request is sent
  }
  // The file is read afresh for every request.
  fs::remove(container() / "safari-account.json");
  ASSERT_TRUE(child.writeStdin("{\"type\":\"account\"}\n"));
  EXPECT_EQ(child.readLine(), R"({"token":null})");

  child.closeStdin();
  EXPECT_EQ(child.readStdoutToEnd(), "");
  EXPECT_EQ(child.wait(), ExitStatus::exitedWith(0));
  EXPECT_EQ(child.stderrText(), "");
  EXPECT_EQ(opened(1), std::vector<std::string>{"velto://sign-in"});
}

TEST_F(VeltoSafari, WithoutAContainerThereIsNoToken) {
  const auto result =
      testing::runProcess(options, "{\"type\":\"account\"}\n{\"type\":\"account\"}");
  EXPECT_EQ(result.status, ExitStatus::exitedWith(0));
  // The last request needs no line feed.
  EXPECT_EQ(result.out, "{\"token\":null}\n{\"token\":null}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(VeltoSafari, OverlongAndBinaryLinesGetTheErrorReply) {
  fs::create_directories(container());
  home.writeFile(container() / "safari-account.json", R"({"token":"t"})");
  std::string input = "{\"type\":\"account\",\"pad\":\"" + std::string(3 << 20, 'x') + "\"}\n";
  input += std::string("\x00\xFF\xFE{\n", 5);
  input += "{\"type\":\"account\"}\n";
  const auto result = testing::runProcess(options, input);
  EXPECT_EQ(result.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(result.out, std::string(kError) + "\n" + std::string(kError) + "\n{\"token\":\"t\"}\n");
}

TEST_F(VeltoSafari, DeeplyNestedRequestsGetTheErrorReplyAndServingGoesOn) {
  fs::create_directories(container());
  home.writeFile(container() / "safari-account.json", R"({"token":"t"})");
  // Well under the 1 MiB line limit, far deeper than any reader may recurse.
  constexpr std::size_t kDepth = 300'000;
  const std::string deepArray = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string deepMember =
      R"({"type":"account","x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  std::string unclosed = R"({"type":"account")";
  for (std::size_t level = 0; level < kDepth / 4; ++level) unclosed += R"(,"x":{"y":1)";
  const std::string input =
      deepArray + "\n" + deepMember + "\n" + unclosed + "\n" + "{\"type\":\"account\"}\n";
  const auto result = testing::runProcess(options, input);
  EXPECT_EQ(result.status, ExitStatus::exitedWith(0));
  const std::string error = std::string(kError) + "\n";
  EXPECT_EQ(result.out, error + error + error + "{\"token\":\"t\"}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(VeltoSafari, EmptyInputEndsAtOnce) {
  const auto result = testing::runProcess(options, "");
  EXPECT_EQ(result.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(result.out, "");
}

// Arguments never reach the handler: --help and --version print and end without reading a
// request; anything else is refused with a one-line reason.
TEST_F(VeltoSafari, ArgumentsAreHelpVersionOrRefused) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: VeltoSafari\n"},
      {{"-h"}, 0, "usage: VeltoSafari\n"},
      {{"--version"}, 0, "VeltoSafari "},
      {{"-V"}, 0, "VeltoSafari "},
      {{"--bogus"}, 2, ""},
      {{"--help", "--version"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " (" + std::to_string(c.arguments.size()) + ")");
    options.arguments = c.arguments;
    const auto result = testing::runProcess(options, "{\"type\":\"signIn\"}\n");
    EXPECT_EQ(result.status, ExitStatus::exitedWith(c.status));
    EXPECT_TRUE(result.out.starts_with(c.outStart)) << result.out;
    EXPECT_EQ(("\n" + result.out).find("\n{\"ok\":true}\n"), std::string::npos)
        << "a request was answered";
    if (c.status != 0) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
  EXPECT_EQ(opened(0), std::vector<std::string>());
}

}  // namespace
}  // namespace browser_bridge
