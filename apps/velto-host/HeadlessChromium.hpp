#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto_host {

using namespace std::chrono_literals;

// The demo extension shipped beside velto-host: its id follows from the public key in its
// manifest (SHA-256 of the DER key, first 32 hex digits mapped 0-f to a-p).
namespace DemoExtension {

inline constexpr std::string_view id = "hlppfbpjjlgggpeedcpfhgahmmmpblbg";
inline constexpr std::string_view origin = "chrome-extension://hlppfbpjjlgggpeedcpfhgahmmmpblbg/";
// The folder's name next to the velto-host executable (the build copies it there).
inline constexpr std::string_view folderName = "velto-demo-extension";

// The extension's folder: next to the running executable (the build's copy), else the installed
// copy (<prefix>/share/browser-bridge/velto-demo-extension, found from <prefix>/bin), else the
// copy in the source tree the program was built from; nothing when none holds a manifest.json.
std::optional<std::filesystem::path> locate();

}  // namespace DemoExtension

// Where Debian installs the browser binary (run directly: the /usr/bin wrapper adds flags and
// environment of its own).
inline constexpr std::string_view defaultChromiumPath = "/usr/lib/chromium/chromium";

// How to start the browser.
struct ChromiumOptions {
  std::filesystem::path executable{std::string(defaultChromiumPath)};
  // A program and its first arguments that start the browser instead of `executable`, such as
  // {"/usr/bin/flatpak", "run", "<app id>"}; the browser's flags follow them. The pipe descriptors
  // 3 and 4 must reach the browser through it.
  std::vector<std::string> launcher;
  // Must exist; holds NativeMessagingHosts/. Empty: the browser's own default.
  std::filesystem::path userDataDir;
  // Loaded unpacked; nothing loaded when empty.
  std::filesystem::path extensionDir;
  // Variables added to (or replacing in) this process's environment; they reach the native
  // host, which the browser starts with its own environment.
  std::map<std::string, std::string> environment;
  // Where the browser's own chatter on stdout/stderr goes; /dev/null when empty.
  std::filesystem::path outputLog;
};

// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// the browser reads NUL-terminated JSON on its fd 3 and writes on its fd 4).
//
// The browser runs in a session of its own, so that it and everything it starts (renderers,
// native hosts) can be found and ended one process id at a time. Launching makes this process a
// child subreaper (prctl), so native hosts that outlive the browser are reaped here rather than
// left as zombies, and ignores SIGPIPE for the whole process. The browser gets SIGKILL should the
// launching thread die without closing it.
//
// Not copyable; use from one thread. Every call blocks at most for its timeout. The destructor
// calls close().
class HeadlessChromium {
 public:
  // Starts the browser; an error text when it cannot be started (missing binary, no pipes).
  static std::expected<std::unique_ptr<HeadlessChromium>, std::string> launch(
      const ChromiumOptions& options);

  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one protocol command (to the browser, or to an attached target's `sessionId`) and
  // waits for its answer: the "result" object, or an error text (the protocol's error message,
  // a closed pipe, or the timeout). Events read meanwhile are dropped.
  std::expected<nlohmann::json, std::string> call(
      const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
      const std::optional<std::string>& sessionId = {}, std::chrono::milliseconds timeout = 10s);

  // Waits until the service worker of extension `extensionID` is listed, attaches to it
  // (flattened) and keeps the session for evaluate(). An error text when the worker does not
  // show up within `timeout`.
  std::expected<void, std::string> attachServiceWorker(std::string_view extensionID,
                                                       std::chrono::milliseconds timeout = 20s);

  // Evaluates `expression` in the attached service worker (promises awaited) and gives its
  // value, or an error text (exception in the script, not attached, timeout).
  std::expected<nlohmann::json, std::string> evaluate(const std::string& expression,
                                                      std::chrono::milliseconds timeout = 10s);

  // Evaluates `expression` every 20 ms until it gives true; an error text when `timeout` passes
  // first or the browser goes away.
  std::expected<void, std::string> waitUntil(const std::string& expression,
                                             std::chrono::milliseconds timeout = 10s);

  // The processes of the browser's session still running (zombies left out), the browser first
  // when it runs. Crash handlers, which leave the session, count when they are our children.
  std::vector<pid_t> sessionProcesses() const;

  // Ends the browser: asks it to close, then SIGTERM, then SIGKILL to whatever of its session is
  // left, one process id at a time, and reaps what this process may reap. True when nothing of
  // the session runs afterwards. Idempotent.
  bool close(std::chrono::milliseconds grace = 5s);

 private:
  HeadlessChromium() = default;
  std::optional<nlohmann::json> readMessage(std::chrono::steady_clock::time_point deadline);
  bool browserExited(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int toBrowser_ = -1;    // our end of the browser's fd 3
  int fromBrowser_ = -1;  // our end of the browser's fd 4
  std::string buffer_;
  std::int64_t nextId_ = 1;
  std::optional<std::string> session_;
};

}  // namespace velto_host
