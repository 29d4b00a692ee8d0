// What a host application does with the bridge service on its own main loop, the same on every
// loop (asio-host.cpp, glib-host.cpp, qt-host.cpp each bring theirs): on the loop, it creates and
// starts the service; a real helper (VeltoBridge, as a browser starts it) connects and greets; the
// host asks a verdict in the frontmost form while the extension reports the tap, a translation
// that the extension answers, and the status list; an observer fires. Then, with a verdict and a
// translation still waiting, it stops the service and quits the loop. Every callback records its
// thread; each must be the loop's, none may run once the loop has quit, and nothing a callback
// held may outlive the service and the loop.
//
//   <loop>-host HELPER
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <browser_bridge/BridgeMessage.hpp>
#include <browser_bridge/BrowserBridgeService.hpp>
#include <browser_bridge/Log.hpp>

extern char** environ;

namespace loop_host {

namespace bb = browser_bridge;

inline int failures = 0;

inline void check(bool holds, const std::string& what) {
  std::printf("%s %s\n", holds ? "ok  " : "FAIL", what.c_str());
  if (!holds) ++failures;
}

// Counts the objects that callbacks hold: none may be left once the service and the loop are gone.
struct Held {
  static inline std::atomic<int> alive{0};
  Held() { ++alive; }
  Held(const Held&) { ++alive; }
  ~Held() { --alive; }
};

// The browser's end of the helper: its standard input and output, framed as Chromium frames
// native messages (a 32-bit length in the machine's order, then the JSON text).
class Helper {
 public:
  Helper(const std::string& program, const std::string& socketPath) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("VELTO_BRIDGE_SOCKET=" + socketPath);
    environment.push_back("VELTO_BRIDGE_BROWSER=org.chromium.Chromium");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string origin = "chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/";
    char* argv[] = {const_cast<char*>(program.c_str()), origin.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Helper() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return pid_ > 0; }

