#include "browser_bridge/BrowserBridgeService.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <asio/basic_waitable_timer.hpp>

#include "browser_bridge/Platform.hpp"
#include "browser_bridge/Url.hpp"
#include "integration/HelperCopies.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/ConnectionIndex.hpp"
#include "service/LogField.hpp"
#include "service/SandboxListeners.hpp"
#include "service/SandboxWatch.hpp"
#include "wire/DirectDecode.hpp"
#include "wire/Json.hpp"

namespace browser_bridge {

namespace {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string text(std::int64_t value) {
  return std::to_string(value);
}

// A new, ungreeted registry entry.
Connection freshConnection(std::int64_t id) {
  Connection connection;
  connection.id = id;
  return connection;
}

// A generator whose whole state is seeded, not just 32 bits of it.
std::mt19937_64 seededEngine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

// The timer duration for `after`, in the clock's unit: nothing negative or NaN, and capped far
// below the clock's range so that a silly timeout cannot overflow it.
BootClock::duration timerDuration(Seconds after) {
  constexpr double maxSeconds = 1e9;  // about 31 years
  const double seconds = after.count();
  if (!(seconds > 0)) return BootClock::duration::zero();
  return std::chrono::duration_cast<BootClock::duration>(Seconds(std::min(seconds, maxSeconds)));
}

}  // namespace

std::optional<std::string> Connection::extensionID() const {
  if (!origin) return std::nullopt;
  const auto url = Url::parse(*origin);
  if (!url || url->scheme != "chrome-extension") return std::nullopt;
  return url->host;
}

std::shared_ptr<BrowserBridgeService> BrowserBridgeService::create(
    asio::any_io_executor mainExecutor, std::string socketPath, std::string appVersion) {
  return std::make_shared<BrowserBridgeService>(PrivateTag{}, std::move(mainExecutor),
                                                std::move(socketPath), std::move(appVersion));
}

BrowserBridgeService::BrowserBridgeService(PrivateTag, asio::any_io_executor mainExecutor,
                                           std::string socketPath, std::string appVersion)
    : mainExecutor_(std::move(mainExecutor)),
      socketPath_(std::move(socketPath)),
      appVersion_(std::move(appVersion)),
      greetedIndex_(std::make_unique<ConnectionIndex>()),
      altIndex_(std::make_unique<ConnectionIndex>()),
      random_(seededEngine()) {}

BrowserBridgeService::~BrowserBridgeService() {
  sandboxWatch_.reset();
  // The sandboxes' sockets go while the server they were added to is still there.
  sandboxListeners_.reset();
}

void BrowserBridgeService::checkMainThread() const {
#ifndef NDEBUG
  // The first thread that uses the service is its main thread.
  const auto current = std::this_thread::get_id();
  std::thread::id expected{};
  if (!mainThread_.compare_exchange_strong(expected, current)) {
    assert(expected == current && "BrowserBridgeService used off its main thread");
  }
#endif
}

BrowserBridgeService::Uuid BrowserBridgeService::newUuid() {
  Uuid key;
  do {
    key = Uuid{random_(), random_()};
  } while (waiters_.contains(key) || translations_.contains(key));
  return key;
}

// Lifecycle ---------------------------------------------------------------------------------

void BrowserBridgeService::start() {
  checkMainThread();
  if (server_) return;
  auto server = std::make_unique<BridgeSocketServer>(socketPath_);
  // Each callback posts one work item that holds the service weakly and returns at once. Every
  // server numbers its connections from 1, so each event carries the generation of the server
  // it came from: events of an earlier server still reach the registry and the log, but nothing
  // is ever sent on their account through a later server, where their id may name another
  // connection.
  const Generation generation = ++serverGeneration_;
  const std::weak_ptr<BrowserBridgeService> weak = weak_from_this();
  const auto executor = mainExecutor_;
  server->onOpenFrom = [weak, executor, generation](ConnectionID id,
                                                    const BridgeSocketServer::Peer& peer) {
    asio::post(executor, [weak, id, generation, origin = originOf(peer.sandbox, peer.name)] {
      if (auto self = weak.lock()) self->opened(id, generation, origin);
    });
  };
  // Lines come in batches, one work item each. A batch holds its share of the server's backlog
  // until it goes (handled, or dropped unrun), so a main thread that falls behind slows the
  // peers down rather than letting their lines pile up.
  server->onLines = [weak, executor, generation](BridgeSocketServer::LineBatch batch) {
    asio::post(executor, [weak, generation, batch = std::move(batch)] {
      auto self = weak.lock();
      if (!self) return;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        self->received(batch.line(i), batch.id(i), generation);
      }
    });
  };
  // A connection that holds a descriptor without greeting is not kept for ever: the server tells
  // when its time is up, and the registry says whether it greeted meanwhile.
  server->deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(timerDuration(greetingDeadline_));
  server->onDeadline = [weak, executor, generation](ConnectionID id) {
    asio::post(executor, [weak, id, generation] {
      if (auto self = weak.lock()) self->greetingOverdue(id, generation);
    });
  };
  server->onClose = [weak, executor](ConnectionID id) {
    asio::post(executor, [weak, id] {
      if (auto self = weak.lock()) self->closed(id);
    });
  };
  if (auto started = server->start(); !started) {
    log_.error("bridge could not listen at " + socketPath_ + ": " + started.error().description());
    return;
  }
  server_ = std::move(server);
  // Copies of the helper in sandboxed browsers' folders follow the installed helper, which an
  // upgrade may have replaced since they were placed.
  HelperCopies::refreshInstalled(log_);
  sandboxListeners_ = std::make_unique<SandboxListeners>(*server_, socketPath_, log_);
  // A sandboxed browser installed or started for the first time while the application runs is
  // reached without a restart.
  if (auto folders = Platform::current().installFolders(); !folders.empty()) {
    sandboxWatch_ = std::make_unique<SandboxWatch>(mainExecutor_, std::move(folders), [weak] {
      if (auto self = weak.lock()) self->sandboxesChanged();
    });
    sandboxWatch_->follow(*sandboxListeners_);
  }
  setIsListening(true);
  log_.info("bridge listening at " + socketPath_);
}

