#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "browser_bridge/BrowserCatalog.hpp"
#include "browser_bridge/FileManager.hpp"

namespace browser_bridge {

// A browser in which the product's extension is installed in at least one profile.
struct BrowserPresence {
  BrowserKind browser;
  // The permitted identifiers found (never empty, no repeats), in the order of
  // NativeHostManifest::extensionIDs.
  std::vector<std::string> extensionIDs;

  bool operator==(const BrowserPresence&) const = default;
};

// Finds installed copies of the extension in browser profiles on disk, without any browser
// running.
namespace ExtensionPresence {

// Whether `name` is a profile folder name: "Default", or "Profile " followed by one or more ASCII
// digits and nothing else.
bool isProfileFolderName(std::string_view name);

// For each browser of `browsers`, in order, lists the data folder of each of its installs under
// `applicationSupport` (as the platform layout in force finds them, Platform::installs: the
// native one, and on Linux Flatpak and Snap ones too),
// keeps the profile folders and looks for <profile>/Extensions/<id> directories of the permitted
// identifiers. Gives one BrowserPresence per browser with a finding, in the order of `browsers`.
// Every file-system failure (missing or unreadable folder, a file where a folder should be, a
// symbolic-link loop) counts as "not found"; nothing is thrown (beyond std::bad_alloc) or
// logged. Blocking; reentrant.
std::vector<BrowserPresence> scan(const std::filesystem::path& applicationSupport,
                                  std::span<const BrowserKind> browsers,
                                  const FileManager& fileManager);

}  // namespace ExtensionPresence

}  // namespace browser_bridge
