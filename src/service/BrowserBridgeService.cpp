#include "browser_bridge/BrowserBridgeService.hpp"

#include <cstdio>
#include <cstdlib>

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

#include "browser_bridge/Platform.hpp"
#include "browser_bridge/Url.hpp"
#include "integration/HelperCopies.hpp"
#include "service/BridgeSocketServer.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"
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

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::cancel() const {
  std::function<void()> hook;
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->requested) return;
    state_->requested = true;
    hook = state_->hook;
  }
  if (hook) hook();
}

bool BrowserBridgeService::Impl::cancelRequested(const Cancellation& cancellation) {
  platform::MutexLock lock(cancellation.state_->mutex);
  return cancellation.state_->requested;
}

void BrowserBridgeService::Impl::armCancellation(const Cancellation& cancellation, Uuid key) {
  // Hands the cancellation to the loop: the thread that cancels may be any, and the request may
  // have ended by the time the task runs (then it finds nothing to end).
  auto hook = [weak = owner_.weak_from_this(), loop = loop_, key] {
    loop->post([weak, key] {
      if (auto self = weak.lock()) self->impl_->cancelWaiting(key);
    });
  };
  bool requested = false;
  {
    platform::MutexLock lock(cancellation.state_->mutex);
    requested = cancellation.state_->requested;
    if (!requested) cancellation.state_->hook = hook;
  }
  if (requested) hook();
}

std::shared_ptr<BrowserBridgeService> BrowserBridgeService::create(std::shared_ptr<MainLoop> loop,
                                                                   std::string socketPath,
                                                                   std::string appVersion) {
  return std::make_shared<BrowserBridgeService>(PrivateTag{}, std::move(loop),
                                                std::move(socketPath), std::move(appVersion));
}

BrowserBridgeService::BrowserBridgeService(PrivateTag, std::shared_ptr<MainLoop> loop,
                                           std::string socketPath, std::string appVersion)
    : impl_(std::make_unique<Impl>(*this, std::move(loop), std::move(socketPath),
                                   std::move(appVersion))) {}

BrowserBridgeService::~BrowserBridgeService() = default;

BrowserBridgeService::Impl::Impl(BrowserBridgeService& owner, std::shared_ptr<MainLoop> loop,
                                 std::string socketPath, std::string appVersion)
    : owner_(owner),
      loop_(std::move(loop)),
      socketPath_(std::move(socketPath)),
      appVersion_(std::move(appVersion)),
      appStatusLine_(BridgeMessage(AppStatus{true, appVersion_}).encoded()),
      greetedIndex_(std::make_unique<ConnectionIndex>()),
      altIndex_(std::make_unique<ConnectionIndex>()),
      random_(seededEngine()) {}

BrowserBridgeService::Impl::~Impl() {
  sandboxWatch_.reset();
  // The sandboxes' sockets go while the server they were added to is still there.
  sandboxListeners_.reset();
}

// Compared in every build: a host that calls from another thread races with the loop, and the
// damage would show up far from the call.
void BrowserBridgeService::checkLoopThread() const {
  if (impl_->loop_->isLoopThread()) return;
  std::fputs("BrowserBridgeService used off its loop's thread\n", stderr);
  std::abort();
}

// The public members: each on the loop's thread, in the service's inside.

