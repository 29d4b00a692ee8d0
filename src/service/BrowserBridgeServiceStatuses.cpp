// Per-browser statuses, host manifests and presence of the bridge service.

#include <set>

#include "browser_bridge/BrowserBridgeService.hpp"
#include "service/BrowserBridgeServiceImpl.hpp"

namespace browser_bridge {

namespace {

const BrowserPresence* presenceOf(const std::vector<BrowserPresence>& presence,
                                  const BrowserKind& browser) {
  for (const auto& entry : presence) {
    if (entry.browser == browser) return &entry;
  }
  return nullptr;
}

}  // namespace

std::vector<BrowserStatus> BrowserBridgeService::Impl::statuses() const {
  checkMainThread();
  std::set<const BrowserKind*> connected;  // catalog entries live for the process
  for (const auto& [id, connection] : connections_) {
    if (!connection.greeted || !connection.browserBundleID) continue;
    if (const auto* kind = BrowserCatalog::browser(*connection.browserBundleID)) {
      connected.insert(kind);
    }
  }
  std::vector<BrowserStatus> rows;
  for (const auto& browser : BrowserCatalog::all()) {
    const bool found = presenceOf(presence_, browser) != nullptr;
    const bool sighted = sightings_.contains(browser.id());
    const bool isConnected = connected.contains(&browser);
    if (!found && !sighted && !isConnected) continue;
    rows.push_back(
        BrowserStatus{browser, isConnected, found || sighted, connectExtensionID(browser)});
  }
  return rows;
}

std::string BrowserBridgeService::Impl::connectExtensionID(const BrowserKind& browser) const {
  checkMainThread();
  if (const auto* found = presenceOf(presence_, browser); found && !found->extensionIDs.empty()) {
    return found->extensionIDs.front();
  }
  if (auto sighting = sightings_.find(browser.id());
      sighting != sightings_.end() && sighting->second) {
    return *sighting->second;
  }
  for (const auto& [id, connection] : connections_) {
    if (!connection.greeted || !connection.browserBundleID) continue;
    if (!browser.matches(*connection.browserBundleID)) continue;
    if (auto extensionID = connection.extensionID()) return *extensionID;
  }
  return std::string(browser.storeExtensionID());
}

std::vector<NativeHostManifest::InstallResult> BrowserBridgeService::Impl::installHostManifests(
    const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
    FileManager& fileManager, std::span<const std::string> extraExtensionIDs) {
  checkMainThread();
  auto rows = NativeHostManifest::install(helper.string(), applicationSupport,
                                          BrowserCatalog::all(), fileManager, extraExtensionIDs);
  for (const auto& row : rows) {
    switch (row.outcome.kind) {
      case NativeHostManifest::Outcome::Kind::written:
        log_.info("bridge manifest written for " + row.browser.name);
        break;
      case NativeHostManifest::Outcome::Kind::failed:
        log_.error("bridge manifest failed for " + row.browser.name + ": " + row.outcome.message);
        break;
      case NativeHostManifest::Outcome::Kind::unchanged:
      case NativeHostManifest::Outcome::Kind::removed:
      case NativeHostManifest::Outcome::Kind::absent:
        break;
    }
  }
  return rows;
}

void BrowserBridgeService::Impl::refreshPresence(const std::filesystem::path& applicationSupport,
                                                 const FileManager& fileManager,
                                                 std::span<const std::string> extraExtensionIDs) {
  checkMainThread();
  auto scanned = ExtensionPresence::scan(applicationSupport, BrowserCatalog::all(), fileManager,
                                         extraExtensionIDs);
  if (scanned == presence_) return;
  presence_ = std::move(scanned);
  presenceObservers_.notify();
  statusesObservers_.notify();
}

}  // namespace browser_bridge
