// Feeds arbitrary lines to the bridge service as if they came from its connections. The first
// byte of each line picks the connection (ids 1 to 6, of which 1 to 4 greeted first; the others
// are unknown to the registry). Whatever arrives, the registry stays consistent, the status list
// stays well formed, a verdict completes at most once and only a report completes it before its
// deadline, and nothing crashes.
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_bridge/Log.hpp"
#include "browser_bridge/asio/AsioLoop.hpp"

using namespace browser_bridge;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    setLogSink([](const LogRecord&) {});
    return true;
  }();
  (void)quiet;

  // The completions' flags outlive the context, whose destruction may drop handlers.
  bool fixedDone = false;
  bool laterDone = false;
  bool pastDone = false;
  asio::io_context io;
  auto service = BrowserBridgeService::create(io.get_executor(), "/nonexistent/bridge.sock", "1");
  service->received(R"({"t":"hello","browser":"com.google.Chrome","key":"Alt",)"
                    R"("origin":"chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/"})",
                    1);
  service->received(R"({"t":"hello","browser":"com.google.Chrome"})", 2);
  service->received(R"({"t":"hello","browser":"com.microsoft.edgemac"})", 3);
  service->received(R"({"t":"hello"})", 4);
  // Two waiting verdicts and their timers, so that tap reports meet a waiter: one for a tap now,
  // and one for a tap at a fixed instant (2100-01-01, 4102444800000 ms) that inputs can name.
  // The second one's deadline is decades away, so only a report can complete it.
  service->verdict(currentInstant(), [](TapVerdict) {});
  service->verdict(instantFromMilliseconds(4102444800000.0), [&fixedDone](TapVerdict verdict) {
    check(!fixedDone && verdict != TapVerdict::timeout);
    fixedDone = true;
  });
  io.poll();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::int64_t id = 1 + static_cast<unsigned char>(line.front()) % 6;
    service->received(line.substr(1), id);
  }
  io.poll();

  // Verdicts begun after the lines: one for a tap one second after the fixed instant, which the
  // reports kept from the lines may answer at once (the closest within the window), and one for
  // a tap at the epoch, whose deadline has long passed: it completes at once, answered by a kept
  // report near the epoch or else timed out.
  service->verdict(instantFromMilliseconds(4102444801000.0), [&laterDone](TapVerdict verdict) {
    check(!laterDone && verdict != TapVerdict::timeout);
    laterDone = true;
  });
  service->verdict(instantFromMilliseconds(0.0), [&pastDone](TapVerdict) {
    check(!pastDone);
    pastDone = true;
  });
  io.poll();
  check(pastDone);

  for (const auto& [id, connection] : service->connections()) check(connection.id == id);
  for (const auto& connection : service->greetedConnections("com.google.Chrome")) {
    check(connection.greeted);
  }
  const auto statuses = service->statuses();
  for (const auto& status : statuses) {
    check(status.extensionID.has_value());
    check(status.connected || status.installed);
  }
  (void)service->awaitsTap("com.google.Chrome");
  return 0;
}
