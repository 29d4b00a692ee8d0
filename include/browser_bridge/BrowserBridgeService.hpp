#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser_bridge/AsioPrelude.hpp"  // before any Asio header

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "browser_bridge/BridgeMessage.hpp"
#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/MoveOnlyFunction.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Observable.hpp"
#include "browser_bridge/SandboxKind.hpp"
#include "browser_bridge/TapArbiter.hpp"

namespace browser_bridge {

class BridgeSocketServer;
class ConnectionIndex;

// One helper connection as the service knows it: the server's id and what the extension said in
// its greeting. A plain value.
struct Connection {
  std::int64_t id = 0;
  std::optional<std::string> browserBundleID;
  std::optional<std::string> origin;
  std::optional<std::string> extensionVersion;
  std::optional<std::string> key;
  bool greeted = false;

  // The extension identifier in `origin`: the host of a URL whose scheme is exactly
  // "chrome-extension" ("chrome-extension://abc/" gives "abc"); nothing for an absent origin, one
  // that is not a URL, another scheme, or no host.
  std::optional<std::string> extensionID() const;

  bool operator==(const Connection&) const = default;
};

// One row of the per-browser status list.
struct BrowserStatus {
  BrowserKind browser;
  bool connected = false;  // at least one greeted connection is from this browser
  bool installed = false;  // found by the presence scan or sighted by the application
  std::optional<std::string> extensionID;  // the identifier to offer when connecting

  // The browser's id (its folder).
  const std::string& id() const { return browser.id(); }

  bool operator==(const BrowserStatus&) const = default;
};

// A point in the caller's screen coordinates, passed to the extension unchanged.
struct Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
};

// The host application's end of the bridge: listens on the Unix socket the helpers connect to,
// keeps the registry of connected extensions and serves tap verdicts, page translations and the
// per-browser status list.
//
// Threads: the service belongs to the host's main thread, the thread that runs the io_context
// whose executor is passed to create(). Every member below is called on that thread only (debug
// builds assert it), except verdict() and translatePage(), which may be started from any thread
// and hop to the main thread themselves. Observers, onBrowserGreeted and completions run on the
// main thread. Events of the socket server reach the main thread as posted work items that hold
// the service weakly: events for a service that is gone are dropped.
//
// Lifetime: owned through std::shared_ptr; the io_context behind the main executor must outlive
// it. Pending timers keep the service alive until they have run (at most the tap deadline or the
// translation timeout; a waiting operation that ends earlier cancels its timer). Releasing the
// service stops its socket server.
//
// The service never reports an error to its caller: it logs (subsystem "ai.omrik.velto",
// category "bridge") and exposes state, and its waiting operations always deliver a value.
class BrowserBridgeService : public std::enable_shared_from_this<BrowserBridgeService> {
 public:
  using ConnectionID = std::int64_t;
  using Connections = std::map<ConnectionID, Connection>;
  // Browser id (folder) -> the extension identifier seen there, when known.
  using Sightings = std::map<std::string, std::optional<std::string>>;

  // A stopped service for the socket at `socketPath` that introduces itself to each new
  // connection with `appVersion`. Nothing is opened yet.
  static std::shared_ptr<BrowserBridgeService> create(asio::any_io_executor mainExecutor,
                                                      std::string socketPath,
                                                      std::string appVersion);
  ~BrowserBridgeService();
  BrowserBridgeService(const BrowserBridgeService&) = delete;
  BrowserBridgeService& operator=(const BrowserBridgeService&) = delete;

  // Starts listening, and gives every sandboxed browser a socket of its own in its runtime folder
  // (see SandboxSockets): a connection there counts as that sandbox's browser. On failure logs
  // "bridge could not listen at <path>: <reason>" at error level and stays stopped (isListening()
  // false); a later start() tries again. Does nothing while started.
  void start();

  // Stops listening, removes the socket file and the sandboxes' sockets, and closes every
  // connection. isListening() is false
  // at once; the registry empties as the close events are handled on the main thread after this
  // returns. Pending verdicts and translations end by their own timers or by those closes.
  void stop();

  const asio::any_io_executor& mainExecutor() const { return mainExecutor_; }
  const std::string& socketPath() const { return socketPath_; }
  bool isListening() const;
  const Connections& connections() const;
  const std::vector<BrowserPresence>& presence() const;
  const Sightings& sightings() const;
  // Replaces the sightings; observers of sightings and statuses hear of it unless equal.
  void setSightings(Sightings sightings);

  // How long a new connection may take to greet: one that has not greeted by then is closed,
  // with "bridge connection not greeted id=<id>". Settable (for tests) before start().
  static constexpr Seconds defaultGreetingDeadline{10};
  void setGreetingDeadline(Seconds deadline);

