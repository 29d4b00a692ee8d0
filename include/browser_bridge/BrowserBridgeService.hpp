#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser_bridge/BridgeServiceValues.hpp"
#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Instant.hpp"
#include "browser_bridge/MainLoop.hpp"
#include "browser_bridge/MoveOnlyFunction.hpp"
#include "browser_bridge/NativeHostManifest.hpp"
#include "browser_bridge/Observable.hpp"
#include "browser_bridge/TapVerdict.hpp"
#include "browser_bridge/WaitingOperation.hpp"

namespace browser_bridge {

// The host application's end of the bridge: listens on the Unix socket the helpers connect to,
// keeps the registry of connected extensions and serves tap verdicts, page translations and the
// per-browser status list.
//
// Threads: the service belongs to the thread of the MainLoop passed to create(), the host's main
// loop. create() may run on any thread. Every other member is called on the loop's thread only,
// except verdict() and translatePage(), which may be started from any thread and hop to the loop
// themselves; a call on another thread is a programming error that ends the process in every
// build ("BrowserBridgeService used off its loop's thread"). Socket work runs on the server's own
// thread; its events reach the loop as posted tasks that hold the service weakly: events for a
// service that is gone are dropped.
//
// Callbacks: every completion, observer and onBrowserGreeted runs on the loop's thread, from a
// task of the loop, or not at all: never on another thread, never inside the call that started
// it. After stop() the waiting operations still end by their own timers, on the loop. When the
// last reference to the service goes, its waiting operations are dropped: their completions never
// run (an Asio handler is destroyed unrun). A loop that quits and is never run again runs
// nothing more; once it and the service are gone, nothing of theirs is left.
//
// Lifetime: owned through std::shared_ptr; nothing of the service keeps it alive (timers and
// posted tasks hold it weakly). Release the last reference on the loop's thread, from a
// completion or the host's own code but not from an observer or onBrowserGreeted (they run
// inside the service's work), or, with Asio's and GLib's loops, on any thread once the loop no
// longer runs (Qt's timers belong to their thread: there only). The destructor stops the socket
// server and the sandbox watch and waits for their threads. The service holds its MainLoop as
// long as it lives.
//
// The service never reports an error to its caller: it logs (subsystem "ai.omrik.velto",
// category "bridge") and exposes state, and its waiting operations always deliver a value.
class BrowserBridgeService : public std::enable_shared_from_this<BrowserBridgeService>,
                             public BridgeServiceValues {
 public:
  // A stopped service on `loop` for the socket at `socketPath` that introduces itself to each new
  // connection with `appVersion`. Nothing is opened yet.
  static std::shared_ptr<BrowserBridgeService> create(std::shared_ptr<MainLoop> loop,
                                                      std::string socketPath,
                                                      std::string appVersion);
  // The same on the Asio executor `executor` (an io_context's), its loop an AsioMainLoop made
  // here: declared here, defined by browser_bridge/asio/AsioLoop.hpp, which the caller includes.
  // Outside io_context::run(), the loop's thread is the one that calls this.
  template <typename Executor>
    requires(!std::convertible_to<Executor, std::shared_ptr<MainLoop>>)
  static std::shared_ptr<BrowserBridgeService> create(Executor executor, std::string socketPath,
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
  // connection. isListening() is false at once; the registry empties as the close events are
  // handled on the loop's thread after this returns. Pending verdicts and translations end by
  // their own timers or by those closes, their completions on the loop as ever.
  void stop();

  // The loop given to create(). Any thread.
  const std::shared_ptr<MainLoop>& loop() const;
  const std::string& socketPath() const;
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

  // The log's budgets: logLinesPerConnection, logInterval, logLinesPerSandbox
  // (BridgeServiceValues).

  // Called on the loop's thread when a catalog browser gets its first greeted connection.
  std::function<void(const BrowserKind&)> onBrowserGreeted = [](const BrowserKind&) {};

  // Observers of the observable properties, told on the loop's thread after each change.
  // Assigning an equal value tells nobody; the service's own changes of the registry (open,
  // greeting, close) always tell. Observers of statuses are told whenever connections, presence
  // or sightings change. An observer may release its subscription, not the service's last
  // reference.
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
  // with signature void(TapVerdict): pass a callback (run on the loop's thread), or, with
  // browser_bridge/asio/AsioLoop.hpp, any Asio completion token (asio::use_future, never waited
  // on on the loop's thread, or asio::use_awaitable). Completes exactly once, never inside this
  // call; without cancellation it ends by itself, at the latest at its deadline.
  //
  // Cancellation: through a Cancellation passed with a callback, or, with Asio's tokens, the
  // handler's associated cancellation slot, honoured for terminal, partial and total
  // cancellation (asio::bind_cancellation_slot, the awaitable || operator, a cancelled
  // co_spawn). A cancelled verdict completes at once with TapVerdict::timeout and logs the
  // timeout line ("bridge tap verdict=timeout waited_ms=<n>"); its timer is cancelled with it and
  // a report arriving later stays for another request. Asio's slot handler only hands the
  // signal over (it may be emitted on any thread) and holds the service weakly; it is cleared on
  // the handler's executor just before the handler runs, on every completion path, so it never
  // outlives the operation. A signal emitted after the operation has completed does nothing.
  //
  // Reports count here from every connection, whichever browser sent them: a sandboxed browser's
  // extension can answer for the tap in another browser's window. Host applications use the
  // form below, which names the frontmost application.
  template <typename CompletionToken>
  auto verdict(Instant tapAt, CompletionToken&& token) {
    return startVerdict(tapAt, std::nullopt, std::forward<CompletionToken>(token));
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
    return startVerdict(tapAt, Frontmost(std::move(frontmostBundleID)),
                        std::forward<CompletionToken>(token));
  }

  // The same with a callback and a Cancellation.
  void verdict(Instant tapAt, std::optional<std::string> frontmostBundleID,
               MoveOnlyFunction<void(TapVerdict)> done, Cancellation cancellation);

  // Asks every greeted connection of the browser application `bundleID` to translate the page at
  // `point`. Completes with true when one reports success, false when there is nobody to ask or
  // the service is stopped (at once), when all refuse or go away, or when `timeout` passes first.
  // Logs "bridge translatePage ok=<b> result=<reason>" once per call that asked somebody.
  // Asynchronous operation with signature void(bool), completed and cancelled like verdict(): a
  // cancelled call completes at once with false and logs "bridge translatePage ok=false
  // result=cancelled" when it had asked somebody (requests already sent are not recalled; their
  // answers are ignored); cancelled before it started on the loop's thread, it asks nobody and
  // logs nothing.
  template <typename CompletionToken>
  auto translatePage(Point point, std::optional<std::string> bundleID, Seconds timeout,
                     CompletionToken&& token) {
    return detail::AsyncStart<CompletionToken, void(bool)>::start(
        *this, std::forward<CompletionToken>(token),
        [self = shared_from_this(), point, bundleID = std::move(bundleID), timeout](
            MoveOnlyFunction<void(bool)> finish, Cancellation cancellation) mutable {
          self->beginTranslationSoon(point, std::move(bundleID), timeout, std::move(finish),
                                     std::move(cancellation));
        });
  }

  // The same with a callback and a Cancellation.
  void translatePage(Point point, std::optional<std::string> bundleID, Seconds timeout,
                     MoveOnlyFunction<void(bool)> done, Cancellation cancellation);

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
  BrowserBridgeService(PrivateTag, std::shared_ptr<MainLoop> loop, std::string socketPath,
                       std::string appVersion);

 private:
  template <typename, typename>
  friend struct detail::AsyncStart;

  // `frontmost`: nothing for a verdict on every report, else the application whose reports
  // alone count (itself absent: nobody's).
  using Frontmost = std::optional<std::optional<std::string>>;

  template <typename CompletionToken>
  auto startVerdict(Instant tapAt, Frontmost frontmost, CompletionToken&& token) {
    return detail::AsyncStart<CompletionToken, void(TapVerdict)>::start(
        *this, std::forward<CompletionToken>(token),
        [self = shared_from_this(), tapAt, frontmost = std::move(frontmost)](
            MoveOnlyFunction<void(TapVerdict)> finish, Cancellation cancellation) mutable {
          self->beginVerdictSoon(tapAt, std::move(frontmost), std::move(finish),
                                 std::move(cancellation));
        });
  }

  // Begin the operation on the loop's thread: at once when called there, else from a posted
  // task that holds the service weakly. `finish` is called on the loop's thread, inside the
  // service's own work: it hands the value on and returns.
  void beginVerdictSoon(Instant tapAt, Frontmost frontmost,
                        MoveOnlyFunction<void(TapVerdict)> finish, Cancellation cancellation);
  void beginTranslationSoon(Point point, std::optional<std::string> bundleID, Seconds timeout,
                            MoveOnlyFunction<void(bool)> finish, Cancellation cancellation);

  // A callback's completion: posted to the loop, so that it runs from a task of its own.
  template <typename T>
  MoveOnlyFunction<void(T)> postedToLoop(MoveOnlyFunction<void(T)> done) const {
    return [loop = loop(), done = std::move(done)](T value) mutable {
      loop->post([done = std::move(done), value]() mutable { done(value); });
    };
  }

  void checkLoopThread() const;

  // The nested parts of the service's inside (src/service/).
  class Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <typename Token, typename T>
  requires PlainCallback<Token, T>
struct AsyncStart<Token, void(T)> {
  template <typename Start>
  static void start(BrowserBridgeService& service, Token&& token, Start start) {
    start(service.postedToLoop<T>(MoveOnlyFunction<void(T)>(std::forward<Token>(token))),
          Cancellation());
  }
};

}  // namespace detail

}  // namespace browser_bridge
