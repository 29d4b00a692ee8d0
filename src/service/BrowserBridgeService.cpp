// The bridge service's public members: each checks that it runs on the loop's thread, then asks
// the part of the service's inside that owns the answer (see BrowserBridgeServiceImpl.hpp).

#include "browser_bridge/BrowserBridgeService.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "browser_bridge/Url.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"

namespace browser_bridge {

std::optional<std::string> Connection::extensionID() const {
  if (!origin) return std::nullopt;
  const auto url = Url::parse(*origin);
  // An https origin has a host too, so without the scheme test a site's host name would pass for
  // an extension ID.
  if (!url || url->scheme != "chrome-extension") return std::nullopt;
  return url->host;
}

// The service has to be owned by a shared_ptr: its posted tasks and timers hold it through
// weak_from_this(), which would be empty otherwise, and each of them would then be dropped unrun.
// The tag lets make_shared reach the constructor while create() stays the way in.
std::shared_ptr<BrowserBridgeService> BrowserBridgeService::create(std::shared_ptr<MainLoop> loop,
                                                                   std::string socketPath,
                                                                   std::string appVersion) {
  return std::make_shared<BrowserBridgeService>(PrivateTag{}, std::move(loop),
                                                std::move(socketPath), std::move(appVersion));
}

// No shared_ptr owns the service yet while this runs, so the inside may only keep the reference
// here; a weak_from_this() taken now would stay empty for good.
BrowserBridgeService::BrowserBridgeService(PrivateTag, std::shared_ptr<MainLoop> loop,
                                           std::string socketPath, std::string appVersion)
    : impl_(std::make_unique<Impl>(*this, std::move(loop), std::move(socketPath),
                                   std::move(appVersion))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the public header
// does not have.
BrowserBridgeService::~BrowserBridgeService() = default;

// Compared in every build: a host that calls from another thread races with the loop, and the
// damage would show up far from the call.
void BrowserBridgeService::checkLoopThread() const {
  if (impl_->loop_->isLoopThread()) return;
  std::fputs("BrowserBridgeService used off its loop's thread\n", stderr);
  std::abort();
}

// Lifecycle and properties ------------------------------------------------------------------

void BrowserBridgeService::start() {
  checkLoopThread();
  // Does nothing while a server is held. When listening fails no server is kept and isListening()
  // stays false, so a later call tries again.
  impl_->start();
}
void BrowserBridgeService::stop() {
  checkLoopThread();
  impl_->stop();
}
// No thread check: the pointer is const and set at construction, so other threads may read it, as
// they may the socket path below.
const std::shared_ptr<MainLoop>& BrowserBridgeService::loop() const {
  return impl_->loop_;
}
const std::string& BrowserBridgeService::socketPath() const {
  return impl_->socketPath_;
}
void BrowserBridgeService::setGreetingDeadline(Seconds deadline) {
  checkLoopThread();
  // Read when a server is started, so a running server keeps the deadline it has. Zero, negative
  // and NaN values become zero, and values above 1e9 seconds are cut to that.
  impl_->greetingDeadline_ = deadline;
}
bool BrowserBridgeService::isListening() const {
  checkLoopThread();
  return impl_->isListening_;
}
const BrowserBridgeService::Connections& BrowserBridgeService::connections() const {
  checkLoopThread();
  // A reference to the registry's own entries, which change as events are handled: copy what must
  // outlast the current task.
  return impl_->registry_.all();
}
const std::vector<BrowserPresence>& BrowserBridgeService::presence() const {
  checkLoopThread();
  return impl_->browsers_.presence();
}
const BrowserBridgeService::Sightings& BrowserBridgeService::sightings() const {
  checkLoopThread();
  return impl_->browsers_.sightings();
}
void BrowserBridgeService::setSightings(Sightings sightings) {
  checkLoopThread();
  if (!impl_->browsers_.setSightings(std::move(sightings))) return;
  impl_->sightingsObservers_.notify();
  // Statuses are told as well, because a sighting alone is enough to give a browser a row.
  impl_->statusesObservers_.notify();
}

// Observers ---------------------------------------------------------------------------------

Subscription BrowserBridgeService::observeConnections(ObserverList::Observer observer) {
  checkLoopThread();
  return impl_->connectionsObservers_.subscribe(std::move(observer));
}
Subscription BrowserBridgeService::observePresence(ObserverList::Observer observer) {
  checkLoopThread();
  return impl_->presenceObservers_.subscribe(std::move(observer));
}
Subscription BrowserBridgeService::observeSightings(ObserverList::Observer observer) {
  checkLoopThread();
  return impl_->sightingsObservers_.subscribe(std::move(observer));
}
// Told only when the value flips: a start that fails, or a stop while not listening, notifies
// nobody.
Subscription BrowserBridgeService::observeIsListening(ObserverList::Observer observer) {
  checkLoopThread();
  return impl_->isListeningObservers_.subscribe(std::move(observer));
}
// Rows are built from connections, presence and sightings, so a change in any of the three
// notifies this list. The rows may still be the same: a connection that opens without having
// greeted adds none.
Subscription BrowserBridgeService::observeStatuses(ObserverList::Observer observer) {
  checkLoopThread();
  return impl_->statusesObservers_.subscribe(std::move(observer));
}

// Registry and statuses ---------------------------------------------------------------------

std::vector<Connection> BrowserBridgeService::greetedConnections(
    std::optional<std::string_view> bundleID) const {
  checkLoopThread();
  return impl_->registry_.greetedOf(bundleID);
}
bool BrowserBridgeService::isConnected(std::optional<std::string_view> bundleID) const {
  checkLoopThread();
  return impl_->registry_.anyGreeted(bundleID);
}
bool BrowserBridgeService::awaitsTap(std::optional<std::string_view> frontmostBundleID) const {
  checkLoopThread();
  return impl_->registry_.anyAlt(frontmostBundleID);
}
// The thread is checked inside Impl::received(). The line counts as coming from the server started
// last, and it gets a clock of its own, where the lines of one server batch share a single
// reading.
void BrowserBridgeService::received(std::string_view line, ConnectionID id) {
  Impl::BatchClock clock;
  impl_->received(line, id, impl_->serverGeneration_, clock);
}
std::vector<BrowserStatus> BrowserBridgeService::statuses() const {
  checkLoopThread();
  return impl_->browsers_.statuses(impl_->registry_.all());
}
std::string BrowserBridgeService::connectExtensionID(const BrowserKind& browser) const {
  checkLoopThread();
  return impl_->browsers_.connectExtensionID(browser, impl_->registry_.all());
}
std::vector<NativeHostManifest::InstallResult> BrowserBridgeService::installHostManifests(
    const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
    FileManager& fileManager, std::span<const std::string> extraExtensionIDs) {
  checkLoopThread();
  return impl_->browsers_.installHostManifests(helper, applicationSupport, fileManager,
                                               extraExtensionIDs);
}
void BrowserBridgeService::refreshPresence(const std::filesystem::path& applicationSupport,
                                           const FileManager& fileManager,
                                           std::span<const std::string> extraExtensionIDs) {
  checkLoopThread();
  // False means there is nothing new to tell, so a repeated scan does not wake the observers.
  if (!impl_->browsers_.refreshPresence(applicationSupport, fileManager, extraExtensionIDs)) {
    return;
  }
  impl_->presenceObservers_.notify();
  impl_->statusesObservers_.notify();
}

}  // namespace browser_bridge