  // Lines about one connection that the log takes per interval; past them its lines are dropped
  // and "bridge log lines dropped id=<id> count=<n>" says how many, once.
  static constexpr int logLinesPerConnection = 16;
  static constexpr Seconds logInterval{10};
  // Lines about the connections of one sandbox that the log takes per interval, whatever the
  // number of its connections: one that opens and closes connections over and over does not fill
  // the log. Past them its lines are dropped, and "bridge log lines dropped peer=<peer>
  // count=<n>" says how many when the interval ends. The user's own unsandboxed processes,
  // which could write the log themselves, have no such budget.
  static constexpr int logLinesPerSandbox = 128;

  // Called on the main thread when a catalog browser gets its first greeted connection.
  std::function<void(const BrowserKind&)> onBrowserGreeted = [](const BrowserKind&) {};

  // Observers of the observable properties, told after each change. Assigning an equal value
  // tells nobody; the service's own changes of the registry (open, greeting, close) always tell.
  // Observers of statuses are told whenever connections, presence or sightings change.
  Subscription observeConnections(ObserverList::Observer observer);
  Subscription observePresence(ObserverList::Observer observer);
  Subscription observeSightings(ObserverList::Observer observer);
  Subscription observeIsListening(ObserverList::Observer observer);
  Subscription observeStatuses(ObserverList::Observer observer);

  // The greeted connections belonging to the application `bundleID` (none for nothing), in
  // ascending id order: its browser equals `bundleID` ignoring case, or its catalog browser
  // matches `bundleID` (an installed web app of that browser), or it named no browser and
  // `bundleID` is a catalog browser.
  std::vector<Connection> greetedConnections(std::optional<std::string_view> bundleID) const;
  bool isConnected(std::optional<std::string_view> bundleID) const;

  // Handles one line of a connection (without its line feed), as if the current server had
  // delivered it. Anything that is not a message is dropped silently. The socket server's lines
  // take the same path; tests and fuzzers may call it.
  void received(std::string_view line, ConnectionID id);

  // Whether a greeted connection of the frontmost application named the key "Alt".
  bool awaitsTap(std::optional<std::string_view> frontmostBundleID) const;

  // The verdict on the application's tap at `tapAt`: the result of an extension report within
  // 0.3 s of it, whether it came before or comes up to 0.15 s after the tap instant, else
  // timeout. Logs "bridge tap verdict=<v> waited_ms=<n>" once per call. Asynchronous operation
  // with signature void(TapVerdict): pass a callback, asio::use_future (never wait on the future
  // on the main thread) or asio::use_awaitable. Completes exactly once, never inside this call,
  // on the handler's associated executor (the main executor by default); without cancellation it
  // ends by itself, at the latest at its deadline.
  //
  // Per-operation cancellation: the handler's associated cancellation slot is honoured for
  // terminal, partial and total cancellation, so asio::bind_cancellation_slot, the awaitable ||
  // operator (asio/experimental/awaitable_operators.hpp) and a cancelled co_spawn work. A
  // cancelled verdict completes at once with TapVerdict::timeout and logs the timeout line
  // ("bridge tap verdict=timeout waited_ms=<n>"); its timer is cancelled with it and a report
  // arriving later stays for another request. The slot handler, installed when the operation
  // starts, only posts the cancellation to the main executor (the signal may be emitted on the
  // handler's executor, any thread) and holds the service weakly; it is cleared on the handler's
  // executor just before the handler runs, on every completion path, so it never outlives the
  // operation. A signal emitted after the operation has completed does nothing.
  //
  // Reports count here from every connection, whichever browser sent them: a sandboxed browser's
  // extension can answer for the tap in another browser's window. Host applications use the
  // form below, which names the frontmost application.
  template <typename CompletionToken>
  auto verdict(Instant tapAt, CompletionToken&& token) {
    return initiateVerdict(tapAt, std::nullopt, std::forward<CompletionToken>(token));
  }

  // The verdict on the application's tap at `tapAt` in the frontmost application
  // `frontmostBundleID` (the bundle identifier given to awaitsTap): as verdict(tapAt, token),
  // except that only reports from connections of that application count, each by the browser
  // its connection is pinned to (a sandbox's own socket) or greeted as, matched as awaitsTap
  // matches (TapSource::speaksFor). A report of another browser neither answers this request nor
  // is consumed by it. Nothing counts for an absent application: the verdict is then timeout at
  // the deadline. Logs the same verdict line.
  template <typename CompletionToken>
  auto verdict(Instant tapAt, std::optional<std::string> frontmostBundleID,
               CompletionToken&& token) {
    return initiateVerdict(tapAt,
                           std::optional<std::optional<std::string>>(std::move(frontmostBundleID)),
                           std::forward<CompletionToken>(token));
  }

