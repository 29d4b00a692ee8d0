/*
 * Merges three sources of knowledge about the catalog browsers (the last scan of their profiles,
 * the application's sightings and the greeted connections) into status rows and a choice of
 * extension id. refreshPresence() and setSightings() replace the stored state as a whole, while
 * statuses() and connectExtensionID() read it and take the connections afresh on each call. A row
 * therefore shows the disk as of the last scan, not as it is now. Installing the manifests neither
 * reads nor changes this state.
 */
#include "service/BrowserStatuses.hpp"

#include <set>
#include <utility>

namespace browser_bridge {

namespace {

// The result points into `presence`, so it is good only until that vector is replaced; the callers
// here use it within one call.
const BrowserPresence* presenceOf(const std::vector<BrowserPresence>& presence,
                                  const BrowserKind& browser) {
  for (const auto& entry : presence) {
    if (entry.browser == browser) return &entry;
  }
  return nullptr;
}

}  // namespace

bool BrowserStatuses::setSightings(Sightings sightings) {
  if (sightings == sightings_) return false;
  sightings_ = std::move(sightings);
  return true;
}

std::vector<BrowserStatus> BrowserStatuses::statuses(const Connections& connections) const {
  // Holds addresses, so the lookup below relies on browser() and all() giving the same catalog
  // objects.
  std::set<const BrowserKind*> connected;  // catalog entries live for the process
  for (const auto& [id, connection] : connections) {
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
    // A browser known only by a greeted connection gets true, then false: being connected does not
    // count as found.
    rows.push_back(BrowserStatus{browser, isConnected, found || sighted,
                                 connectExtensionID(browser, connections)});
  }
  return rows;
}

std::string BrowserStatuses::connectExtensionID(const BrowserKind& browser,
                                                const Connections& connections) const {
  // The first source with an id wins: scan, sighting, greeted connection, then the store's id. An
  // entry found without ids falls through.
  if (const auto* found = presenceOf(presence_, browser); found && !found->extensionIDs.empty()) {
    return found->extensionIDs.front();
  }
  // A sighting may carry no id; it still earns the browser a row in statuses(), but the search
  // goes on here.
  if (auto sighting = sightings_.find(browser.id());
      sighting != sightings_.end() && sighting->second) {
    return *sighting->second;
  }
  for (const auto& [id, connection] : connections) {
    if (!connection.greeted || !connection.browserBundleID) continue;
    if (!browser.matches(*connection.browserBundleID)) continue;
    if (auto extensionID = connection.extensionID()) return *extensionID;
  }
  return std::string(browser.storeExtensionID());
}

std::vector<NativeHostManifest::InstallResult> BrowserStatuses::installHostManifests(
    const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
    FileManager& fileManager, std::span<const std::string> extraExtensionIDs) const {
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
      // Not logged, yet still among the rows returned.
      case NativeHostManifest::Outcome::Kind::unchanged:
      case NativeHostManifest::Outcome::Kind::removed:
      case NativeHostManifest::Outcome::Kind::absent:
        break;
    }
  }
  return rows;
}

bool BrowserStatuses::refreshPresence(const std::filesystem::path& applicationSupport,
                                      const FileManager& fileManager,
                                      std::span<const std::string> extraExtensionIDs) {
  auto scanned = ExtensionPresence::scan(applicationSupport, BrowserCatalog::all(), fileManager,
                                         extraExtensionIDs);
  // Compared before the move, so an identical scan leaves presence_ untouched and reports no
  // change.
  if (scanned == presence_) return false;
  presence_ = std::move(scanned);
  return true;
}

}  // namespace browser_bridge
