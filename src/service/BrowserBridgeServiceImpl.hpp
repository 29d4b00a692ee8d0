#pragma once

// The inside of the bridge service: its parts, and their lifecycle. Owns the socket server and
// its sandboxes' listeners while listening, the service's parts (registry, log budgets, tap
// verdicts, translations, statuses) and its observers. Runs on the loop's thread: the server hands
// each turn's events there in one work item, holding the service weakly. Routes every message a
// peer sends to the part it concerns; refuses to send anything through a later server on account of
// an earlier server's connection, whose id may name another connection there.

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/SandboxKind.hpp"
#include "platform/ThreadSafety.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/BrowserStatuses.hpp"
#include "service/ConnectionRegistry.hpp"
#include "service/LogBudgets.hpp"
#include "service/PageTranslations.hpp"
#include "service/ServiceParts.hpp"
#include "service/TapVerdicts.hpp"

namespace browser_bridge {

class SandboxListeners;
class SandboxWatch;

// What a Cancellation shares between its copies, the thread that cancels and the operation.
struct Cancellation::State {
  platform::Mutex mutex;
  bool requested BB_GUARDED_BY(mutex) = false;
  // Set by the operation once it waits, on the loop's thread: hands the cancellation to the loop.
  std::function<void()> hook BB_GUARDED_BY(mutex);
};

class BrowserBridgeService::Impl {
 public:
  Impl(BrowserBridgeService& owner, std::shared_ptr<MainLoop> loop, std::string socketPath,
       std::string appVersion);
  ~Impl();

  // Who opened a connection, as its listener or its process says: the browser it is pinned to
  // (none for the user's own unsandboxed processes, which are trusted with their greeting), and
  // the sandbox whose log budget it shares (empty for those processes).
  struct Origin {
    std::optional<ConnectionRegistry::Pin> pin;
    std::string sandbox;
  };
  static Origin originOf(SandboxKind sandbox, const std::string& name);

  // The members of the same names, on the loop's thread.
  void start();
  void stop();
  void sandboxesChanged();
  void beginVerdict(Instant tapAt, Frontmost frontmost, const Cancellation& cancellation,
                    Completion<TapVerdict> completion);
  void beginTranslation(Point point, const std::optional<std::string>& bundleID, Seconds timeout,
                        const Cancellation& cancellation, Completion<bool> completion);
  // Runs `task` at once on the loop's thread, else posts it there.
  void runOnLoopSoon(MainLoop::Task task) {
    if (loop_->isLoopThread()) {
      task();
    } else {
      loop_->post(std::move(task));
    }
  }

  // The clock as one batch of lines reads it: once, at the first line that asks.
  struct BatchClock {
    std::optional<Instant> read;
    Instant now() {
      if (!read) read = currentInstant();
      return *read;
    }
  };
  // The server's events, each from server `generation`.
  void opened(ConnectionID id, ServerGeneration generation, Origin origin);
  void received(std::string_view line, ConnectionID id, ServerGeneration generation,
                BatchClock& clock);
  // As received(), from a caller that checked the thread already.
  void receivedOnLoop(std::string_view line, ConnectionID id, ServerGeneration generation,
                      BatchClock& clock);
  // One turn's events of server `generation`, in order.
  void handle(const BridgeSocketServer::Events& events, ServerGeneration generation);
  void greetingOverdue(ConnectionID id, ServerGeneration generation);
  void closed(ConnectionID id);

  void setIsListening(bool listening);
  void connectionsChanged();

  BrowserBridgeService& owner_;
  const std::shared_ptr<MainLoop> loop_;
  const std::string socketPath_;
  const std::string appVersion_;
  // The application's status as every new connection is told it, encoded once: it changes only
  // with the service.
  const Bytes appStatusLine_;
  const Logger log_{"ai.omrik.velto", "bridge"};

  ConnectionRegistry registry_;
  LogBudgets budgets_;
  TapVerdicts verdicts_;
  PageTranslations translations_;
  BrowserStatuses browsers_;

  bool isListening_ = false;
  std::unique_ptr<BridgeSocketServer> server_;
  // Listening sockets of server_ inside sandboxed browsers' runtime folders, while listening.
  std::unique_ptr<SandboxListeners> sandboxListeners_;
  std::unique_ptr<SandboxWatch> sandboxWatch_;  // while listening
  ServerGeneration serverGeneration_ = 0;       // of the server started last
  Seconds greetingDeadline_ = defaultGreetingDeadline;
  std::mt19937_64 random_;
  // The most connections open since the registry was last empty; the allocator is trimmed when
  // it empties after at least `trimAfterOpen`.
  std::size_t mostOpen_ = 0;
  static constexpr std::size_t trimAfterOpen = 16;

  ObserverList connectionsObservers_;
  ObserverList presenceObservers_;
  ObserverList sightingsObservers_;
  ObserverList isListeningObservers_;
  ObserverList statusesObservers_;

 private:
  void greeted(ConnectionID id, ServerGeneration generation, const Hello& hello);
  void tapReported(const Tap& tap, ConnectionID id, ServerGeneration generation, Instant now);
  // A key that no waiting request has.
  RequestKey newKey();
  // Whether `cancellation` was asked already.
  static bool cancelRequested(const Cancellation& cancellation);
  // Hands later cancellations of `cancellation` to the loop, for the request `key`; a
  // cancellation asked meanwhile is handed over at once.
  void armCancellation(const Cancellation& cancellation, RequestKey key);
  // Ends the request waiting under `key`, whichever part it waits in.
  void cancelWaiting(RequestKey key);
  // The timers of the parts: each holds the service weakly.
  StartTimer timers();
  // Hands the server's events to the loop's thread.
  void connect(BridgeSocketServer& server, ServerGeneration generation);
};

}  // namespace browser_bridge