  // Asks every greeted connection of the browser application `bundleID` to translate the page at
  // `point`. Completes with true when one reports success, false when there is nobody to ask or
  // the service is stopped (at once), when all refuse or go away, or when `timeout` passes first.
  // Logs "bridge translatePage ok=<b> result=<reason>" once per call that asked somebody.
  // Asynchronous operation with signature void(bool), completed and cancelled like verdict(): a
  // cancelled call completes at once with false and logs "bridge translatePage ok=false
  // result=cancelled" when it had asked somebody (requests already sent are not recalled; their
  // answers are ignored); cancelled before it started on the main thread, it asks nobody and
  // logs nothing.
  template <typename CompletionToken>
  auto translatePage(Point point, std::optional<std::string> bundleID, Seconds timeout,
                     CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(bool)>(
        [self = shared_from_this()](auto handler, Point point, std::optional<std::string> bundleID,
                                    Seconds timeout) mutable {
          auto cancellation = self->watchCancellation(handler);
          auto completion = self->makeCompletion<bool>(std::move(handler));
          auto executor = self->mainExecutor_;
          asio::dispatch(executor, [self = std::move(self), point, bundleID = std::move(bundleID),
                                    timeout, cancellation = std::move(cancellation),
                                    completion = std::move(completion)]() mutable {
            self->beginTranslation(point, bundleID, timeout, std::move(cancellation),
                                   std::move(completion));
          });
        },
        token, point, std::move(bundleID), timeout);
  }

  // One row per catalog browser that is connected, found installed or sighted, in catalog order.
  // Computed afresh on each call.
  std::vector<BrowserStatus> statuses() const;

  // The extension identifier to offer for `browser`: from the presence scan, else the sighting,
  // else a greeted connection's origin, else the browser's store identifier.
  std::string connectExtensionID(const BrowserKind& browser) const;

  // Writes the host manifest naming `helper` into every catalog browser present under
  // `applicationSupport`, logs "bridge manifest written for <name>" per written file and
  // "bridge manifest failed for <name>: <message>" (error level) per failure, and returns the
  // installer's rows. Blocks on the file system.
  // `extraExtensionIDs` are allowed after the three published extensions (see
  // NativeHostManifest::install).
  std::vector<NativeHostManifest::InstallResult> installHostManifests(
      const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
      FileManager& fileManager = FileManager::defaultManager(),
      std::span<const std::string> extraExtensionIDs = {});

  // Rescans the browser profiles under `applicationSupport`; presence (and statuses) observers
  // hear of it only when the result differs. Blocks on the file system.
  // `extraExtensionIDs` are looked for after the three published extensions (see
  // ExtensionPresence::scan), as given to installHostManifests.
  void refreshPresence(const std::filesystem::path& applicationSupport,
                       const FileManager& fileManager = FileManager::defaultManager(),
                       std::span<const std::string> extraExtensionIDs = {});

 private:
  struct PrivateTag {};

 public:
  // Use create().
  BrowserBridgeService(PrivateTag, asio::any_io_executor mainExecutor, std::string socketPath,
                       std::string appVersion);

 private:
  // `frontmost`: nothing for a verdict on every report, else the application whose reports
  // alone count (itself absent: nobody's).
  using Frontmost = std::optional<std::optional<std::string>>;

  // A one-shot completion: posts the value to the handler's executor.
  template <typename T>
  using Completion = MoveOnlyFunction<void(T)>;