void BrowserBridgeService::setGreetingDeadline(Seconds deadline) {
  checkMainThread();
  greetingDeadline_ = deadline;
}

void BrowserBridgeService::sandboxesChanged() {
  checkMainThread();
  if (!server_) return;
  if (sandboxListeners_) sandboxListeners_->update();
  if (sandboxWatch_ && sandboxListeners_) sandboxWatch_->follow(*sandboxListeners_);
}

void BrowserBridgeService::stop() {
  checkMainThread();
  sandboxWatch_.reset();
  // The sandboxes' sockets go before the server, so that no helper connects to a server that is
  // stopping.
  sandboxListeners_.reset();
  if (auto server = std::move(server_)) server->stop();
  setIsListening(false);
}

// Properties --------------------------------------------------------------------------------

bool BrowserBridgeService::isListening() const {
  checkMainThread();
  return isListening_;
}

const BrowserBridgeService::Connections& BrowserBridgeService::connections() const {
  checkMainThread();
  return connections_;
}

const std::vector<BrowserPresence>& BrowserBridgeService::presence() const {
  checkMainThread();
  return presence_;
}

const BrowserBridgeService::Sightings& BrowserBridgeService::sightings() const {
  checkMainThread();
  return sightings_;
}

void BrowserBridgeService::setSightings(Sightings sightings) {
  checkMainThread();
  if (sightings == sightings_) return;
  sightings_ = std::move(sightings);
  sightingsObservers_.notify();
  statusesObservers_.notify();
}

void BrowserBridgeService::setIsListening(bool listening) {
  if (listening == isListening_) return;
  isListening_ = listening;
  isListeningObservers_.notify();
}

void BrowserBridgeService::connectionsChanged() {
  connectionsObservers_.notify();
  statusesObservers_.notify();
}