  bool send(const bb::BridgeMessage& message) {
    std::lock_guard lock(writing_);
    const std::string text = message.encoded();
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    return input_ >= 0 &&
           ::write(input_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  // The next message the application sent, or nothing once the helper's output ends.
  std::optional<bb::BridgeMessage> receive() {
    std::uint32_t length = 0;
    if (!readAll(&length, sizeof length)) return std::nullopt;
    std::string text(length, '\0');
    if (!readAll(text.data(), length)) return std::nullopt;
    return bb::BridgeMessage::decode(text);
  }

  void closeInput() {
    std::lock_guard lock(writing_);
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }

 private:
  bool readAll(void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t got = ::read(output_, bytes, size);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::mutex writing_;
};

// One host application's run. `loop` is the service's loop; `quit` ends the loop's run.
class Scenario {
 public:
  Scenario(std::string helper, std::shared_ptr<bb::MainLoop> loop, std::function<void()> quit)
      : helperProgram_(std::move(helper)), loop_(std::move(loop)), quit_(std::move(quit)) {
    std::string folderTemplate =
        (std::filesystem::temp_directory_path() / "loop-host-XXXXXX").string();
    folder_ = ::mkdtemp(folderTemplate.data());
  }
  ~Scenario() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Called on the loop's thread, from a task of the loop, when it runs.
  void begin() {
    loopThread_ = std::this_thread::get_id();
    service_ = bb::BrowserBridgeService::create(loop_, folder_ + "/browser.sock", "2.4.0");
    service_->onBrowserGreeted = [this, held = Held()](const bb::BrowserKind& browser) {
      record("onBrowserGreeted");
      if (browser.name == "Chromium") greeted();
    };
    subscription_ = service_->observeConnections([this, held = Held()] {
      record("connections observer");
      ++connectionChanges_;
    });
    service_->start();
    check(service_->isListening(), "the service listens on the loop");
    helper_ = std::make_unique<Helper>(helperProgram_, folder_ + "/browser.sock");
    check(helper_->started(), "the helper started");
    // The extension: answers the first translation request, and only that one.
    reader_ = std::thread([this] {
      bool answered = false;
      while (auto message = helper_->receive()) {
        if (const auto* request = message->as<bb::TranslatePage>(); request && !answered) {
          answered = true;
          helper_->send(bb::Translated{request->id, true, "page"});
        }
      }
    });
    helper_->send(bb::Hello{1, "3.1", "Alt"});
  }

  // The loop has returned: the service goes, on this thread (the loop's, no longer running).
  void end() {
    ended_ = true;
    service_.reset();
    subscription_ = {};
    if (helper_) helper_->closeInput();
    if (reader_.joinable()) reader_.join();
    helper_.reset();
  }

  // After end(), and after the loop itself has gone.
  int report() {
    check(verdict_ == bb::TapVerdict::mine, "the reported tap's verdict is mine");
    check(translated_ == true, "the extension translated the page");
    check(statusConnected_, "the status list shows Chromium connected");
    check(connectionChanges_ > 0, "the connections observer fired");
    check(!offLoop_, "every callback ran on the loop's thread" +
                         (offLoop_ ? " (not " + *offLoop_ + ")" : std::string()));
    check(!afterQuit_, "no callback ran after the loop quit" +
                           (afterQuit_ ? " (" + *afterQuit_ + " did)" : std::string()));
    check(Held::alive == 0, "nothing the callbacks held is left (" +
                                std::to_string(Held::alive.load()) + " objects)");
    std::printf("%s\n", failures == 0 ? "loop host: all checks hold" : "loop host: FAILED");
    return failures == 0 ? 0 : 1;
  }

 private:
  void record(const std::string& what) {
    if (std::this_thread::get_id() != loopThread_ && !offLoop_) offLoop_ = what;
    if (ended_ && !afterQuit_) afterQuit_ = what;
  }

  void greeted() {
    // The extension reports the tap; the host asks about it, naming the frontmost application.
    const bb::Instant tapAt = bb::currentInstant();
    helper_->send(bb::Tap{tapAt, bb::TapResult::mine});
    service_->verdict(tapAt, "org.chromium.Chromium",
                      [this, held = Held()](bb::TapVerdict verdict) {
                        record("verdict");
                        verdict_ = verdict;
                        translate();
                      });
  }

  void translate() {
    service_->translatePage(bb::Point{640, 360}, "org.chromium.Chromium", bb::Seconds(5),
                            [this, held = Held()](bool ok) {
                              record("translatePage");
                              translated_ = ok;
                              for (const auto& row : service_->statuses()) {
                                if (row.browser.name == "Chromium" && row.connected) {
                                  statusConnected_ = true;
                                }
                              }
                              leaveWithWorkPending();
                            });
  }

  // A verdict that waits for its deadline and a translation nobody answers, then stop() and the
  // loop's quit: neither may complete now, on any thread.
  void leaveWithWorkPending() {
    service_->verdict(bb::currentInstant(), "org.chromium.Chromium",
                      [this, held = Held()](bb::TapVerdict) { record("pending verdict"); });
    service_->translatePage(bb::Point{1, 1}, "org.chromium.Chromium", bb::Seconds(30),
                            [this, held = Held()](bool) { record("pending translation"); });
    service_->stop();
    quit_();
  }

  const std::string helperProgram_;
  const std::shared_ptr<bb::MainLoop> loop_;
  const std::function<void()> quit_;
  std::string folder_;
  std::shared_ptr<bb::BrowserBridgeService> service_;
  bb::Subscription subscription_;
  std::unique_ptr<Helper> helper_;
  std::thread reader_;
  std::thread::id loopThread_;
  bool ended_ = false;
  std::optional<bb::TapVerdict> verdict_;
  std::optional<bool> translated_;
  bool statusConnected_ = false;
  int connectionChanges_ = 0;
  std::optional<std::string> offLoop_;
  std::optional<std::string> afterQuit_;
};

}  // namespace loop_host