  // A random 128-bit key of a waiting request.
  struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const Uuid&) const = default;
  };

  // The timer of a waiting request, owned by the request: destroying it cancels the wait.
  using Timer = asio::basic_waitable_timer<BootClock>;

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

  // The cancellation state of one waiting operation whose handler has a cancellation slot, shared
  // by its slot handler and its start. Used on the main thread only.
  struct Cancellation {
    bool requested = false;
    std::optional<Uuid> key;  // the waiting request, once registered
  };

  // Installed in the handler's cancellation slot. Called on the thread that emits the signal:
  // it only posts the cancellation to the main executor, holding the service weakly.
  class SlotHandler {
   public:
    SlotHandler(std::weak_ptr<BrowserBridgeService> service, asio::any_io_executor executor,
                std::shared_ptr<Cancellation> cancellation)
        : service_(std::move(service)),
          executor_(std::move(executor)),
          cancellation_(std::move(cancellation)) {}

    void operator()(asio::cancellation_type_t type) const {
      constexpr auto honoured = asio::cancellation_type::terminal |
                                asio::cancellation_type::partial | asio::cancellation_type::total;
      if ((type & honoured) == asio::cancellation_type::none) return;
      asio::post(executor_, [service = service_, cancellation = cancellation_] {
        if (auto self = service.lock()) self->cancelWaiting(*cancellation);
      });
    }

   private:
    std::weak_ptr<BrowserBridgeService> service_;
    asio::any_io_executor executor_;
    std::shared_ptr<Cancellation> cancellation_;
  };

  // Installs the slot handler into the handler's associated cancellation slot, when it has one;
  // called where the operation is initiated. Nothing for a handler without a slot.
  template <typename Handler>
  std::shared_ptr<Cancellation> watchCancellation(Handler& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return nullptr;
    auto cancellation = std::make_shared<Cancellation>();
    slot.template emplace<SlotHandler>(weak_from_this(), mainExecutor_, cancellation);
    return cancellation;
  }

  template <typename T, typename Handler>
  Completion<T> makeCompletion(Handler&& handler) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, mainExecutor_));
    return [handler = std::forward<Handler>(handler), work = std::move(work)](T value) mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), value]() mutable {
        // The slot handler ends with the operation. Cleared here, on the handler's executor,
        // where the signal is emitted, so that clearing never races with an emission.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(value);
      });
      work.reset();
    };
  }

  template <typename CompletionToken>
  auto initiateVerdict(Instant tapAt, Frontmost frontmost, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(TapVerdict)>(
        [self = shared_from_this()](auto handler, Instant tapAt, Frontmost frontmost) mutable {
          auto cancellation = self->watchCancellation(handler);
          auto completion = self->makeCompletion<TapVerdict>(std::move(handler));
          auto executor = self->mainExecutor_;
          asio::dispatch(executor, [self = std::move(self), tapAt, frontmost = std::move(frontmost),
                                    cancellation = std::move(cancellation),
                                    completion = std::move(completion)]() mutable {
            self->beginVerdict(tapAt, std::move(frontmost), std::move(cancellation),
                               std::move(completion));
          });
        },
        token, tapAt, std::move(frontmost));
  }

  void checkMainThread() const;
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

  void opened(ConnectionID id, Generation generation, Origin origin);
  void sandboxesChanged();
  void closed(ConnectionID id);
  void received(std::string_view line, ConnectionID id, Generation generation);
  void greeted(ConnectionID id, Generation generation, const Hello& hello);
  // The greeted connections of `bundleID` that belong to the current server, the only ones a
  // request may be sent to; none while stopped. An entry left by an earlier server (its close
  // not handled yet) may share its id with a new connection of the current one.
  std::vector<ConnectionID> requestTargets(std::optional<std::string_view> bundleID) const;
  // Brings the indexes up to date with the registry entry and pin of `id`.
  void reindex(ConnectionID id);
  // The browser a report on connection `id` of server `generation` speaks for.
  TapSource tapSource(ConnectionID id, Generation generation) const;
  void tapReported(const Tap& tap, ConnectionID id, Generation generation);
  // The kept report that answers `waiter`, taken from the arbiter, or nothing.
  std::optional<TapReport> takeReport(const Waiter& waiter);
  void answered(const Translated& answer, ConnectionID from, Generation generation);

  void beginVerdict(Instant tapAt, Frontmost frontmost, std::shared_ptr<Cancellation> cancellation,
                    Completion<TapVerdict> completion);
  void finishVerdict(Waiter& waiter, TapVerdict verdict);
  void beginTranslation(Point point, const std::optional<std::string>& bundleID, Seconds timeout,
                        std::shared_ptr<Cancellation> cancellation, Completion<bool> completion);
  void dropTranslations(ConnectionID id);
  void resolveTranslation(const Uuid& key, bool ok, const std::string& reason);
  void cancelWaiting(Cancellation& cancellation);
  std::unique_ptr<Timer> startTimer(Seconds after,
                                    std::function<void(BrowserBridgeService&)> action);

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

  const asio::any_io_executor mainExecutor_;
  const std::string socketPath_;
  const std::string appVersion_;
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
  class SandboxListeners;
  std::unique_ptr<SandboxListeners> sandboxListeners_;
  class SandboxWatch;
  std::unique_ptr<SandboxWatch> sandboxWatch_;  // while listening
  // Connections from a sandbox and the browser each is pinned to, whatever its greeting says
  // (same keys as connections_, for those from a sandbox only).
  std::map<ConnectionID, Pin> pins_;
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

  mutable std::atomic<std::thread::id> mainThread_{};
};

}  // namespace browser_bridge
