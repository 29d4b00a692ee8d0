#pragma once

// What the service knows of the browsers apart from their connections: the extensions found in
// their profiles (presence) and those the application sighted, and the per-browser statuses and
// extension ids worked out from these and the connections. On the loop's thread only; the scans
// and installs block on the file system. Refuses nothing: it only tells.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "browser_bridge/BridgeServiceValues.hpp"
#include "browser_bridge/ExtensionPresence.hpp"
#include "browser_bridge/FileManager.hpp"
#include "browser_bridge/Log.hpp"
#include "browser_bridge/NativeHostManifest.hpp"

namespace browser_bridge {

class BrowserStatuses {
 public:
  using Connections = BridgeServiceValues::Connections;
  using Sightings = BridgeServiceValues::Sightings;

  // `log` outlives the statuses.
  explicit BrowserStatuses(const Logger& log) : log_(log) {}

  const std::vector<BrowserPresence>& presence() const { return presence_; }
  const Sightings& sightings() const { return sightings_; }
  // Returns whether the sightings changed.
  bool setSightings(Sightings sightings);

  // The members of BrowserBridgeService of the same names, given its connections.
  std::vector<BrowserStatus> statuses(const Connections& connections) const;
  std::string connectExtensionID(const BrowserKind& browser, const Connections& connections) const;
  std::vector<NativeHostManifest::InstallResult> installHostManifests(
      const std::filesystem::path& helper, const std::filesystem::path& applicationSupport,
      FileManager& fileManager, std::span<const std::string> extraExtensionIDs) const;
  // Returns whether the presence changed.
  bool refreshPresence(const std::filesystem::path& applicationSupport,
                       const FileManager& fileManager,
                       std::span<const std::string> extraExtensionIDs);

 private:
  const Logger& log_;
  std::vector<BrowserPresence> presence_;
  Sightings sightings_;
};

}  // namespace browser_bridge