void BrowserBridgeService::start() {
  impl_->start();
}
void BrowserBridgeService::stop() {
  impl_->stop();
}
const std::shared_ptr<MainLoop>& BrowserBridgeService::loop() const {
  return impl_->loop_;
}
const std::string& BrowserBridgeService::socketPath() const {
  return impl_->socketPath_;
}
bool BrowserBridgeService::isListening() const {
  return impl_->isListening();
}
const BrowserBridgeService::Connections& BrowserBridgeService::connections() const {
  return impl_->connections();
}
const std::vector<BrowserPresence>& BrowserBridgeService::presence() const {
  return impl_->presence();
}
const BrowserBridgeService::Sightings& BrowserBridgeService::sightings() const {
  return impl_->sightings();
}
void BrowserBridgeService::setSightings(Sightings sightings) {
  impl_->setSightings(std::move(sightings));
}
void BrowserBridgeService::setGreetingDeadline(Seconds deadline) {
  impl_->setGreetingDeadline(deadline);
}
Subscription BrowserBridgeService::observeConnections(ObserverList::Observer observer) {
  return impl_->observeConnections(std::move(observer));
}
Subscription BrowserBridgeService::observePresence(ObserverList::Observer observer) {
  return impl_->observePresence(std::move(observer));
}
Subscription BrowserBridgeService::observeSightings(ObserverList::Observer observer) {
  return impl_->observeSightings(std::move(observer));
}
Subscription BrowserBridgeService::observeIsListening(ObserverList::Observer observer) {
  return impl_->observeIsListening(std::move(observer));
}
Subscription BrowserBridgeService::observeStatuses(ObserverList::Observer observer) {
  return impl_->observeStatuses(std::move(observer));
}
std::vector<Connection> BrowserBridgeService::greetedConnections(
    std::optional<std::string_view> bundleID) const {
  return impl_->greetedConnections(bundleID);
}
bool BrowserBridgeService::isConnected(std::optional<std::string_view> bundleID) const {
  return impl_->isConnected(bundleID);
}
void BrowserBridgeService::received(std::string_view line, ConnectionID id) {
  impl_->received(line, id);
}
bool BrowserBridgeService::awaitsTap(std::optional<std::string_view> frontmostBundleID) const {
  return impl_->awaitsTap(frontmostBundleID);
}
std::vector<BrowserStatus> BrowserBridgeService::statuses() const {
  return impl_->statuses();
}
std::string BrowserBridgeService::connectExtensionID(const BrowserKind& browser) const {
  return impl_->connectExtensionID(browser);
}
std::vector<NativeHostManifest::InstallResult> BrowserBridgeService::installHostManifests(
    const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
    FileManager& fileManager, std::span<const std::string> extraExtensionIDs) {
  return impl_->installHostManifests(helper, applicationSupport, fileManager, extraExtensionIDs);
}
void BrowserBridgeService::refreshPresence(const std::filesystem::path& applicationSupport,
                                           const FileManager& fileManager,
                                           std::span<const std::string> extraExtensionIDs) {
  impl_->refreshPresence(applicationSupport, fileManager, extraExtensionIDs);
}

void BrowserBridgeService::verdict(Instant tapAt, std::optional<std::string> frontmostBundleID,
                                   MoveOnlyFunction<void(TapVerdict)> done,
                                   Cancellation cancellation) {
  beginVerdictSoon(tapAt, Frontmost(std::move(frontmostBundleID)), postedToLoop(std::move(done)),
                   std::move(cancellation));
}

void BrowserBridgeService::translatePage(Point point, std::optional<std::string> bundleID,
                                         Seconds timeout, MoveOnlyFunction<void(bool)> done,
                                         Cancellation cancellation) {
  beginTranslationSoon(point, std::move(bundleID), timeout, postedToLoop(std::move(done)),
                       std::move(cancellation));
}

// Started from any thread: begun at once on the loop's thread, else from a task there that holds
// the service weakly (a service gone by then drops the operation).
void BrowserBridgeService::beginVerdictSoon(Instant tapAt, Frontmost frontmost,
                                            MoveOnlyFunction<void(TapVerdict)> finish,
                                            Cancellation cancellation) {
  auto begin = [weak = weak_from_this(), tapAt, frontmost = std::move(frontmost),
                finish = std::move(finish), cancellation = std::move(cancellation)]() mutable {
    if (auto self = weak.lock()) {
      self->impl_->beginVerdict(tapAt, std::move(frontmost), cancellation, std::move(finish));
    }
  };
  if (impl_->loop_->isLoopThread()) {
    begin();
  } else {
    impl_->loop_->post(std::move(begin));
  }
}

void BrowserBridgeService::beginTranslationSoon(Point point, std::optional<std::string> bundleID,
                                                Seconds timeout,
                                                MoveOnlyFunction<void(bool)> finish,
                                                Cancellation cancellation) {
  auto begin = [weak = weak_from_this(), point, bundleID = std::move(bundleID), timeout,
                finish = std::move(finish), cancellation = std::move(cancellation)]() mutable {
    if (auto self = weak.lock()) {
      self->impl_->beginTranslation(point, bundleID, timeout, cancellation, std::move(finish));
    }
  };
  if (impl_->loop_->isLoopThread()) {
    begin();
  } else {
    impl_->loop_->post(std::move(begin));
  }
}