Subscription BrowserBridgeService::observeConnections(ObserverList::Observer observer) {
  checkMainThread();
  return connectionsObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::observePresence(ObserverList::Observer observer) {
  checkMainThread();
  return presenceObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::observeSightings(ObserverList::Observer observer) {
  checkMainThread();
  return sightingsObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::observeIsListening(ObserverList::Observer observer) {
  checkMainThread();
  return isListeningObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::observeStatuses(ObserverList::Observer observer) {
  checkMainThread();
  return statusesObservers_.subscribe(std::move(observer));
}

// Registry ----------------------------------------------------------------------------------

std::vector<Connection> BrowserBridgeService::greetedConnections(
    std::optional<std::string_view> bundleID) const {
  checkMainThread();
  std::vector<Connection> result;
  for (const ConnectionID id : greetedIndex_->of(bundleID)) result.push_back(connections_.at(id));
  return result;
}

bool BrowserBridgeService::isConnected(std::optional<std::string_view> bundleID) const {
  checkMainThread();
  return greetedIndex_->any(bundleID);
}

void BrowserBridgeService::reindex(ConnectionID id) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.greeted) {
    greetedIndex_->erase(id);
    altIndex_->erase(id);
    return;
  }
  const Connection& connection = found->second;
  // A helper that could not tell its browser speaks for any; a sandbox that is no catalog
  // browser speaks for none.
  const bool speaksForAny = !pins_.contains(id);
  greetedIndex_->insert(id, connection.browserBundleID, speaksForAny);
  if (connection.key == "Alt") {
    altIndex_->insert(id, connection.browserBundleID, speaksForAny);
  } else {
    altIndex_->erase(id);
  }
}

// Events ------------------------------------------------------------------------------------

std::vector<BrowserBridgeService::ConnectionID> BrowserBridgeService::requestTargets(
    std::optional<std::string_view> bundleID) const {
  if (!server_) return {};
  auto targets = greetedIndex_->of(bundleID);
  std::erase_if(targets, [this](ConnectionID id) {
    const auto found = generations_.find(id);
    return found == generations_.end() || found->second != serverGeneration_;
  });
  return targets;
}

// A sandboxed peer is the browser of its sandbox, whatever it says: a compromised browser in a
// sandbox must not pass for another browser and receive that browser's requests. The user's own
// unsandboxed processes are trusted with their greeting. A process that could not be looked at in
// full is pinned to no browser, and all such share one log budget.
BrowserBridgeService::Origin BrowserBridgeService::originOf(SandboxKind sandbox,
                                                            const std::string& name) {
  switch (sandbox) {
    case SandboxKind::none:
      return {};
    case SandboxKind::flatpak:
      return {Platform::current().browserOfSandbox(sandbox, name), "flatpak:" + name};
    case SandboxKind::snap:
      return {Platform::current().browserOfSandbox(sandbox, name), "snap:" + name};
    case SandboxKind::unknown:
      break;
  }
  return {Pin(), "unknown"};
}

void BrowserBridgeService::opened(ConnectionID id, Generation generation, Origin origin) {
  checkMainThread();
  connections_.insert_or_assign(id, freshConnection(id));
  generations_.insert_or_assign(id, generation);
  if (origin.pin) {
    pins_.insert_or_assign(id, std::move(*origin.pin));
  } else {
    pins_.erase(id);
  }
  reindex(id);
  connectionsChanged();
  logBudgets_.insert_or_assign(id, LogBudget{.sandbox = std::move(origin.sandbox)});
  if (server_ && generation == serverGeneration_) {
    server_->send(BridgeMessage(AppStatus{true, appVersion_}).encoded(), id);
  }
  logAbout(id, "bridge connection opened id=" + text(id));
}

void BrowserBridgeService::greetingOverdue(ConnectionID id, Generation generation) {
  checkMainThread();
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.greeted) return;
  if (!server_ || generation != serverGeneration_) return;
  logAbout(id, "bridge connection not greeted id=" + text(id));
  server_->disconnect(id);
}

void BrowserBridgeService::logAbout(ConnectionID id, const std::string& line) {
  const auto now = BootClock::now();
  auto& budget = logBudgets_[id];
  if (now - budget.intervalStart >= timerDuration(logInterval)) {
    logDropped(id);
    budget.intervalStart = now;
    budget.lines = 0;
  }
  if (budget.lines >= logLinesPerConnection) {
    ++budget.dropped;
    return;
  }
  if (!budget.sandbox.empty() && !sandboxMayLog(budget.sandbox)) return;
  ++budget.lines;
  log_.info(line);
}

bool BrowserBridgeService::sandboxMayLog(const std::string& sandbox) {
  const auto now = BootClock::now();
  auto& budget = sandboxLogBudgets_[sandbox];
  const auto interval = timerDuration(logInterval);
  if (now - budget.intervalStart >= interval) {
    logSandboxDropped(sandbox);
    budget.intervalStart = now;
    budget.lines = 0;
  }
  if (budget.lines < logLinesPerSandbox) {
    ++budget.lines;
    return true;
  }
  // The first line dropped in an interval sets the summary for its end.
  if (budget.dropped++ == 0) {
    const Seconds left = std::chrono::duration_cast<Seconds>(budget.intervalStart + interval - now);
    budget.summary = startTimer(
        left, [sandbox](BrowserBridgeService& self) { self.logSandboxDropped(sandbox); });
  }
  return false;
}

void BrowserBridgeService::logSandboxDropped(const std::string& sandbox) {
  const auto found = sandboxLogBudgets_.find(sandbox);
  if (found == sandboxLogBudgets_.end()) return;
  // Destroying a timer that has not fired cancels it: the summary is told once.
  found->second.summary.reset();
  if (found->second.dropped == 0) return;
  log_.info("bridge log lines dropped peer=" + logField(sandbox) +
            " count=" + text(std::exchange(found->second.dropped, 0)));
}

void BrowserBridgeService::logDropped(ConnectionID id) {
  const auto found = logBudgets_.find(id);
  if (found == logBudgets_.end() || found->second.dropped == 0) return;
  log_.info("bridge log lines dropped id=" + text(id) +
            " count=" + text(std::exchange(found->second.dropped, 0)));
}

void BrowserBridgeService::closed(ConnectionID id) {
  checkMainThread();
  auto removed = connections_.extract(id);
  generations_.erase(id);
  pins_.erase(id);
  reindex(id);
  connectionsChanged();
  const bool named = !removed.empty() && removed.mapped().browserBundleID.has_value();
  // The close is told after what the connection's budget held back, within its sandbox's.
  logDropped(id);
  const auto budget = logBudgets_.extract(id);
  if (budget.empty() || budget.mapped().sandbox.empty() || sandboxMayLog(budget.mapped().sandbox)) {
    log_.info("bridge connection closed id=" + text(id) + " browser=" +
              (named ? logField(*removed.mapped().browserBundleID) : std::string("unknown")));
  }
  dropTranslations(id);
  // A crowd of connections that has gone leaves its buffers behind in the allocator: give them
  // back to the system.
#ifdef __GLIBC__
  if (connections_.empty()) ::malloc_trim(0);  // glibc's; other C libraries have no such call
#endif
}

void BrowserBridgeService::received(std::string_view line, ConnectionID id) {
  received(line, id, serverGeneration_);
}

void BrowserBridgeService::received(std::string_view line, ConnectionID id, Generation generation) {
  checkMainThread();
  // The everyday messages are read straight from their bytes; whatever that reading leaves open
  // takes the general path, with the same outcome.
  const auto message = decodeDirectly(line);
  if (!message) return;
  // Every kind is named: a new one does not compile until it is handled or ignored here.
  std::visit(Overloaded{
                 [&](const Hello& hello) { greeted(id, generation, hello); },
                 [&](const Tap& tap) { tapReported(tap, id, generation); },
                 [&](const Translated& answer) { answered(answer, id, generation); },
                 [](const AppStatus&) {},      // the application's own kind
                 [](const TranslatePage&) {},  // the application's own kind
                 [](const Unknown&) {},
             },
             message->value);
}

void BrowserBridgeService::greeted(ConnectionID id, Generation generation, const Hello& hello) {
  const auto pinned = pins_.find(id);
  const std::optional<std::string>& named = pinned != pins_.end() ? pinned->second : hello.browser;
  const auto browser =
      named ? std::optional<std::string_view>(*named) : std::optional<std::string_view>();
  const bool earlier = greetedIndex_->any(browser);
  auto& entry = connections_.try_emplace(id, freshConnection(id)).first->second;
  generations_.try_emplace(id, generation);
  entry.browserBundleID = named;
  entry.origin = hello.origin;
  entry.extensionVersion = hello.extensionVersion;
  entry.key = hello.key;
  entry.greeted = true;
  reindex(id);
  connectionsChanged();
  // Every text here came from the peer (a sandbox's browser id from its own files).
  logAbout(id, "bridge hello id=" + text(id) +
                   " browser=" + (named ? logField(*named) : std::string("unknown")) +
                   " ext=" + (hello.extensionVersion ? logField(*hello.extensionVersion) : "?") +
                   " key=" + (hello.key ? logField(*hello.key) : "off"));
  if (earlier) return;
  if (const auto* kind = BrowserCatalog::browser(browser)) {
    if (onBrowserGreeted) onBrowserGreeted(*kind);
  }
}

// Timers ------------------------------------------------------------------------------------

std::unique_ptr<BrowserBridgeService::Timer> BrowserBridgeService::startTimer(
    Seconds after, std::function<void(BrowserBridgeService&)> action) {
  auto timer = std::make_unique<Timer>(mainExecutor_, timerDuration(after));
  // The handler holds the service until it has run; the caller owns the timer, and destroying it
  // (when the request ends otherwise) cancels the wait, so the handler runs at once and does
  // nothing.
  timer->async_wait(
      [self = shared_from_this(), action = std::move(action)](const asio::error_code& error) {
        if (!error) action(*self);
      });
  return timer;
}

}  // namespace browser_bridge
