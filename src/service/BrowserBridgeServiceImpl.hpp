#pragma once

// The inside of the bridge service: its state and the work it does on the loop's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/BrowserBridgeService.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/SandboxKind.hpp"
#include "browser_bridge/TapArbiter.hpp"
#include "platform/ThreadSafety.hpp"

namespace browser_bridge {

class BridgeSocketServer;
class ConnectionIndex;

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

  using Frontmost = BrowserBridgeService::Frontmost;

  // A one-shot completion, called on the loop's thread.
  template <typename T>
  using Completion = MoveOnlyFunction<void(T)>;

  // A random 128-bit key of a waiting request.
  struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const Uuid&) const = default;
  };

  // The timer of a waiting request, owned by the request: destroying it cancels the wait.
  using Timer = MainLoop::Timer;

  struct Waiter {
    Instant tapAt;
    Frontmost frontmost;
    Instant start;
    Completion<TapVerdict> completion;
    std::unique_ptr<Timer> timer;
  };

  struct PendingTranslation {
    std::map<std::int64_t, ConnectionID> outstanding;  // request id -> connection id
    Completion<bool> completion;
    std::unique_ptr<Timer> timer;
    std::uint64_t generation = 0;  // of the server the requests went through
  };

  // Whether `cancellation` was asked already; nothing when there is none.
  static bool cancelRequested(const Cancellation& cancellation);
  // Hands later cancellations of `cancellation` to the loop, for the request `key`; a
  // cancellation asked meanwhile is handed over at once.
  void armCancellation(const Cancellation& cancellation, Uuid key);

  Uuid newUuid();

  // Which start() made the server an event came from: 1 for the first server, then 2, ...
  using Generation = std::uint64_t;

  // The browser a connection from a sandbox is pinned to: the catalog browser of that sandbox,
  // or none (a sandbox that is no catalog browser, or a peer that could not be looked at).
  using Pin = std::optional<std::string>;

  // Who opened a connection, as its listener or its process says: the browser it is pinned to
  // (none for the user's own unsandboxed processes, which are trusted with their greeting), and
  // the sandbox whose log budget it shares (empty for those processes).
  struct Origin {
    std::optional<Pin> pin;
    std::string sandbox;
  };
  static Origin originOf(SandboxKind sandbox, const std::string& name);

  // The members of the same names, on the loop's thread.
  void start();
  void stop();
  void setGreetingDeadline(Seconds deadline);
  bool isListening() const;
  const Connections& connections() const;
  const std::vector<BrowserPresence>& presence() const;
  const Sightings& sightings() const;
  void setSightings(Sightings sightings);
  Subscription observeConnections(ObserverList::Observer observer);
  Subscription observePresence(ObserverList::Observer observer);
  Subscription observeSightings(ObserverList::Observer observer);
  Subscription observeIsListening(ObserverList::Observer observer);
  Subscription observeStatuses(ObserverList::Observer observer);
  std::vector<Connection> greetedConnections(std::optional<std::string_view> bundleID) const;
  bool isConnected(std::optional<std::string_view> bundleID) const;
  void received(std::string_view line, ConnectionID id);
  bool awaitsTap(std::optional<std::string_view> frontmostBundleID) const;
  std::vector<BrowserStatus> statuses() const;
  std::string connectExtensionID(const BrowserKind& browser) const;
  std::vector<NativeHostManifest::InstallResult> installHostManifests(
      const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
      FileManager& fileManager, std::span<const std::string> extraExtensionIDs);
  void refreshPresence(const std::filesystem::path& applicationSupport,
                       const FileManager& fileManager,
                       std::span<const std::string> extraExtensionIDs);

  void checkMainThread() const { owner_.checkLoopThread(); }
  void opened(ConnectionID id, Generation generation, Origin origin);
  void sandboxesChanged();
  void closed(ConnectionID id);
  // The clock as one batch of lines reads it: once, at the first line that asks.
  struct BatchClock {
    std::optional<Instant> read;
    Instant now() {
      if (!read) read = currentInstant();
      return *read;
    }
  };
  void received(std::string_view line, ConnectionID id, Generation generation, BatchClock& clock);
  void greeted(ConnectionID id, Generation generation, const Hello& hello);
  // The greeted connections of `bundleID` that belong to the current server, the only ones a
  // request may be sent to; none while stopped. An entry left by an earlier server (its close
  // not handled yet) may share its id with a new connection of the current one.
  std::vector<ConnectionID> requestTargets(std::optional<std::string_view> bundleID) const;
  // Brings the indexes up to date with the registry entry and pin of `id`.
  void reindex(ConnectionID id);
  // The browser a report on connection `id` of server `generation` speaks for.
  TapSource tapSource(ConnectionID id, Generation generation) const;
  void tapReported(const Tap& tap, ConnectionID id, Generation generation, Instant now);
  // The kept report that answers `waiter`, taken from the arbiter, or nothing.
  std::optional<TapReport> takeReport(const Waiter& waiter);
  void answered(const Translated& answer, ConnectionID from, Generation generation);

  void beginVerdict(Instant tapAt, Frontmost frontmost, const Cancellation& cancellation,
                    Completion<TapVerdict> completion);
  void finishVerdict(Waiter& waiter, TapVerdict verdict);
  void beginTranslation(Point point, const std::optional<std::string>& bundleID, Seconds timeout,
                        const Cancellation& cancellation, Completion<bool> completion);
  void dropTranslations(ConnectionID id);
  void resolveTranslation(const Uuid& key, bool ok, const std::string& reason);
  void cancelWaiting(const Uuid& key);
  // Runs `action` on the loop's thread after `after`, unless the timer returned goes first; it
  // holds the service weakly, so a timer left pending keeps nothing alive.
  std::unique_ptr<Timer> startTimer(Seconds after, std::function<void(Impl&)> action);

  void setIsListening(bool listening);
  void connectionsChanged();
  void greetingOverdue(ConnectionID id, Generation generation);
  // Logs `line` about connection `id` within its budget of lines.
  void logAbout(ConnectionID id, const std::string& line);
  // The summary of the lines of `id` that the budget dropped, if any.
  void logDropped(ConnectionID id);
  // Whether the log takes one more line about a connection of `sandbox` in this interval.
  bool sandboxMayLog(const std::string& sandbox);
  // The summary of the lines about `sandbox`'s connections that its budget dropped, if any.
  void logSandboxDropped(const std::string& sandbox);
  // Forgets the budget of `sandbox` (after its summary) once it has no connection left and its
  // interval has ended.
  void forgetSandboxBudgetIfIdle(const std::string& sandbox);
  // A connection of `sandbox` (none when empty) opened, or closed.
  void joinSandboxBudget(const std::string& sandbox);
  void leaveSandboxBudget(const std::string& sandbox);

  BrowserBridgeService& owner_;
  const std::shared_ptr<MainLoop> loop_;
  const std::string socketPath_;
  const std::string appVersion_;
  // The application's status as every new connection is told it, encoded once: it changes only
  // with the service.
  const Bytes appStatusLine_;
  const Logger log_{"ai.omrik.velto", "bridge"};

  Connections connections_;
  // The greeted connections, and those of them with the key "Alt", by the applications they
  // belong to (see greetedConnections).
  std::unique_ptr<ConnectionIndex> greetedIndex_;
  std::unique_ptr<ConnectionIndex> altIndex_;
  std::vector<BrowserPresence> presence_;
  Sightings sightings_;
  bool isListening_ = false;
  std::unique_ptr<BridgeSocketServer> server_;
  // Listening sockets of server_ inside sandboxed browsers' runtime folders, while listening.
  std::unique_ptr<SandboxListeners> sandboxListeners_;
  std::unique_ptr<SandboxWatch> sandboxWatch_;  // while listening
  // Connections from a sandbox and the browser each is pinned to, whatever its greeting says
  // (same keys as connections_, for those from a sandbox only).
  std::map<ConnectionID, Pin> pins_;
  // What each connection's tap reports speak for, worked out at its first report after it
  // opened, greeted or was pinned (reindex forgets it), with the server it came from.
  struct KnownTapSource {
    Generation generation;
    TapSource source;
    TapArbiter::SourceKey key;
  };
  std::unordered_map<ConnectionID, KnownTapSource> tapSources_;
  Generation serverGeneration_ = 0;  // of the server started last
  // The generation of the server each registry entry came from (same keys as connections_).
  std::map<ConnectionID, Generation> generations_;
  Seconds greetingDeadline_ = defaultGreetingDeadline;
  // Each connection's use of its log budget in the current interval.
  struct LogBudget {
    BootClock::time_point intervalStart{};
    int lines = 0;
    std::int64_t dropped = 0;
    std::string sandbox;  // whose budget it also draws on; empty for none
  };
  std::map<ConnectionID, LogBudget> logBudgets_;
  // Each sandbox's use of its log budget in the current interval. The summary timer runs while
  // lines are being dropped.
  struct SandboxLogBudget {
    BootClock::time_point intervalStart{};
    int lines = 0;
    std::int64_t dropped = 0;
    std::unique_ptr<Timer> summary;
    std::size_t connections = 0;  // open, of this sandbox
  };
  std::map<std::string, SandboxLogBudget> sandboxLogBudgets_;
  std::size_t sandboxBudgetsKept_ = 0;  // the budgets kept after the last look for idle ones
  TapArbiter arbiter_;
  std::map<Uuid, Waiter> waiters_;
  std::map<Uuid, PendingTranslation> translations_;
  std::map<std::int64_t, Uuid> requestOwners_;
  std::int64_t nextRequestID_ = 1;
  std::mt19937_64 random_;

  ObserverList connectionsObservers_;
  ObserverList presenceObservers_;
  ObserverList sightingsObservers_;
  ObserverList isListeningObservers_;
  ObserverList statusesObservers_;
};

}  // namespace browser_bridge