BrowserBridgeService::Impl::Uuid BrowserBridgeService::Impl::newUuid() {
  Uuid key;
  do {
    key = Uuid{random_(), random_()};
  } while (waiters_.contains(key) || translations_.contains(key));
  return key;
}

// Lifecycle ---------------------------------------------------------------------------------

void BrowserBridgeService::Impl::start() {
  checkMainThread();
  if (server_) return;
  auto server = std::make_unique<BridgeSocketServer>(socketPath_);
  // Each callback posts one work item that holds the service weakly and returns at once. Every
  // server numbers its connections from 1, so each event carries the generation of the server
  // it came from: events of an earlier server still reach the registry and the log, but nothing
  // is ever sent on their account through a later server, where their id may name another
  // connection.
  const Generation generation = ++serverGeneration_;
  const std::weak_ptr<BrowserBridgeService> weak = owner_.weak_from_this();
  const std::shared_ptr<MainLoop> loop = loop_;
  server->onOpenFrom = [weak, loop, generation](ConnectionID id,
                                                const BridgeSocketServer::Peer& peer) {
    loop->post([weak, id, generation, origin = originOf(peer.sandbox, peer.name)] {
      if (auto self = weak.lock()) self->impl_->opened(id, generation, origin);
    });
  };
  // Lines come in batches, one work item each. A batch holds its share of the server's backlog
  // until it goes (handled, or dropped unrun), so a main thread that falls behind slows the
  // peers down rather than letting their lines pile up.
  server->onLines = [weak, loop, generation](BridgeSocketServer::LineBatch batch) {
    loop->post([weak, generation, batch = std::move(batch)] {
      auto self = weak.lock();
      if (!self) return;
      Impl::BatchClock clock;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        self->impl_->received(batch.line(i), batch.id(i), generation, clock);
      }
    });
  };
  // A connection that holds a descriptor without greeting is not kept for ever: the server tells
  // when its time is up, and the registry says whether it greeted meanwhile.
  server->deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(timerDuration(greetingDeadline_));
  server->onDeadline = [weak, loop, generation](ConnectionID id) {
    loop->post([weak, id, generation] {
      if (auto self = weak.lock()) self->impl_->greetingOverdue(id, generation);
    });
  };
  server->onClose = [weak, loop](ConnectionID id) {
    loop->post([weak, id] {
      if (auto self = weak.lock()) self->impl_->closed(id);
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
  // What the listeners tell of a sandbox draws on that sandbox's share of the log, which a
  // listener never outlives (both belong to this service, on this thread).
  sandboxListeners_ = std::make_unique<SandboxListeners>(
      *server_, socketPath_, log_, [this](SandboxKind kind, const std::string& name) {
        return sandboxMayLog(originOf(kind, name).sandbox);
      });
  // A sandboxed browser installed or started for the first time while the application runs is
  // reached without a restart.
  if (auto folders = Platform::current().installFolders(); !folders.empty()) {
    sandboxWatch_ = std::make_unique<SandboxWatch>(loop_, std::move(folders), [weak] {
      if (auto self = weak.lock()) self->impl_->sandboxesChanged();
    });
    sandboxWatch_->follow(*sandboxListeners_);
  }
  setIsListening(true);
  log_.info("bridge listening at " + socketPath_);
}

void BrowserBridgeService::Impl::setGreetingDeadline(Seconds deadline) {
  checkMainThread();
  greetingDeadline_ = deadline;
}

void BrowserBridgeService::Impl::sandboxesChanged() {
  checkMainThread();
  if (!server_) return;
  if (sandboxListeners_) sandboxListeners_->update();
  if (sandboxWatch_ && sandboxListeners_) sandboxWatch_->follow(*sandboxListeners_);
}

void BrowserBridgeService::Impl::stop() {
  checkMainThread();
  sandboxWatch_.reset();
  // The sandboxes' sockets go before the server, so that no helper connects to a server that is
  // stopping.
  sandboxListeners_.reset();
  if (auto server = std::move(server_)) server->stop();
  setIsListening(false);
}

// Properties --------------------------------------------------------------------------------

bool BrowserBridgeService::Impl::isListening() const {
  checkMainThread();
  return isListening_;
}

const BrowserBridgeService::Connections& BrowserBridgeService::Impl::connections() const {
  checkMainThread();
  return connections_;
}

const std::vector<BrowserPresence>& BrowserBridgeService::Impl::presence() const {
  checkMainThread();
  return presence_;
}

const BrowserBridgeService::Sightings& BrowserBridgeService::Impl::sightings() const {
  checkMainThread();
  return sightings_;
}

void BrowserBridgeService::Impl::setSightings(Sightings sightings) {
  checkMainThread();
  if (sightings == sightings_) return;
  sightings_ = std::move(sightings);
  sightingsObservers_.notify();
  statusesObservers_.notify();
}

void BrowserBridgeService::Impl::setIsListening(bool listening) {
  if (listening == isListening_) return;
  isListening_ = listening;
  isListeningObservers_.notify();
}

void BrowserBridgeService::Impl::connectionsChanged() {
  connectionsObservers_.notify();
  statusesObservers_.notify();
}

Subscription BrowserBridgeService::Impl::observeConnections(ObserverList::Observer observer) {
  checkMainThread();
  return connectionsObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::Impl::observePresence(ObserverList::Observer observer) {
  checkMainThread();
  return presenceObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::Impl::observeSightings(ObserverList::Observer observer) {
  checkMainThread();
  return sightingsObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::Impl::observeIsListening(ObserverList::Observer observer) {
  checkMainThread();
  return isListeningObservers_.subscribe(std::move(observer));
}

Subscription BrowserBridgeService::Impl::observeStatuses(ObserverList::Observer observer) {
  checkMainThread();
  return statusesObservers_.subscribe(std::move(observer));
}

// Registry ----------------------------------------------------------------------------------

std::vector<Connection> BrowserBridgeService::Impl::greetedConnections(
    std::optional<std::string_view> bundleID) const {
  checkMainThread();
  std::vector<Connection> result;
  for (const ConnectionID id : greetedIndex_->of(bundleID)) result.push_back(connections_.at(id));
  return result;
}

bool BrowserBridgeService::Impl::isConnected(std::optional<std::string_view> bundleID) const {
  checkMainThread();
  return greetedIndex_->any(bundleID);
}

void BrowserBridgeService::Impl::reindex(ConnectionID id) {
  tapSources_.erase(id);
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

std::vector<BrowserBridgeService::ConnectionID> BrowserBridgeService::Impl::requestTargets(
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
BrowserBridgeService::Impl::Origin BrowserBridgeService::Impl::originOf(SandboxKind sandbox,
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

void BrowserBridgeService::Impl::opened(ConnectionID id, Generation generation, Origin origin) {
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
  // An entry of an earlier server under the same id leaves its sandbox's count first.
  if (const auto earlier = logBudgets_.find(id); earlier != logBudgets_.end()) {
    leaveSandboxBudget(earlier->second.sandbox);
  }
  joinSandboxBudget(origin.sandbox);
  logBudgets_.insert_or_assign(id, LogBudget{.sandbox = std::move(origin.sandbox)});
  if (server_ && generation == serverGeneration_) {
    server_->send(appStatusLine_, id);
  }
  logAbout(id, "bridge connection opened id=" + text(id));
}

void BrowserBridgeService::Impl::greetingOverdue(ConnectionID id, Generation generation) {
  checkMainThread();
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.greeted) return;
  if (!server_ || generation != serverGeneration_) return;
  logAbout(id, "bridge connection not greeted id=" + text(id));
  server_->disconnect(id);
}

void BrowserBridgeService::Impl::logAbout(ConnectionID id, const std::string& line) {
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

bool BrowserBridgeService::Impl::sandboxMayLog(const std::string& sandbox) {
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
    budget.summary = startTimer(left, [sandbox](Impl& self) {
      self.logSandboxDropped(sandbox);
      self.forgetSandboxBudgetIfIdle(sandbox);
    });
  }
  return false;
}

void BrowserBridgeService::Impl::logSandboxDropped(const std::string& sandbox) {
  const auto found = sandboxLogBudgets_.find(sandbox);
  if (found == sandboxLogBudgets_.end()) return;
  // Destroying a timer that has not fired cancels it: the summary is told once.
  found->second.summary.reset();
  if (found->second.dropped == 0) return;
  log_.info("bridge log lines dropped peer=" + logField(sandbox) +
            " count=" + text(std::exchange(found->second.dropped, 0)));
}

void BrowserBridgeService::Impl::forgetSandboxBudgetIfIdle(const std::string& sandbox) {
  const auto found = sandboxLogBudgets_.find(sandbox);
  if (found == sandboxLogBudgets_.end() || found->second.connections != 0 ||
      BootClock::now() - found->second.intervalStart < timerDuration(logInterval)) {
    return;
  }
  logSandboxDropped(sandbox);
  sandboxLogBudgets_.erase(found);
}

// The sandboxes' budgets are kept while the sandbox has connections, and to the end of the
// interval its last one closed in, so that what a sandbox may log cannot be renewed by closing and
// connecting again; then they are forgotten, and the table follows the sandboxes connected.
void BrowserBridgeService::Impl::joinSandboxBudget(const std::string& sandbox) {
  if (sandbox.empty()) return;
  const auto [entry, added] = sandboxLogBudgets_.try_emplace(sandbox);
  ++entry->second.connections;
  if (!added || sandboxLogBudgets_.size() <= 2 * sandboxBudgetsKept_ + 16) return;
  std::vector<std::string> idle;
  for (const auto& [key, budget] : sandboxLogBudgets_) {
    if (budget.connections == 0) idle.push_back(key);
  }
  for (const auto& key : idle) forgetSandboxBudgetIfIdle(key);
  sandboxBudgetsKept_ = sandboxLogBudgets_.size();
}

void BrowserBridgeService::Impl::leaveSandboxBudget(const std::string& sandbox) {
  if (sandbox.empty()) return;
  const auto found = sandboxLogBudgets_.find(sandbox);
  if (found == sandboxLogBudgets_.end() || --found->second.connections > 0) return;
  forgetSandboxBudgetIfIdle(sandbox);
}

void BrowserBridgeService::Impl::logDropped(ConnectionID id) {
  const auto found = logBudgets_.find(id);
  if (found == logBudgets_.end() || found->second.dropped == 0) return;
  log_.info("bridge log lines dropped id=" + text(id) +
            " count=" + text(std::exchange(found->second.dropped, 0)));
}

void BrowserBridgeService::Impl::closed(ConnectionID id) {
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
  if (!budget.empty()) leaveSandboxBudget(budget.mapped().sandbox);
  dropTranslations(id);
  // A crowd of connections that has gone leaves its buffers behind in the allocator: give them
  // back to the system.
#ifdef __GLIBC__
  if (connections_.empty()) ::malloc_trim(0);  // glibc's; other C libraries have no such call
#endif
}

void BrowserBridgeService::Impl::received(std::string_view line, ConnectionID id) {
  BatchClock clock;
  received(line, id, serverGeneration_, clock);
}

void BrowserBridgeService::Impl::received(std::string_view line, ConnectionID id,
                                          Generation generation, BatchClock& clock) {
  checkMainThread();
  // The everyday messages are read straight from their bytes; whatever that reading leaves open
  // takes the general path, with the same outcome.
  const auto message = decodeDirectly(line);
  if (!message) return;
  // Every kind is named: a new one does not compile until it is handled or ignored here.
  std::visit(Overloaded{
                 [&](const Hello& hello) { greeted(id, generation, hello); },
                 [&](const Tap& tap) { tapReported(tap, id, generation, clock.now()); },
                 [&](const Translated& answer) { answered(answer, id, generation); },
                 [](const AppStatus&) {},      // the application's own kind
                 [](const TranslatePage&) {},  // the application's own kind
                 [](const Unknown&) {},
             },
             message->value);
}

void BrowserBridgeService::Impl::greeted(ConnectionID id, Generation generation,
                                         const Hello& hello) {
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
    if (owner_.onBrowserGreeted) owner_.onBrowserGreeted(*kind);
  }
}

// Timers ------------------------------------------------------------------------------------

std::unique_ptr<BrowserBridgeService::Impl::Timer> BrowserBridgeService::Impl::startTimer(
    Seconds after, std::function<void(Impl&)> action) {
  // The task holds the service weakly: a timer left pending keeps nothing alive, and the service
  // going cancels its timers with the requests that own them. The caller owns the timer, and
  // destroying it (when the request ends otherwise) cancels the wait.
  return loop_->after(Seconds(std::chrono::duration_cast<Seconds>(timerDuration(after))),
                      [weak = owner_.weak_from_this(), action = std::move(action)] {
                        if (auto self = weak.lock()) action(*self->impl_);
                      });
}

}  // namespace browser_bridge
