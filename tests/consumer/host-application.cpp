// A host application: runs the bridge service until SIGINT or SIGTERM, in the folder it is given.
//
//   host-application FOLDER [HELPER]
//
// It listens at FOLDER/browser.sock and writes host manifests, naming HELPER (default: the
// helper of the Debian package), only into browsers' data folders under FOLDER: nothing outside
// FOLDER changes. A helper reaches it with VELTO_BRIDGE_SOCKET=FOLDER/browser.sock.
#include <cstdio>
#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "browser_bridge/Log.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"

using namespace browser_bridge;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [HELPER]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path helper =
      argc > 2 ? argv[2] : "/usr/libexec/browser-bridge/VeltoBridge";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time, also into a file or a pipe
  setLogSink([](const LogRecord& record) { std::printf("log: %s\n", record.message.c_str()); });

  asio::io_context mainLoop;  // run by the application's main thread
  auto bridge = BrowserBridgeService::create(mainLoop.get_executor(),
                                             (folder / "browser.sock").string(), "2.4.0");
  bridge->onBrowserGreeted = [](const BrowserKind& browser) {
    std::printf("%s is connected\n", browser.name.c_str());
  };
  bridge->start();
  bridge->installHostManifests(helper, folder);

  // With a callback: runs on the main thread once the verdict is known, at the latest about
  // 0.15 s after the tap. Naming the frontmost application (as for awaitsTap) lets only its own
  // extension's reports count.
  bridge->verdict(currentInstant(), "com.google.Chrome", [](TapVerdict verdict) {
    std::printf("tap: %s\n", std::string(rawValue(verdict)).c_str());
  });

  // With co_await, in a coroutine on the main thread.
  asio::co_spawn(
      mainLoop,
      [bridge]() -> asio::awaitable<void> {
        const bool translated = co_await bridge->translatePage(Point{640, 360}, "com.google.Chrome",
                                                               Seconds(3), asio::use_awaitable);
        std::printf("translated: %s\n", translated ? "yes" : "no");
      },
      asio::detached);

  // Serves until interrupted; then stops listening, and the loop runs out of work.
  asio::signal_set signals(mainLoop, SIGINT, SIGTERM);
  signals.async_wait([bridge](const std::error_code& error, int) {
    if (!error) bridge->stop();
  });
  std::printf("serving at %s until interrupted\n", bridge->socketPath().c_str());
  mainLoop.run();
  std::printf("stopped\n");
}
